// SPDX-License-Identifier: MIT
// Prints the names of the valid records of a record file, then their count,
// as count_valid.cc does: the same header, read by a C program.

#include <stdio.h>

#include <quelmix/records.h>

// The catalogue types come with the header too.
_Static_assert(sizeof(chassisT) > 0 && sizeof(weaponT) > 0 && sizeof(dataT) > 0,
               "the catalogue types are declared");

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  FILE* file = fopen(argv[1], "rb");
  if (!file) return 1;
  vornT record;
  int valid = 0;
  while (fread(&record, sizeof record, 1, file) == 1) {
    if (!QuelmValid(&record)) continue;
    printf("%.15s\n", (const char*)record.name);
    ++valid;
  }
  fclose(file);
  printf("%d valid\n", valid);
  return 0;
}
