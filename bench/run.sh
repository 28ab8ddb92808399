#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole-process benchmark of quelmix: builds the Release tool and the
# kernels, generates the inputs in a scratch folder, times every case against
# a `dd bs=4M conv=fsync` copy of the same bytes in the same run, measures
# peak memory, holds each row against its goal and prints the table; then
# times the tool against its references in one loop, the two in turn
# (bench/alternate.cc): dd to a new file, `cp && sync && mv`, `cat`, and the
# floor of one safe replacement per file (bench/safe_replace.cc); then runs
# the in-process kernels. Exits 1 when a goal that gates is missed; the
# goals that are only reported are listed apart.
#
#   bash bench/run.sh
#
# QUELMIX_BENCH_TOOL   the quelmix binary to measure (default: this tree's
#                      Release build, build/bench/quelmix); the inputs, the
#                      references and the kernels are this tree's
# QUELMIX_BENCH_STRICT 1 makes the reported goals gate too
# QUELMIX_BENCH_RUNS   timed runs per command (default 10; the start-up case
#                      runs 20 times as many)
# QUELMIX_BENCH_DIR    where the scratch folder goes (default /var/tmp); it
#                      should be on a disk, where a sync costs what it costs,
#                      with room for about 6 GB
# QUELMIX_BENCH_LARGE  record count of the large roster (default 1300000,
#                      1.07 GB; 0 leaves the large cases out)
# QUELMIX_BENCH_SIZES  record counts of the worst-case merge
#                      (default "10000 20000 40000 100000")
# QUELMIX_BENCH_LOOKUP_SIZES  record counts of the merges of plain names and
#                      of names that collide in std::hash
#                      (default "20000 40000 80000")
# QUELMIX_BENCH_MANY   file count of the clean-up of many files (default
#                      1000; 0 leaves it out)
set -euo pipefail
# Before the cd, so that a relative name is the caller's.
measured_tool=${QUELMIX_BENCH_TOOL:+$(realpath "$QUELMIX_BENCH_TOOL")}
cd "$(dirname "$0")/.."

runs=${QUELMIX_BENCH_RUNS:-10}
sizes=${QUELMIX_BENCH_SIZES:-"10000 20000 40000 100000"}
lookup_sizes=${QUELMIX_BENCH_LOOKUP_SIZES:-"20000 40000 80000"}
roster_count=100000
large_count=${QUELMIX_BENCH_LARGE:-1300000}
many_count=${QUELMIX_BENCH_MANY:-1000}
strict=${QUELMIX_BENCH_STRICT:-0}

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
command -v hyperfine >/dev/null || need+=(hyperfine)
[ -x /usr/bin/time ] || need+=(time)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

cmake --preset bench >/dev/null
cmake --build --preset bench -j2 >/dev/null
if [ -n "$measured_tool" ]; then
  tool_line="$measured_tool ($("$measured_tool" --version | head -n 1))"
else
  measured_tool=$PWD/build/bench/quelmix
  tool_line="build/bench/quelmix of this tree$(git rev-parse --short HEAD 2>/dev/null |
    sed 's/^/ at /')"
fi
# Quoted for the command lines that hyperfine hands to a shell.
tool=$(printf %q "$measured_tool")
safe_replace=$(printf %q "$PWD/build/bench/bench/safe_replace")
make_inputs=$PWD/build/bench/bench/make_bench_inputs
alternate_runs=$PWD/build/bench/bench/alternate_runs
kernels=$PWD/build/bench/bench/quelmix_kernels

