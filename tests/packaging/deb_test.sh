#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages, checks their names, metadata and contents,
# unpacks the tool's with dpkg-deb -x and merges the sample files with the
# unpacked program.
#
#   deb_test.sh BUILD_DIR EXAMPLES_DIR VERSION
set -euo pipefail
build=$1 examples=$2 version=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

arch=$(dpkg --print-architecture)
cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >/dev/null
deb="$scratch/out/quelmix_${version}_${arch}.deb"
dev="$scratch/out/quelmix-dev_${version}_all.deb"
for package in "$deb" "$dev"; do
  [ -f "$package" ] || { echo "no package $package; made:"; ls "$scratch/out"; exit 1; }
done

fail() { echo "$1"; exit 1; }
files() { dpkg-deb -c "$1" | awk '{print $NF}' | grep -v '/$'; }
[ "$(dpkg-deb -f "$deb" Package)" = quelmix ] || fail "wrong Package"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "wrong Version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "wrong Architecture"
[ "$(dpkg-deb -f "$deb" Section)" = utils ] || fail "wrong Section"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no Maintainer"
description=$(dpkg-deb -f "$deb" Description)
grep -q "quelm record files" <<<"$description" || fail "no Description"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6; do
  grep -q "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done
contents=$(files "$deb")
expected=$'./usr/bin/quelmix\n./usr/share/man/man1/quelmix.1'
[ "$contents" = "$expected" ] || { echo "the tool's package holds:"; echo "$contents"; exit 1; }
contents=$(files "$dev")
expected=$'./usr/include/quelmix/records.h
./usr/share/cmake/quelmix/quelmixConfig.cmake
./usr/share/cmake/quelmix/quelmixConfigVersion.cmake
./usr/share/cmake/quelmix/quelmixTargets.cmake'
[ "$contents" = "$expected" ] || { echo "the development package holds:"; echo "$contents"; exit 1; }
[ "$(dpkg-deb -f "$dev" Package)" = quelmix-dev ] || fail "wrong Package of the development package"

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
echo "Debian package: ok"
