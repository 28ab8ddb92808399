// SPDX-License-Identifier: MIT
// Writes the sample record files of examples/ from their descriptions.
//
//   make_samples DIRECTORY

#include <cstdio>
#include <fstream>
#include <iostream>

#include "fixture.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_samples DIRECTORY\n";
    return 2;
  }
  for (const auto& sample : quelmix::fixture::Samples()) {
    const std::string path = std::string(argv[1]) + "/" + sample.file_name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << quelmix::fixture::File(sample.quelms);
    out.close();
    if (!out) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