work=$(mktemp -d "${QUELMIX_BENCH_DIR:-/var/tmp}/quelmix-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
many=()
[ "$many_count" -gt 0 ] && many=(--many "$many_count")
# shellcheck disable=SC2086
"$make_inputs" . "$roster_count" $sizes --lookup $lookup_sizes "${many[@]}"
if [ "$large_count" -gt 0 ]; then
  mkdir large
  "$make_inputs" large "$large_count"
fi

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
  "$(free -g | awk '/^Mem:/ {print $2}') GiB memory, Linux $(uname -r)," \
  "$(df -T . | awk 'NR==2 {print $2}') file system for the scratch folder"
echo "tool: $tool_line"
echo "runs per command: $runs (median), 1 warm-up"
echo

mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
size_of() { stat -c %s "$@" | awk '{ s += $1 } END { print s }'; }

# dd copies of the given files, each into a file of its own, synced as the
# tool syncs its output.
dd_copies() {
  local line="" k=0 f
  for f in "$@"; do
    line+="dd if=$f of=copy-$k.dat bs=4M conv=fsync status=none; "
    k=$((k + 1))
  done
  echo "${line%; }"
}

# Times the tool's command against the dd copy of the files named after the
# preparations, which run before each run of the tool and of dd. Prints: tool
# median, dd median, peak kB of the tool.
measure() {
  local name=$1 prepare=$2 dd_prepare=$3 command=$4
  shift 4
  local copy
  copy=$(dd_copies "$@")
  hyperfine --style none --warmup 1 --runs "$runs" --export-csv "$name.csv" \
    --prepare "$prepare" --prepare "$dd_prepare" \
    -n tool "$command" -n dd "$copy" >/dev/null
  local tool_median dd_median
  tool_median=$(awk -F, '$1 == "tool" { print $4 }' "$name.csv")
  dd_median=$(awk -F, '$1 == "dd" { print $4 }' "$name.csv")
  echo "$tool_median $dd_median $(peak_of "$prepare" "$command")"
}

# Peak memory in kB: the largest resident set of three runs of the command,
# each after the preparation.
peak_of() {  # preparation, command
  local peak=0
  for _ in 1 2 3; do
    sh -c "$1"
    /usr/bin/time -f %M -o peak.txt sh -c "exec $2" >/dev/null
    peak=$(awk -v p="$peak" '{ print ($1 > p ? $1 : p) }' peak.txt)
  done
  echo "$peak"
}

missed=()
# Peak memory in kB of each row of the first table, by its case.
declare -A peak_kb_of

# Sets `ok` to whether `value` is at most `limit`; a missed goal is
# remembered.
check() {  # value, limit, what
  if awk -v v="$1" -v l="$2" 'BEGIN { exit !(v <= l) }'; then
    ok=yes
  else
    ok=NO
    missed+=("$3")
  fi
}

# One line of the table: case, source bytes, tool s, dd s, peak kB, goal on
# tool/dd or "", [goal on peak MiB], [per-doubling growth against the row
# before].
row() {
  local what=$1 bytes=$2 t=$3 d=$4 peak_kb=$5 ratio_goal=$6 peak_goal=${7:-} doubling=${8:-}
  local ratio peak_mib met goals
  peak_kb_of[$what]=$peak_kb
  ratio=$(awk -v t="$t" -v d="$d" 'BEGIN { printf "%.2f", t / d }')
  peak_mib=$(awk -v k="$peak_kb" 'BEGIN { printf "%.1f", k / 1024 }')
  goals="" met=yes
  if [ -n "$ratio_goal" ]; then
    goals="tool/dd ≤ $ratio_goal"
    check "$ratio" "$ratio_goal" "$what: tool/dd $ratio"
    met=$ok
  fi
  if [ -n "$peak_goal" ]; then
    goals+="${goals:+, }peak ≤ $peak_goal MiB"
    check "$peak_mib" "$peak_goal" "$what: peak $peak_mib MiB"
    [ "$ok" = yes ] || met=NO
  fi
  if [ -n "$doubling" ]; then
    goals+="${goals:+, }per doubling ≤ 2.2×"
    check "$doubling" 2.2 "$what: $doubling× per doubling"
    [ "$ok" = yes ] || met=NO
  fi
  printf '| %s | %s | %.3f | %.3f | %s | %s | %s | %s | %s |\n' "$what" "$(mib "$bytes")" "$t" \
    "$d" "$ratio" "${doubling:+$doubling×}" "$peak_mib" "$goals" "$met"
}

# A row without a goal, for the merges kept for comparison.
info_row() {
  local ratio peak_mib
  ratio=$(awk -v t="$3" -v d="$4" 'BEGIN { printf "%.2f", t / d }')
  peak_mib=$(awk -v k="$5" 'BEGIN { printf "%.1f", k / 1024 }')
  printf '| %s | %s | %.3f | %.3f | %s | %s | %s | | |\n' "$1" "$(mib "$2")" "$3" "$4" "$ratio" \
    "${6:+$6×}" "$peak_mib"
}

# Growth of a cost from `previous` at `previous_n` records to `t` at `n`,
# scaled to a doubling of the counts: a linear cost keeps it at 2.
per_doubling() {  # t, previous, n, previous_n
  awk -v t="$1" -v p="$2" -v n="$3" -v q="$4" \
    'BEGIN { printf "%.2f", exp(log(t / p) * log(2) / log(n / q)) }'
}

echo "| case | sources MiB | tool s (median) | dd s (median) | tool/dd | per doubling | peak MiB | goal | met |"
echo "|---|---:|---:|---:|---:|---:|---:|---|---|"

# The clean-up replaces an existing file, so its dd overwrites the copy of
# the run before (both free the old file's blocks); a merge writes a new
# file, and so does its dd.
cleanup_case() {  # label, roster, [peak goal]
  local t d p
  read -r t d p < <(measure cleanup "cp $2 clean.dat && sync clean.dat" "true" \
    "$tool clean.dat >/dev/null" "$2")
  row "$1" "$(size_of "$2")" "$t" "$d" "$p" 1.15 "${3:-}"
}
merge_case() {  # label, roster, second, [peak goal]
  local t d p
  read -r t d p < <(measure merge "rm -f merged.dat" "rm -f copy-*.dat" \
    "$tool $2 $3 merged.dat >/dev/null" "$2" "$3")
  row "$1" "$(size_of "$2" "$3")" "$t" "$d" "$p" 1.15 "${4:-}"
  rm -f merged.dat copy-*.dat
}

# A listing reads the file once and writes a line of text per record; it
# is held to the speed of copying the file.
list_case() {  # label, roster, [peak goal]
  local t d p
  read -r t d p < <(measure list "true" "rm -f copy-*.dat" \
    "$tool --list $2 >/dev/null" "$2")
  row "$1" "$(size_of "$2")" "$t" "$d" "$p" 1.15 "${3:-}"
  rm -f copy-*.dat
}

small_count=$(($(size_of small.dat) / 820))
cleanup_case "clean-up, $roster_count records" roster.dat 32
merge_case "merge, $roster_count + $small_count records" roster.dat small.dat
list_case "listing, $roster_count records" roster.dat
if [ "$large_count" -gt 0 ]; then
  cleanup_case "clean-up, $large_count records" large/roster.dat 32
  list_case "listing, $large_count records" large/roster.dat 32
  merge_case "merge, $large_count + $small_count records" large/roster.dat small.dat \
    "$(awk -v n="$large_count" 'BEGIN { printf "%.1f", 32 + 64 * n / 1048576 }')"
fi

# Rows of one kind of merge at growing sizes: the files are KIND-first-N.dat
# and KIND-second-N.dat. The worst case has goals; the lookup merges are
# kept for comparison.
series() {  # label, kind, sizes, goal on tool/dd at the largest size
  local previous_t="" previous_n="" n first second t d p doubling last
  last=${3##* }
  for n in $3; do
    first=$2-first-$n.dat second=$2-second-$n.dat
    read -r t d p < <(measure "$2-$n" "rm -f merge-out.dat" "rm -f copy-*.dat" \
      "$tool $first $second merge-out.dat >/dev/null" "$first" "$second")
    doubling=""
    [ -n "$previous_n" ] && doubling=$(per_doubling "$t" "$previous_t" "$n" "$previous_n")
    if [ -n "$4" ]; then
      # The ratio goal holds at the largest size; smaller ones are
      # dominated by process start and the sync.
      row "$1, $n × $n" "$(size_of "$first" "$second")" "$t" "$d" "$p" \
        "$([ "$n" = "$last" ] && echo "$4")" "" "$doubling"
    else
      info_row "$1, $n × $n" "$(size_of "$first" "$second")" "$t" "$d" "$p" "$doubling"
    fi
    previous_t=$t previous_n=$n
  done
}

series "worst-case merge" worst "$sizes" 0.5
# The same merge twice, every second-source record looked up by name: once
# with plain names, once with names that all share one std::hash value, which
# a hash table of the names would keep in one bucket.
series "plain-name merge" plain "$lookup_sizes" ""
series "colliding-name merge" colliding "$lookup_sizes" ""

# The tool against references of its own kind of work, each pair timed in
# one loop, in turn (bench/alternate.cc), so that a disk whose speed drifts
# moves both: the medians are of the same stretch of time. A goal marked
# "reported" is one that the tool before reading each source once misses by
# its design; its miss is listed but does not fail the run unless
# QUELMIX_BENCH_STRICT=1.
reported=()
declare -A median fastest slowest samples

# Runs the commands in turn, round after round, and keeps each one's median,
# range and times in round order under its label.
alternate() {  # rounds, then label, preparation, command for each
  "$alternate_runs" "$1" alternate.csv "${@:2}"
  local label m f s all
  while IFS=, read -r label m f s all; do
    median[$label]=$m fastest[$label]=$f slowest[$label]=$s samples[$label]=$all
  done <alternate.csv
}

# The median of the ratios of two commands' times round by round: a cross
# check of the ratio of the medians that a slow stretch of a few rounds
# moves less.
per_round_ratio() {  # label, label
  paste -d ' ' <(tr ' ' '\n' <<<"${samples[$1]}") <(tr ' ' '\n' <<<"${samples[$2]}") |
    awk '{ print $1 / $2 }' | sort -g |
    awk '{ r[NR] = $1 } END { m = int((NR + 1) / 2); printf "%.2f", NR % 2 ? r[m] : (r[m] + r[m + 1]) / 2 }'
}

# Sets `ok` to whether `value` is at most `limit`; a miss is remembered
# among the missed goals if the goal gates, else among the reported ones.
hold() {  # value, limit, what, gates (yes or reported)
  if awk -v v="$1" -v l="$2" 'BEGIN { exit !(v <= l) }'; then
    ok=yes
  elif [ "$4" = yes ] || [ "$strict" = 1 ]; then
    ok=NO
    missed+=("$3")
  else
    ok=NO
    reported+=("$3 (reported)")
  fi
}

seconds_of() {  # label
  printf '%.4f (%.4f–%.4f)' "${median[$1]}" "${fastest[$1]}" "${slowest[$1]}"
}

# One line of the table: case, the tool's label, the reference's label and
# description, goal on tool/reference, whether it gates.
versus_row() {
  local what=$1 tool_label=$2 reference_label=$3 reference=$4 goal=$5 gates=$6 ratio
  ratio=$(awk -v t="${median[$tool_label]}" -v r="${median[$reference_label]}" \
    'BEGIN { printf "%.2f", t / r }')
  hold "$ratio" "$goal" "$what: tool/$reference_label $ratio, goal ≤ $goal" "$gates"
  [ "$gates" = yes ] || [ "$strict" != 1 ] || gates="yes (strict)"
  printf '| %s | %s | %s | %s | %s | %s | ≤ %s | %s | %s |\n' "$what" \
    "$(seconds_of "$tool_label")" "$reference" "$(seconds_of "$reference_label")" "$ratio" \
    "$(per_round_ratio "$tool_label" "$reference_label")" "$goal" "$gates" "$ok"
}

echo
echo "The tool and a reference in one loop, in turn ($runs rounds, $((runs * 20)) for the" \
  "start-up; medians, fastest–slowest; tool/reference of the medians, and the median of the" \
  "rounds' ratios):"
echo
echo "| case | tool s | reference | reference s | tool/reference | per round | goal | gates | met |"
echo "|---|---:|---|---:|---:|---:|---|---|---|"

if [ "$large_count" -gt 0 ]; then
  rm -f clean.dat copy-*.dat
  # The clean-up replaces a synced copy of the roster. dd writes a new file;
  # `cp && sync && mv` replaces a synced copy of its own as the tool does,
  # through a file beside it.
  alternate "$runs" \
    tool "cp large/roster.dat clean.dat && sync clean.dat" "$tool clean.dat" \
    dd "rm -f copy-new.dat" "dd if=large/roster.dat of=copy-new.dat bs=4M conv=fsync status=none" \
    cp-sync-mv "cp large/roster.dat replaced.dat && sync replaced.dat" \
    "cp replaced.dat replaced.tmp && sync replaced.tmp && mv replaced.tmp replaced.dat"
  rm -f clean.dat copy-new.dat replaced.dat
  versus_row "clean-up, $large_count records" tool dd "dd conv=fsync to a new file" 1.15 reported
  versus_row "clean-up, $large_count records" tool cp-sync-mv "cp && sync && mv" 0.9 reported
  alternate "$runs" \
    tool "rm -f merged.dat" "$tool large/roster.dat small.dat merged.dat" \
    dd "rm -f copy-*.dat" "$(dd_copies large/roster.dat small.dat)"
  rm -f merged.dat copy-*.dat
  versus_row "merge into a new file, $large_count + $small_count records" tool dd \
    "dd conv=fsync of each source to a new file" 1.0 reported
fi

# Start-up: "is this file clean?" on a file of three records, against
# reading it.
alternate $((runs * 20)) tool "" "$tool --check -q tiny.dat" cat "" "cat tiny.dat"
versus_row "--check -q of a file of 3 records" tool cat "cat" 1.3 reported

if [ "$many_count" -gt 0 ]; then
  # Each file holds one invalid slot among four records, so that each is
  # rewritten; both sides start from the same synced copies.
  restore="rm -rf cleaned && cp -r many cleaned && sync cleaned/*.dat cleaned"
  alternate "$runs" tool "$restore" "$tool --clean cleaned/*.dat" \
    floor "$restore" "$safe_replace cleaned/*.dat"
  rm -rf cleaned
  versus_row "--clean of $many_count files, each rewritten" tool floor \
    "one safe replacement per file (safe_replace)" 1.1 reported
fi

# A merge's index against what the first source's names need: 21 bytes of
# name and 8 of weight and cost for each distinct name (every name of these
# first sources is distinct). The index is estimated as the merge's peak
# less that of the clean-up of the roster, which streams the same chunks.
echo
echo "A merge's index (its peak memory less that of the clean-up of $roster_count records):"
echo
echo "| merge | peak MiB | index MiB | first-source names | they need MiB | goal | gates | met |"
echo "|---|---:|---:|---:|---:|---|---|---|"
index_row() {  # case of the first table, first-source name count
  local peak_kb=${peak_kb_of[$1]} base_kb=${peak_kb_of["clean-up, $roster_count records"]}
  local index need
  index=$(awk -v p="$peak_kb" -v b="$base_kb" 'BEGIN { i = (p - b) / 1024; printf "%.1f", i < 0 ? 0 : i }')
  need=$(awk -v n="$2" 'BEGIN { printf "%.1f", n * 29 / 1048576 }')
  # An estimate from two resident sets: reported, never gating.
  if awk -v i="$index" -v n="$need" 'BEGIN { exit !(i <= n) }'; then
    ok=yes
  else
    ok=NO
    reported+=("$1: index $index MiB, its first source's names need $need MiB (reported)")
  fi
  printf '| %s | %.1f | %s | %s | %s | index ≤ names need | reported | %s |\n' "$1" \
    "$(awk -v k="$peak_kb" 'BEGIN { print k / 1024 }')" "$index" "$2" "$need" "$ok"
}
[ "$large_count" -gt 0 ] && index_row "merge, $large_count + $small_count records" "$large_count"
index_row "merge, $roster_count + $small_count records" "$roster_count"
index_row "worst-case merge, ${sizes##* } × ${sizes##* }" "${sizes##* }"

# The large clean-up in little memory: it must complete, with the bytes it
# gives without the limit.
if [ "$large_count" -gt 0 ]; then
  # Both runs on one name, so that their reports can be compared too.
  cp large/roster.dat x.dat
  sh -c "exec $tool x.dat" >free.txt
  mv x.dat free.dat
  cp large/roster.dat x.dat
  status=0
  sh -c "ulimit -v 262144 && exec $tool x.dat" >limited.txt || status=$?
  if [ "$status" = 0 ] && cmp -s free.dat x.dat && cmp -s free.txt limited.txt; then
    same=yes
  else
    same=NO
    missed+=("clean-up under ulimit -v 262144: status $status")
  fi
  echo
  echo "clean-up of $large_count records under ulimit -v 262144: exit status $status," \
    "same file and report as without the limit: $same"
  rm -f x.dat free.dat free.txt limited.txt
fi

echo
if [ ${#missed[@]} -eq 0 ]; then
  echo "goals that gate: all met"
else
  echo "goals that gate, missed:"
  printf '  %s\n' "${missed[@]}"
fi
if [ ${#reported[@]} -eq 0 ]; then
  echo "goals only reported: all met"
else
  echo "goals only reported, missed (they do not fail the run):"
  printf '  %s\n' "${reported[@]}"
fi

echo
echo "In-process kernels (Google Benchmark, median of 5):"
"$kernels" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_filter='_median$|.' 2>/dev/null | grep -E '^(Benchmark|-|BM_.*_median)'
echo
echo "bench/run.sh took $((SECONDS / 60)) min $((SECONDS % 60)) s"
[ ${#missed[@]} -eq 0 ]
