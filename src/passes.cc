// SPDX-License-Identifier: MIT
#include "passes.h"

#include <optional>

#include "messages.h"
#include "record.h"

namespace quelmix {
namespace {

// The decision on a record of the second source, with `written` records in
// the destination; none when its name was not gathered.
std::optional<Decision> Decide(const unsigned char* record, const MergeIndex* index,
                               std::uint64_t written) {
  // The limit is tested first, and every remaining record gets its line.
  if (written >= kMergeLimit) return Decision{Verdict::kOverLimit};
  if (!IsValid(record)) return Decision{Verdict::kInvalid};
  return index->Decide(record);
}

// The records appended from a chunk are written before the next chunk is
// read over them. A source kept whole keeps them where they are, and they go
// out with the rest when the output is committed.
bool WrittenBeforeTheNextChunk(const Source& source, OutputFile& output, Failure* failure) {
  return source.kept_whole() || output.Flush(failure);
}

}  // namespace

bool CopyPass(Source& first, Report& report, OutputFile& output, MergeIndex* index,
              std::uint64_t* written, Failure* failure) {
  const std::string file = messages::FileField(report.ShownFile(first.path()));
  // A quiet run's per-record lines go nowhere.
  std::string unseen;
  std::string& lines = report.records() ? report.lines() : unseen;
  const auto copy = [&](const unsigned char* records, std::uint64_t start,
                        std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const unsigned char* record = records + i * kRecordSize;
      const std::string_view name = report.Shown(Name(record));
      if (index) index->See(record, start + i);
      unseen.clear();
      if (IsValid(record)) {
        messages::RecordLine(lines, file, name, {Verdict::kWritten});
        // Written from the chunk itself: the output joins records that
        // follow each other there into one piece.
        output.Append(record, kRecordSize);
        ++*written;
      } else {
        messages::RecordLine(lines, file, name, {Verdict::kInvalid});
      }
      if (!report.FlushIfFull()) return Fail(Failure::WriteConsole(report.error()), failure);
    }
    return WrittenBeforeTheNextChunk(first, output, failure);
  };
  return first.Pass(copy, failure);
}

bool MergePass(Source& second, const MergeIndex* index, Report& report, OutputFile& output,
               std::uint64_t* written, Failure* failure) {
  const std::string file = messages::FileField(report.ShownFile(second.path()));
  // A quiet run's per-record lines go nowhere.
  std::string unseen;
  std::string& lines = report.records() ? report.lines() : unseen;
  const auto merge = [&](const unsigned char* records, std::uint64_t, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const unsigned char* record = records + i * kRecordSize;
      const std::optional<Decision> decision = Decide(record, index, *written);
      // The second source no longer holds what its loading read: a name
      // that was not gathered cannot be decided.
      if (!decision)
        return Fail(Failure::ReadSource(second.path(), kErrorSourceChanged, second.count()),
                    failure);
      unseen.clear();
      messages::RecordLine(lines, file, report.Shown(Name(record)), *decision);
      if (decision->verdict == Verdict::kAdded) {
        output.Append(record, kRecordSize);
        ++*written;
      }
      if (!report.FlushIfFull()) return Fail(Failure::WriteConsole(report.error()), failure);
    }
    return WrittenBeforeTheNextChunk(second, output, failure);
  };
  return second.Pass(merge, failure);
}

}  // namespace quelmix
