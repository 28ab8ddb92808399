#!/usr/bin/env bash
# The whole-process benchmark of quelmix: builds the Release tool and the
# kernels, generates the inputs in a scratch folder, times every case against
# a `dd bs=4M conv=fsync` copy of the same bytes in the same run, measures
# peak memory and prints the table, then runs the in-process kernels.
#
#   bash bench/run.sh
#
# QUELMIX_BENCH_RUNS   timed runs per command (default 10)
# QUELMIX_BENCH_DIR    where the scratch folder goes (default /var/tmp); it
#                      should be on a disk, where a sync costs what it costs
# QUELMIX_BENCH_SIZES  record counts of the worst-case merge
#                      (default "10000 20000 40000 100000")
# QUELMIX_BENCH_LOOKUP_SIZES  record counts of the merges of plain names and
#                      of names that collide in std::hash
#                      (default "20000 40000 80000")
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${QUELMIX_BENCH_RUNS:-10}
sizes=${QUELMIX_BENCH_SIZES:-"10000 20000 40000 100000"}
lookup_sizes=${QUELMIX_BENCH_LOOKUP_SIZES:-"20000 40000 80000"}
roster_count=100000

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
# Quoted for the command lines that hyperfine hands to a shell.
tool=$(printf %q "$PWD/build/bench/quelmix")
make_inputs=$PWD/build/bench/bench/make_bench_inputs
kernels=$PWD/build/bench/bench/quelmix_kernels

work=$(mktemp -d "${QUELMIX_BENCH_DIR:-/var/tmp}/quelmix-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
# shellcheck disable=SC2086
"$make_inputs" . "$roster_count" $sizes --lookup $lookup_sizes

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
  "$(free -g | awk '/^Mem:/ {print $2}') GiB memory, Linux $(uname -r)," \
  "$(df -T . | awk 'NR==2 {print $2}') file system for the scratch folder"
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
  local tool_median dd_median peak
  tool_median=$(awk -F, '$1 == "tool" { print $4 }' "$name.csv")
  dd_median=$(awk -F, '$1 == "dd" { print $4 }' "$name.csv")
  # Peak memory: the largest resident set of three runs.
  peak=0
  for _ in 1 2 3; do
    sh -c "$prepare"
    /usr/bin/time -f %M -o peak.txt sh -c "exec $command"
    peak=$(awk -v p="$peak" '{ print ($1 > p ? $1 : p) }' peak.txt)
  done
  echo "$tool_median $dd_median $peak"
}

# One line of the table. Growth compares a row of a series of merges with
# the one before it, also scaled to a doubling of the record counts, which
# is what a linear cost keeps at 2.
row() {  # case, source bytes, tool s, dd s, peak kB, [previous tool s, previous dd s, size factor]
  local ratio growth_tool="" growth_dd="" doubling="" peak_mib limit_mib
  ratio=$(awk -v t="$3" -v d="$4" 'BEGIN { printf "%.2f", t / d }')
  if [ -n "${6:-}" ]; then
    growth_tool=$(awk -v t="$3" -v p="$6" 'BEGIN { printf "%.2f×", t / p }')
    growth_dd=$(awk -v t="$4" -v p="$7" 'BEGIN { printf "%.2f×", t / p }')
    doubling=$(awk -v t="$3" -v p="$6" -v f="$8" \
      'BEGIN { printf "%.2f×", exp(log(t / p) * log(2) / log(f)) }')
  fi
  peak_mib=$(awk -v k="$5" 'BEGIN { printf "%.1f", k / 1024 }')
  limit_mib=$(awk -v b="$2" 'BEGIN { printf "%.1f", b / 1048576 + 16 }')
  printf '| %s | %s | %.3f | %.3f | %s | %s | %s | %s | %s | %s |\n' "$1" "$(mib "$2")" "$3" \
    "$4" "$ratio" "$growth_tool" "$doubling" "$growth_dd" "$peak_mib" "$limit_mib"
}

echo "| case | sources MiB | tool s (median) | dd s (median) | tool/dd | growth tool | per doubling | growth dd | peak MiB | limit MiB |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"

# The clean-up replaces an existing file, so its dd overwrites the copy of
# the run before (both free the old file's blocks); a merge writes a new
# file, and so does its dd.
read -r t d p < <(measure cleanup "cp roster.dat clean.dat && sync clean.dat" "true" \
  "$tool clean.dat >/dev/null" roster.dat)
row "clean-up, $roster_count records" "$(size_of roster.dat)" "$t" "$d" "$p"

read -r t d p < <(measure merge "rm -f merged.dat" "rm -f copy-*.dat" \
  "$tool roster.dat small.dat merged.dat >/dev/null" roster.dat small.dat)
row "merge, $roster_count + $(($(size_of small.dat) / 820)) records" \
  "$(size_of roster.dat small.dat)" "$t" "$d" "$p"

# Rows of one kind of merge at growing sizes, each compared with the one
# before it: the files are KIND-first-N.dat and KIND-second-N.dat.
series() {  # label, kind, sizes
  local previous_t="" previous_d="" previous_n="" n first second t d p
  for n in $3; do
    first=$2-first-$n.dat second=$2-second-$n.dat
    read -r t d p < <(measure "$2-$n" "rm -f merge-out.dat" "rm -f copy-*.dat" \
      "$tool $first $second merge-out.dat >/dev/null" "$first" "$second")
    if [ -n "$previous_n" ]; then
      row "$1, $n × $n" "$(size_of "$first" "$second")" "$t" "$d" "$p" \
        "$previous_t" "$previous_d" "$(awk -v a="$n" -v b="$previous_n" 'BEGIN { print a / b }')"
    else
      row "$1, $n × $n" "$(size_of "$first" "$second")" "$t" "$d" "$p"
    fi
    previous_t=$t previous_d=$d previous_n=$n
  done
}

series "worst-case merge" worst "$sizes"
# The same merge twice, every second-source record looked up by name: once
# with plain names, once with names that all share one std::hash value, which
# a hash table of the names would keep in one bucket.
series "plain-name merge" plain "$lookup_sizes"
series "colliding-name merge" colliding "$lookup_sizes"

echo
echo "In-process kernels (Google Benchmark, median of 5):"
"$kernels" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_filter='_median$|.' 2>/dev/null | grep -E '^(Benchmark|-|BM_.*_median)'
