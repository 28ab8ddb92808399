#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the Windows release archive: its name and contents, a quelmix.exe
# that is stripped, needs no DLL beyond the system's and carries its version
# resource, and, under wine64, that the manifest's UTF-8 code page lets the
# program open a file whose name the ANSI code page cannot hold.
#
#   zip_test.sh ZIP SOURCE_DIR VERSION
# WINEPREFIX, when set, names a wine prefix to reuse; else a scratch one is
# made (half a minute).
set -euo pipefail
zip=$(realpath "$1") source=$2 version=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "$1"; exit 1; }

[ "$(basename "$zip")" = "quelmix-$version-win64.zip" ] || fail "wrong archive name: $zip"
# One folder, named as the archive, holds everything.
top="quelmix-$version-win64"
contents=$(cmake -E tar tf "$zip" | grep -v '/$' | sort)
[ "$contents" = "$top/LICENSE.txt"$'\n'"$top/README.md"$'\n'"$top/USAGE.txt"$'\n'"$top/quelmix.exe" ] ||
  { echo "the archive holds:"; echo "$contents"; exit 1; }
(cd "$scratch" && cmake -E tar xf "$zip")
cmp -s "$scratch/$top/LICENSE.txt" "$source/LICENSE" || fail "LICENSE.txt differs from the project's LICENSE"
cmp -s "$scratch/$top/USAGE.txt" "$source/packaging/windows/USAGE.txt" || fail "USAGE.txt differs"
mv "$scratch/$top"/* "$scratch/"
exe="$scratch/quelmix.exe"

x86_64-w64-mingw32-nm "$exe" 2>&1 | grep -q 'no symbols' || fail "quelmix.exe is not stripped"
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print $3}' | sort | tr '\n' ' ')
[ "$dlls" = "KERNEL32.dll msvcrt.dll " ] || fail "quelmix.exe needs DLLs beyond the system's: $dlls"
resource=$(strings -el "$exe" | tr '\n' ' ')
for entry in "ProductName quelmix" "ProductVersion $version" "FileVersion $version" \
             "FileDescription cleans and merges quelm record files"; do
  [[ "$resource" == *"$entry"* ]] || fail "no '$entry' in the version resource"
done

# wine turns the command line into UTF-16 by the locale's character set:
# in the C locale, the one of a cron job or of env -i, Ω would arrive as two
# other letters. The test sets the locale it needs, whatever the caller's.
export WINEDEBUG=-all WINEPREFIX=${WINEPREFIX:-$scratch/wineprefix} LC_ALL=C.UTF-8
# Omega is in no Windows ANSI code page of the West.
cp "$source/examples/first.dat" "$scratch/Ωmega.dat"
status=0
# Wine reports on setting up a prefix on standard error.
out=$(cd "$scratch" && /usr/lib/wine/wine64 quelmix.exe Ωmega.dat 2>"$scratch/wine.log" |
  tr -d '\r') || status=$?
[ "$status" = 0 ] && [ "$(head -n 1 <<<"$out")" = "Ωmega.dat consists of 6 quelms" ] ||
  { echo "$out"; cat "$scratch/wine.log"; fail "quelmix.exe could not clean a file named Ωmega.dat (status $status)"; }
[ "$(stat -c %s "$scratch/Ωmega.dat")" = $((3 * 820)) ] || fail "Ωmega.dat was not cleaned"
echo "Windows archive: ok"
