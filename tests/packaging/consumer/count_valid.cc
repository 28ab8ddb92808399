// SPDX-License-Identifier: MIT
// Prints the names of the valid records of a record file, then their count:
// what a program of its own does with the installed record types.

#include <cstdio>

#include <quelmix/records.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::FILE* file = std::fopen(argv[1], "rb");
  if (!file) return 1;
  // The catalogue types come with the header too.
  static_assert(sizeof(chassisT) > 0 && sizeof(weaponT) > 0 && sizeof(dataT) > 0,
                "the catalogue types are declared");
  vornT record;
  int valid = 0;
  while (std::fread(&record, sizeof record, 1, file) == 1) {
    if (!QuelmValid(&record)) continue;
    std::printf("%.15s\n", reinterpret_cast<const char*>(record.name));
    ++valid;
  }
  std::fclose(file);
  std::printf("%d valid\n", valid);
  return 0;
}
