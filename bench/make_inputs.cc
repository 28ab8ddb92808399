// Writes the benchmark's record files into a folder.
//
//   make_bench_inputs DIRECTORY ROSTER_COUNT WORST_COUNT...
//
// roster.dat (ROSTER_COUNT records), small.dat, and for each WORST_COUNT the
// pair worst-first-N.dat / worst-second-N.dat.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "inputs.h"

namespace {

bool Save(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (out) return true;
  std::perror(path.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: make_bench_inputs DIRECTORY ROSTER_COUNT WORST_COUNT...\n";
    return 2;
  }
  const std::string directory = argv[1];
  namespace bench = quelmix::bench;
  if (!Save(directory + "/roster.dat", bench::Roster(std::strtoull(argv[2], nullptr, 10))) ||
      !Save(directory + "/small.dat", bench::SmallSecond()))
    return 1;
  for (int k = 3; k < argc; ++k) {
    const std::uint64_t count = std::strtoull(argv[k], nullptr, 10);
    const std::string n = std::to_string(count);
    if (!Save(directory + "/worst-first-" + n + ".dat", bench::WorstFirst(count)) ||
        !Save(directory + "/worst-second-" + n + ".dat", bench::WorstSecond(count)))
      return 1;
  }
  return 0;
}
