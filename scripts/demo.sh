#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds quelmix and merges the two sample record files into a new file,
# showing every kind of report line.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
rm -f build/merged.dat
cd examples
../build/release/quelmix first.dat second.dat ../build/merged.dat
