// SPDX-License-Identifier: MIT
// Writes the benchmark's record files into a folder.
//
//   make_bench_inputs DIRECTORY ROSTER_COUNT WORST_COUNT... [--lookup LOOKUP_COUNT...]
//
// roster.dat (ROSTER_COUNT records), small.dat, for each WORST_COUNT the
// pair worst-first-N.dat / worst-second-N.dat, and for each LOOKUP_COUNT the
// pairs plain-first-N.dat / plain-second-N.dat and colliding-first-N.dat /
// colliding-second-N.dat.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "inputs.h"

namespace {

namespace bench = quelmix::bench;

// Replaces a file already at `path`. On failure the system's error text goes to stderr under the
// path, and the caller gets false.
bool Save(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing flushes what is still buffered, so a write that fails only now, as on a full disk,
  // still shows in the test below.
  out.close();
  if (out) return true;
  std::perror(path.c_str());
  return false;
}

// The second file is neither built nor written if the first fails; a first file already written
// stays.
bool SaveWorst(const std::string& directory, std::uint64_t count) {
  const std::string n = std::to_string(count);
  return Save(directory + "/worst-first-" + n + ".dat", bench::WorstFirst(count)) &&
         Save(directory + "/worst-second-" + n + ".dat", bench::WorstSecond(count));
}

bool SaveLookup(const std::string& directory, std::uint64_t count) {
  const std::string n = std::to_string(count);
  for (const auto& [prefix, names] : {std::pair{"/plain-", bench::Names::kPlain},
                                      std::pair{"/colliding-", bench::Names::kColliding}}) {
    // With directory "out" and count 500, the first pass writes out/plain-first-500.dat and
    // out/plain-second-500.dat.
    const std::string path = directory + prefix;
    if (!Save(path + "first-" + n + ".dat", bench::LookupFirst(count, names)) ||
        !Save(path + "second-" + n + ".dat", bench::LookupSecond(count, names)))
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) try {
  // The directory and the roster count are enough: without further counts only roster.dat and
  // small.dat are written.
  if (argc < 3) {
    std::cerr << "usage: make_bench_inputs DIRECTORY ROSTER_COUNT WORST_COUNT..."
                 " [--lookup LOOKUP_COUNT...]\n";
    return 2;
  }
  const std::string directory = argv[1];
  if (!Save(directory + "/roster.dat", bench::Roster(std::strtoull(argv[2], nullptr, 10))) ||
      !Save(directory + "/small.dat", bench::SmallSecond()))
    return 1;
  // Stays set once met: "1000 --lookup 2000 4000" gives one worst-case pair for 1000, then four
  // lookup files each for 2000 and 4000.
  bool lookup = false;
  for (int k = 3; k < argc; ++k) {
    if (std::strcmp(argv[k], "--lookup") == 0) {
      lookup = true;
      continue;
    }
    const std::uint64_t count = std::strtoull(argv[k], nullptr, 10);
    if (!(lookup ? SaveLookup(directory, count) : SaveWorst(directory, count))) return 1;
  }
  return 0;
} catch (const std::exception& error) {
  // Reached, for one, when CollidingName finds that std::hash does not give the hash it solved
  // for.
  std::cerr << "make_bench_inputs: " << error.what() << '\n';
  return 1;
}
