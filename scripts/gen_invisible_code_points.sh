#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints src/invisible_code_points.cc: the code points that a listing shows
# escaped, as sorted, disjoint, merged ranges, taken from the Unicode
# Character Database as Debian's package unicode-data installs it: every
# format character (general category Cf), line separator (Zl) and paragraph
# separator (Zp) of UnicodeData.txt, and every Default_Ignorable_Code_Point
# of DerivedCoreProperties.txt.
#
#   bash scripts/gen_invisible_code_points.sh > src/invisible_code_points.cc
#
# The folder of the data files is the first argument, /usr/share/unicode by
# default. The tests compare the committed file with a fresh one whenever
# the data files are installed.
set -euo pipefail
data=${1:-/usr/share/unicode}
for file in UnicodeData.txt DerivedCoreProperties.txt; do
  [ -r "$data/$file" ] || { echo "$0: $data/$file not found (Debian: unicode-data)" >&2; exit 1; }
done
version=$(sed -n '1s/^# DerivedCoreProperties-\([0-9.]*\)\.txt$/\1/p' "$data/DerivedCoreProperties.txt")
[ -n "$version" ] || { echo "$0: no version in $data/DerivedCoreProperties.txt" >&2; exit 1; }
export LC_ALL=C

# Every range, "first last" in decimal, one a line; awk reads no hexadecimal
# by itself everywhere (mawk), so hex() does, for both database files.
hex='
  function hex(text,  i, value) {
    value = 0
    for (i = 1; i <= length(text); ++i)
      value = value * 16 + index("0123456789ABCDEF", toupper(substr(text, i, 1))) - 1
    return value
  }'
{
  awk -F';' "$hex"'
    $3 == "Cf" || $3 == "Zl" || $3 == "Zp" {
      # A range of code points is two lines: "<…, First>" and "<…, Last>".
      if ($2 ~ /, First>$/) { first = hex($1); next }
      if ($2 ~ /, Last>$/) { print first, hex($1); next }
      print hex($1), hex($1)
    }' "$data/UnicodeData.txt"
  awk -F';' "$hex"'
    $2 ~ /^ *Default_Ignorable_Code_Point *(#|$)/ {
      gsub(/ /, "", $1)
      if (split($1, bounds, /\.\./) == 2) print hex(bounds[1]), hex(bounds[2])
      else print hex($1), hex($1)
    }' "$data/DerivedCoreProperties.txt"
} | sort -n -k1,1 -k2,2 | awk -v version="$version" '
  function flush() { if (started) printf "    {0x%04X, 0x%04X},\n", first, last }
  BEGIN {
    print "// SPDX-License-Identifier: MIT"
    print "// Made by scripts/gen_invisible_code_points.sh from the Unicode Character"
    print "// Database " version " (Debian package unicode-data: UnicodeData.txt and"
    print "// DerivedCoreProperties.txt); do not edit. Remade with"
    print "//   bash scripts/gen_invisible_code_points.sh > src/invisible_code_points.cc"
    print "// Every format character (Cf), line and paragraph separator (Zl, Zp) and"
    print "// default-ignorable code point, as sorted, disjoint ranges."
    print ""
    print "#include \"invisible_code_points.h\""
    print ""
    print "namespace quelmix {"
    print "namespace {"
    print ""
    print "constexpr CodePointRange kRanges[] = {"
  }
  {
    # Ranges that overlap or touch become one.
    if (started && $1 <= last + 1) { if ($2 > last) last = $2; next }
    flush()
    first = $1; last = $2; started = 1
  }
  END {
    flush()
    print "};"
    print ""
    print "}  // namespace"
    print ""
    print "std::span<const CodePointRange> InvisibleCodePoints() { return kRanges; }"
    print ""
    print "}  // namespace quelmix"
  }'
