#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build tree under a prefix below DESTDIR, checks the installed
# files, then builds programs of its own against that tree: a C11 and a C++11
# program through the CMake package, and the C program again with the flags
# of pkg-config. All with -Wall -Wextra -Werror -pedantic.
#
#   install_test.sh BUILD_DIR CONSUMER_SOURCE EXAMPLES_DIR CXX MAKE_PROGRAM
set -euo pipefail
build=$1 consumer=$2 examples=$3 cxx=$4 make_program=$5
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

DESTDIR="$scratch/stage" cmake --install "$build" --prefix /opt/quelmix >/dev/null
root="$scratch/stage/opt/quelmix"
for file in bin/quelmix share/man/man1/quelmix.1.gz include/quelmix/records.h \
            share/cmake/quelmix/quelmixConfig.cmake share/cmake/quelmix/quelmixTargets.cmake \
            share/pkgconfig/quelmix.pc share/doc/quelmix/copyright share/doc/quelmix/changelog.gz \
            share/bash-completion/completions/quelmix share/zsh/site-functions/_quelmix; do
  [ -f "$root/$file" ] || { echo "not installed: $file"; exit 1; }
done
[ -x "$root/bin/quelmix" ] || { echo "bin/quelmix is not executable"; exit 1; }
# Nothing may land outside DESTDIR or outside the prefix.
extra=$(cd "$scratch/stage" && find . -mindepth 1 -maxdepth 2 ! -path ./opt ! -path ./opt/quelmix)
[ -z "$extra" ] || { echo "installed outside the prefix: $extra"; exit 1; }

expected=$'Warden\nLancer\nBulwark Sentine\n3 valid'
check() {
  local actual
  actual=$("$1" "$examples/first.dat")
  if [ "$actual" != "$expected" ]; then
    echo "$1 printed:"; echo "$actual"; echo "expected:"; echo "$expected"
    exit 1
  fi
}

# The tree lies below DESTDIR, not at the prefix it was installed for, so
# both packages must find the header relative to themselves.
cmake -S "$consumer" -B "$scratch/consumer" -G Ninja -DCMAKE_MAKE_PROGRAM="$make_program" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$root" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
check "$scratch/consumer/count_valid"
check "$scratch/consumer/count_valid_c"

# Only the staged quelmix.pc, never one installed on this machine.
cflags=$(PKG_CONFIG_LIBDIR="$root/share/pkgconfig" pkg-config --cflags quelmix)
[[ "$cflags" == -I* ]] || { echo "pkg-config --cflags quelmix gave '$cflags'"; exit 1; }
cc -std=c11 -Wall -Wextra -Werror -pedantic $cflags "$consumer/count_valid.c" \
  -o "$scratch/count_valid_pkg_config"
check "$scratch/count_valid_pkg_config"
echo "installed tree and consumer programs: ok"
