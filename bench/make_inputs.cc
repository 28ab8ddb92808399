// SPDX-License-Identifier: MIT
// Writes the benchmark's record files into a folder.
//
//   make_bench_inputs DIRECTORY ROSTER_COUNT WORST_COUNT... [--lookup LOOKUP_COUNT...]
//                     [--many MANY_COUNT]
//
// roster.dat (ROSTER_COUNT records), small.dat, tiny.dat (three valid
// records), tiny-invalid.dat (those and an invalid one), for each
// WORST_COUNT the pair worst-first-N.dat / worst-second-N.dat, for each
// LOOKUP_COUNT the pairs plain-first-N.dat / plain-second-N.dat and
// colliding-first-N.dat / colliding-second-N.dat, and with --many the folder
// many/ of MANY_COUNT copies of tiny-invalid.dat, 0000.dat on.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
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

// `count` files of one invalid slot each, for a clean-up of many files.
bool SaveMany(const std::string& directory, std::uint64_t count) {
  const std::string folder = directory + "/many";
  std::filesystem::create_directory(folder);
  const std::string bytes = bench::Roster(4);
  for (std::uint64_t k = 0; k < count; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "/%04llu.dat", static_cast<unsigned long long>(k));
    if (!Save(folder + name, bytes)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 3) {
    std::cerr << "usage: make_bench_inputs DIRECTORY ROSTER_COUNT WORST_COUNT..."
                 " [--lookup LOOKUP_COUNT...] [--many MANY_COUNT]\n";
    return 2;
  }
  const std::string directory = argv[1];
  // The roster's first records are valid and its fourth is not.
  if (!Save(directory + "/roster.dat", bench::Roster(std::strtoull(argv[2], nullptr, 10))) ||
      !Save(directory + "/small.dat", bench::SmallSecond()) ||
      !Save(directory + "/tiny.dat", bench::Roster(3)) ||
      !Save(directory + "/tiny-invalid.dat", bench::Roster(4)))
    return 1;
  enum class Kind { kWorst, kLookup, kMany } kind = Kind::kWorst;
  for (int k = 3; k < argc; ++k) {
    if (std::strcmp(argv[k], "--lookup") == 0) {
      kind = Kind::kLookup;
      continue;
    }
    if (std::strcmp(argv[k], "--many") == 0) {
      kind = Kind::kMany;
      continue;
    }
    const std::uint64_t count = std::strtoull(argv[k], nullptr, 10);
    const bool saved = kind == Kind::kWorst    ? SaveWorst(directory, count)
                       : kind == Kind::kLookup ? SaveLookup(directory, count)
                                               : SaveMany(directory, count);
    if (!saved) return 1;
  }
  return 0;
} catch (const std::exception& error) {
  std::cerr << "make_bench_inputs: " << error.what() << '\n';
  return 1;
}
