// SPDX-License-Identifier: MIT
// libFuzzer entry: every input is a run of the tool, checked for the
// properties in merge_check.cc; an input whose first byte is 0xC1 is a whole
// command line on a folder of files instead, checked for the promise in
// command_line_check.cc, and one whose first byte is 0xC2 such a command
// line with the power cut after each of its steps. A broken property stops
// the fuzzer with the input that broke it.

#include <cstdio>
#include <cstdlib>

#include "command_line_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string broken = quelmix::fuzz::CheckInput(data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "property broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
