#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds quelmix as a Debian packager would, on a machine without
# GoogleTest: a fresh build tree with Debian's hardened build flags, in which
# the tests are off with one message. Installs it, builds the Debian
# packages, runs lintian on them (any error or warning fails), checks their
# metadata and contents, unpacks the tool's with dpkg-deb -x and merges the
# sample files with the unpacked program.
#
#   deb_test.sh SOURCE_DIR EXAMPLES_DIR VERSION MAKE_PROGRAM
set -euo pipefail
source=$1 examples=$2 version=$3 make_program=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "$1"; exit 1; }
maintainer="Ada Packager <ada@quelmix.org>"

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
LDFLAGS=$(dpkg-buildflags --get LDFLAGS) \
  cmake -S "$source" -B "$scratch/build" -G Ninja -DCMAKE_MAKE_PROGRAM="$make_program" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DQUELMIX_MAINTAINER="$maintainer" \
  >"$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log"; fail "configuring without GoogleTest failed"; }
[ "$(grep -c 'GoogleTest not found: the tests are off' "$scratch/configure.log")" = 1 ] ||
  { cat "$scratch/configure.log"; fail "no single message that the tests are off"; }
ctest --test-dir "$scratch/build" -N | grep -q '^Total Tests: 0$' || fail "tests without GoogleTest"
cmake --build "$scratch/build" >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; fail "build failed"; }
DESTDIR="$scratch/stage" cmake --install "$scratch/build" >/dev/null
[ -x "$scratch/stage/usr/local/bin/quelmix" ] || fail "the tool was not installed"

arch=$(dpkg --print-architecture)
cpack --config "$scratch/build/CPackConfig.cmake" -B "$scratch/out" >/dev/null
deb="$scratch/out/quelmix_${version}_${arch}.deb"
dev="$scratch/out/quelmix-dev_${version}_all.deb"
for package in "$deb" "$dev"; do
  [ -f "$package" ] || { echo "no package $package; made:"; ls "$scratch/out"; exit 1; }
done

# lintian's own complaint about running as root goes to standard error.
tags=$(lintian --fail-on error,warning "$deb" "$dev" 2>"$scratch/lintian.err") ||
  { echo "$tags"; grep -v "running with root privileges" "$scratch/lintian.err" || true; fail "lintian failed"; }
[ -z "$tags" ] || { echo "$tags"; fail "lintian reports tags"; }

files() { dpkg-deb -c "$1" | awk '{print $NF}' | grep -v '/$'; }
[ "$(dpkg-deb -f "$deb" Package)" = quelmix ] || fail "wrong Package"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "wrong Version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "wrong Architecture"
[ "$(dpkg-deb -f "$deb" Section)" = utils ] || fail "wrong Section"
[ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] || fail "Maintainer is not QUELMIX_MAINTAINER"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6; do
  grep -q "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done
# Its bash completion works only where bash-completion is installed.
[ "$(dpkg-deb -f "$deb" Recommends)" = bash-completion ] || fail "the tool does not recommend bash-completion"
contents=$(files "$deb")
expected=$'./usr/bin/quelmix
./usr/share/bash-completion/completions/quelmix
./usr/share/doc/quelmix/changelog.gz
./usr/share/doc/quelmix/copyright
./usr/share/man/man1/quelmix.1.gz
./usr/share/zsh/vendor-completions/_quelmix'
[ "$contents" = "$expected" ] || { echo "the tool's package holds:"; echo "$contents"; exit 1; }
contents=$(files "$dev")
expected=$'./usr/include/quelmix/records.h
./usr/share/cmake/quelmix/quelmixConfig.cmake
./usr/share/cmake/quelmix/quelmixConfigVersion.cmake
./usr/share/cmake/quelmix/quelmixTargets.cmake
./usr/share/doc/quelmix-dev/changelog.gz
./usr/share/doc/quelmix-dev/copyright
./usr/share/pkgconfig/quelmix.pc'
[ "$contents" = "$expected" ] || { echo "the development package holds:"; echo "$contents"; exit 1; }
[ "$(dpkg-deb -f "$dev" Package)" = quelmix-dev ] || fail "wrong Package of the development package"
[ "$(dpkg-deb -f "$dev" Architecture)" = all ] || fail "the development package is not Architecture: all"
# Each package says what it holds in a summary of its own.
[ "$(dpkg-deb -f "$deb" Description | head -1)" != "$(dpkg-deb -f "$dev" Description | head -1)" ] ||
  fail "both packages share one summary"

dpkg-deb -x "$deb" "$scratch/root"
mkdir "$scratch/run"
cp "$examples/first.dat" "$examples/second.dat" "$scratch/run/"
status=0
out=$(cd "$scratch/run" && "$scratch/root/usr/bin/quelmix" first.dat second.dat merged.dat) || status=$?
[ "$status" = 0 ] || fail "the unpacked program ended with status $status"
[ "$(tail -n 2 <<<"$out")" = $'Merged first.dat [6 slots] with second.dat [7 slots]\n=> merged.dat [5 quelms]' ] ||
  { echo "unexpected report:"; echo "$out"; exit 1; }
[ "$(stat -c %s "$scratch/run/merged.dat")" = $((5 * 820)) ] || fail "merged.dat has the wrong size"
cmp -s "$examples/first.dat" "$scratch/run/first.dat" || fail "first.dat was changed"
echo "Debian packages: ok"
