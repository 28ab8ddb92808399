// SPDX-License-Identifier: MIT
// Which destinations name one of the tool's own descriptors: those are
// written through the descriptor, every other path is replaced by renaming.

#include <gtest/gtest.h>

#include "path.h"

namespace quelmix {
namespace {

TEST(Paths, OnlyTheDescriptorsOwnNamesAreDescriptors) {
  const struct {
    const char* path;
    int descriptor;
  } cases[] = {
      {"/dev/stdin", 0},       {"/dev/stdout", 1},          {"/dev/stderr", 2},
      {"/dev/fd/3", 3},        {"/dev/fd/0", 0},            {"/proc/self/fd/12", 12},
      {"/dev/fd/", -1},        {"/dev/fd/3x", -1},          {"/dev/fd/-1", -1},
      {"/dev/fd/9999999999", -1}, {"dev/stdout", -1},       {"/dev/stdout2", -1},
      {"/dev/fd/3/", -1},      {"/proc/1/fd/3", -1},        {"stdout", -1},
      {"/dev/null", -1},       {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DescriptorNamed(c.path), c.descriptor);
  }
}

}  // namespace
}  // namespace quelmix
