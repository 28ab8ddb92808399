// SPDX-License-Identifier: MIT
// In-process costs of the tool's kernels, apart from any file or console:
// the validity scan, the report lines, the merge index and the verdicts, on
// ordinary names and on names that collide in std::hash.

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "inputs.h"
#include "merge_index.h"
#include "messages.h"
#include "record.h"

namespace quelmix::bench {
namespace {

// A source's records, held in memory as the passes see a chunk.
struct Records {
  std::string bytes;
  std::uint64_t count;
  const unsigned char* Record(std::uint64_t index) const {
    return reinterpret_cast<const unsigned char*>(bytes.data()) + index * kRecordSize;
  }
};

Records Load(std::string bytes) {
  const std::uint64_t count = bytes.size() / kRecordSize;
  return {std::move(bytes), count};
}

// The index as a merge builds it: every first-source record seen by the
// copy pass.
MergeIndex Build(const Records& first) {
  MergeIndex index;
  for (std::uint64_t j = 0; j < first.count; ++j) index.See(first.Record(j));
  index.Seal();
  return index;
}

void BM_ValidityScan(benchmark::State& state) {
  const Records roster = Load(Roster(static_cast<std::uint64_t>(state.range(0))));
  for (auto _ : state) {
    std::uint64_t valid = 0;
    for (std::uint64_t i = 0; i < roster.count; ++i) valid += IsValid(roster.Record(i));
    benchmark::DoNotOptimize(valid);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(roster.count));
}
BENCHMARK(BM_ValidityScan)->Arg(100000);

// The copy pass's report, formatted into a buffer that is emptied once it
// holds a chunk, as the tool does.
void BM_CopyPassLines(benchmark::State& state) {
  const Records roster = Load(Roster(static_cast<std::uint64_t>(state.range(0))));
  const std::string file = messages::FileField("roster.dat");
  std::string lines;
  lines.reserve(128 * 1024);
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < roster.count; ++i) {
      const unsigned char* record = roster.Record(i);
      messages::RecordLine(lines, file, Name(record),
                           {IsValid(record) ? Verdict::kWritten : Verdict::kInvalid});
      if (lines.size() >= 64 * 1024) lines.clear();
    }
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(roster.count));
}
BENCHMARK(BM_CopyPassLines)->Arg(100000);

void BM_IndexBuild(benchmark::State& state) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  const Records first = Load(WorstFirst(count));
  for (auto _ : state) {
    MergeIndex index = Build(first);
    benchmark::DoNotOptimize(&index);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(first.count));
}
BENCHMARK(BM_IndexBuild)->Arg(10000)->Arg(20000)->Arg(40000)->Arg(100000);

// The verdicts of every valid second-source record, summed so that none is
// optimised away.
std::uint64_t SumOfVerdicts(const MergeIndex& index, const Records& second) {
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < second.count; ++i)
    if (IsValid(second.Record(i)))
      sum += static_cast<std::uint64_t>(index.Decide(second.Record(i)).verdict) + 1;
  return sum;
}

// The verdict of every second-source record of the worst case, the index
// built beforehand.
void BM_Verdicts(benchmark::State& state) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  const Records first = Load(WorstFirst(count));
  const Records second = Load(WorstSecond(count));
  const MergeIndex index = Build(first);
  for (auto _ : state) benchmark::DoNotOptimize(SumOfVerdicts(index, second));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(second.count));
}
BENCHMARK(BM_Verdicts)->Arg(10000)->Arg(20000)->Arg(40000)->Arg(100000);

// The two sources of a lookup merge: plain names (second argument 0) or
// names that collide in std::hash (1).
struct LookupSources {
  Records first, second;
};
LookupSources LoadLookup(const benchmark::State& state) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  const Names names = state.range(1) == 0 ? Names::kPlain : Names::kColliding;
  return {Load(LookupFirst(count, names)), Load(LookupSecond(count, names))};
}

// Index build and every verdict of a lookup merge: colliding names must cost
// about what plain ones cost.
void BM_IndexAndVerdicts(benchmark::State& state) {
  const LookupSources sources = LoadLookup(state);
  for (auto _ : state) {
    const MergeIndex index = Build(sources.first);
    benchmark::DoNotOptimize(SumOfVerdicts(index, sources.second));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sources.second.count));
}
BENCHMARK(BM_IndexAndVerdicts)
    ->ArgsProduct({{20000, 40000, 100000}, {0, 1}})
    ->ArgNames({"count", "colliding"});

// For contrast: the same names in a hash table, build and lookups, at small
// sizes only: the colliding names share one bucket, and the cost grows with
// the product of the counts.
void BM_HashTableLookups(benchmark::State& state) {
  const LookupSources sources = LoadLookup(state);
  for (auto _ : state) {
    std::unordered_map<std::string_view, std::uint64_t> table;
    table.reserve(static_cast<std::size_t>(sources.first.count));
    for (std::uint64_t j = 0; j < sources.first.count; ++j)
      table.try_emplace(Name(sources.first.Record(j)), j);
    std::uint64_t found = 0;
    for (std::uint64_t i = 0; i < sources.second.count; ++i)
      found += table.count(Name(sources.second.Record(i)));
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sources.second.count));
}
BENCHMARK(BM_HashTableLookups)
    ->ArgsProduct({{2500, 5000, 10000}, {0, 1}})
    ->ArgNames({"count", "colliding"})
    ->Unit(benchmark::kMillisecond);

// For contrast: the same verdicts by scanning the first source in file order
// for each record, which grows with the product of the counts.
void BM_ScanVerdicts(benchmark::State& state) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  const Records first = Load(WorstFirst(count));
  const Records second = Load(WorstSecond(count));
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < second.count; ++i) {
      const unsigned char* record = second.Record(i);
      for (std::uint64_t j = 0; j < first.count; ++j) {
        const unsigned char* other = first.Record(j);
        if (Name(other) == Name(record) ||
            (IsValid(other) && WeightClass(other) != WeightClass(record))) {
          sum += j;
          break;
        }
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(second.count));
}
BENCHMARK(BM_ScanVerdicts)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelmix::bench

BENCHMARK_MAIN();
