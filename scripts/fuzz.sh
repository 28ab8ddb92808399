#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds quelmix_fuzz (clang, libFuzzer, AddressSanitizer, UBSan) and fuzzes
# the whole load, copy and merge path from the seed corpus.
#
#   bash scripts/fuzz.sh            # 60 seconds
#   bash scripts/fuzz.sh 3600       # an hour
#   FUZZ_JOBS=4 bash scripts/fuzz.sh 3600   # four fuzzing processes
#
# New inputs go to build/fuzz/corpus (not committed); a broken property
# stops the run and leaves the input as crash-* in the current folder.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
jobs="${FUZZ_JOBS:-1}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
mkdir -p build/fuzz/corpus
extra=()
[ "$jobs" -gt 1 ] && extra=(-jobs="$jobs" -workers="$jobs")
./build/fuzz/fuzz/quelmix_fuzz -max_total_time="$seconds" -max_len=4096 \
  -print_final_stats=1 "${extra[@]}" build/fuzz/corpus fuzz/corpus
