#include "passes.h"

#include <optional>

#include "merge_index.h"
#include "messages.h"
#include "record.h"

namespace quelmix {
namespace {

using messages::Verdict;

bool ConsoleFailed(const Report& report, Failure* failure) {
  *failure = ConsoleFailure(report.error());
  return false;
}

}  // namespace

bool CopyPass(const Source& first, Report& report, OutputFile& output, std::uint64_t* sum,
              Failure* failure) {
  const std::string file = messages::FileField(first.path);
  // Consecutive valid records are contiguous in memory: each run of them
  // goes to the output as one block.
  std::uint64_t run_start = 0;
  std::uint64_t run_length = 0;
  for (std::uint64_t i = 0; i < first.count; ++i) {
    const unsigned char* record = first.Record(i);
    if (IsValid(record)) {
      messages::RecordLine(report.lines(), file, Name(record), Verdict::kWritten);
      if (run_length++ == 0) run_start = i;
    } else {
      messages::RecordLine(report.lines(), file, Name(record), Verdict::kInvalid);
      if (run_length > 0 &&
          !output.Append(first.Record(run_start), run_length * kRecordSize, failure))
        return false;
      *sum += run_length;
      run_length = 0;
    }
    if (!report.Pace()) return ConsoleFailed(report, failure);
  }
  if (run_length > 0 &&
      !output.Append(first.Record(run_start), run_length * kRecordSize, failure))
    return false;
  *sum += run_length;
  return true;
}

bool MergePass(const Source& first, const Source& second, Report& report,
               OutputFile& output, std::uint64_t* sum, Failure* failure) {
  const std::string file = messages::FileField(second.path);
  std::optional<MergeIndex> index;  // built when the first record needs it
  for (std::uint64_t i = 0; i < second.count; ++i) {
    const unsigned char* record = second.Record(i);
    std::string& lines = report.lines();
    if (*sum >= kMergeLimit) {
      // The limit is tested first, and every remaining record gets its line.
      messages::LimitLine(lines, file, static_cast<int>(kMergeLimit));
    } else if (!IsValid(record)) {
      messages::RecordLine(lines, file, Name(record), Verdict::kInvalid);
    } else {
      if (!index) index.emplace(first);
      const std::uint64_t j = index->FirstConflict(record);
      if (j == MergeIndex::kNone) {
        messages::RecordLine(lines, file, Name(record), Verdict::kAdded);
        if (!output.Append(record, kRecordSize, failure)) return false;
        ++*sum;
      } else if (Name(first.Record(j)) == Name(record)) {
        const bool same = SameWeightAndCost(first.Record(j), record);
        messages::RecordLine(lines, file, Name(record),
                             same ? Verdict::kDuplicateQuelm : Verdict::kDuplicateName);
      } else {
        messages::ClassLine(lines, file, Name(record), WeightClass(record),
                            WeightClass(first.Record(j)));
      }
    }
    if (!report.Pace()) return ConsoleFailed(report, failure);
  }
  return true;
}

}  // namespace quelmix
