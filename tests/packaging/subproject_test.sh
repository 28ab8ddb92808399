#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds a project that adds quelmix with add_subdirectory, and checks that
# it got the tool and the record types and no test of quelmix's.
#
#   subproject_test.sh SOURCE_DIR SUBPROJECT_SOURCE EXAMPLES_DIR VERSION CXX MAKE_PROGRAM
set -euo pipefail
source=$1 subproject=$2 examples=$3 version=$4 cxx=$5 make_program=$6
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "$1"; exit 1; }

cmake -S "$subproject" -B "$scratch/build" -G Ninja -DCMAKE_MAKE_PROGRAM="$make_program" \
  -DCMAKE_CXX_COMPILER="$cxx" -DQUELMIX_SOURCE_DIR="$source" >"$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log"; fail "configuring the project failed"; }
ctest --test-dir "$scratch/build" -N | grep -q '^Total Tests: 0$' || fail "quelmix's tests came along"
cmake --build "$scratch/build" >"$scratch/build.log" 2>&1 ||
  { cat "$scratch/build.log"; fail "building the project failed"; }
[ "$(head -n 1 "$scratch/build/quelmix_version.txt")" = "quelmix $version" ] ||
  fail "the quelmix target did not run: $(cat "$scratch/build/quelmix_version.txt")"
[ "$("$scratch/build/count_valid" "$examples/first.dat" | tail -n 1)" = "3 valid" ] ||
  fail "the record types gave a wrong count"
echo "quelmix as a subproject: ok"
