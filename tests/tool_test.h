// SPDX-License-Identifier: MIT
// What a test of the built tool starts from: the fixture's records and the
// test helpers, under the short names such a test uses.

#ifndef QUELMIX_TOOL_TEST_H_
#define QUELMIX_TOOL_TEST_H_

#include "fixture.h"
#include "quelms.h"
#include "test_support.h"

namespace quelmix {

using fixture::Quelm;
using testing::ReadFile;
using testing::RunTool;
using testing::ScratchDir;
using testing::WriteFile;

// The three usage lines the tool prints on standard output when it is
// called wrongly.
inline constexpr char kUsage[] =
    "Deridi Doraz Odedeza v1.1\n"
    "Usage : >quelmix source1 source2 destination<\n"
    "or      >quelmix source< to cleanup file if corrupted\n";

}  // namespace quelmix

#endif  // QUELMIX_TOOL_TEST_H_
