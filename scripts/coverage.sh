#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the test suite with coverage (g++ --coverage), then prints
# the line and branch coverage of the library in src/.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v gcovr >/dev/null || {
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq gcovr >/dev/null
}
# A fresh build: notes (.gcno) of objects a target no longer builds stay
# behind in an old one, and gcovr refuses to merge them with the new ones.
rm -rf build/coverage
# The suite less the tests labelled no-coverage, which the coverage runtime
# does not survive (tests/CMakeLists.txt says which and why).
cmake --workflow --preset coverage
# Branches the compiler adds for exceptions are not the tool's own.
gcovr --root . --filter 'src/' --object-directory build/coverage --exclude-directories '.*CompilerId.*' \
  --exclude-throw-branches --exclude-unreachable-branches \
  --txt - --branches build/coverage
gcovr --root . --filter 'src/' --object-directory build/coverage --exclude-directories '.*CompilerId.*' \
  --exclude-throw-branches --exclude-unreachable-branches --print-summary -o /dev/null build/coverage
