#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build tree under a prefix below DESTDIR, checks the installed
# files, then builds and runs a small project of its own against that tree.
#
#   install_test.sh BUILD_DIR CONSUMER_SOURCE EXAMPLES_DIR CXX MAKE_PROGRAM
set -euo pipefail
build=$1 consumer=$2 examples=$3 cxx=$4 make_program=$5
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

DESTDIR="$scratch/stage" cmake --install "$build" --prefix /opt/quelmix >/dev/null
root="$scratch/stage/opt/quelmix"
for file in bin/quelmix share/man/man1/quelmix.1 include/quelmix/records.h \
            share/cmake/quelmix/quelmixConfig.cmake share/cmake/quelmix/quelmixTargets.cmake; do
  [ -f "$root/$file" ] || { echo "not installed: $file"; exit 1; }
done
[ -x "$root/bin/quelmix" ] || { echo "bin/quelmix is not executable"; exit 1; }
# Nothing may land outside DESTDIR or outside the prefix.
extra=$(cd "$scratch/stage" && find . -mindepth 1 -maxdepth 2 ! -path ./opt ! -path ./opt/quelmix)
[ -z "$extra" ] || { echo "installed outside the prefix: $extra"; exit 1; }

# The tree lies below DESTDIR, not at the prefix it was installed for, so the
# package must find its files relative to itself.
cmake -S "$consumer" -B "$scratch/consumer" -G Ninja -DCMAKE_MAKE_PROGRAM="$make_program" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$root" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
actual=$("$scratch/consumer/count_valid" "$examples/first.dat")
expected=$'Warden\nLancer\nBulwark Sentine\n3 valid'
if [ "$actual" != "$expected" ]; then
  echo "consumer printed:"; echo "$actual"; echo "expected:"; echo "$expected"
  exit 1
fi
echo "installed tree and consumer project: ok"
