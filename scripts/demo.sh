#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the tool alone (the release preset, target quelmix) and merges the
# two sample record files into a new file, build/release/demo/merged.dat,
# showing every kind of report line. The README shows what it prints, and a
# test holds the two equal.
#
# Where CMake, Ninja or g++ is missing, it first installs them as Debian
# packages (cmake, ninja-build, g++) by the rule of scripts/lib/install.sh;
# its lines go to standard error, so standard output is what the README
# shows.
#
# QUELMIX_DEMO_BUILD names another build folder (the test uses a scratch one).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUELMIX_DEMO_BUILD:-build/release}

source scripts/lib/install.sh
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
install_packages "scripts/demo.sh" "${need[@]}"

echo "Building quelmix (release preset; the first build takes a minute) ..."
log=$(mktemp)
trap 'rm -f "$log"' EXIT
{ cmake --preset release -B "$build" && cmake --build "$build" --target quelmix; } >"$log" 2>&1 ||
  { cat "$log"; exit 1; }

rm -rf "$build/demo"
mkdir -p "$build/demo"
cp examples/first.dat examples/second.dat "$build/demo/"
cd "$build/demo"
echo "Merging the samples of examples/ into a new file, merged.dat:"
echo
echo "\$ quelmix first.dat second.dat merged.dat"
../quelmix first.dat second.dat merged.dat
