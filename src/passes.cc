// SPDX-License-Identifier: MIT
#include "passes.h"

#include "messages.h"
#include "record.h"

namespace quelmix {
namespace {

using messages::Verdict;

bool ConsoleFailed(const Report& report, Failure* failure) {
  *failure = ConsoleFailure(report.error());
  return false;
}

// The second source no longer holds what its loading read: a name that was
// not gathered cannot be decided.
bool SourceChanged(const Source& source, Failure* failure) {
  failure->step = Step::kReadSource;
  failure->path = source.path();
  failure->error = kErrorSourceChanged;
  failure->number = source.count();
  return false;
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
        messages::RecordLine(lines, file, name, Verdict::kWritten);
        // Written from the chunk itself: the output joins records that
        // follow each other there into one piece.
        output.Append(record, kRecordSize);
        ++*written;
      } else {
        messages::RecordLine(lines, file, name, Verdict::kInvalid);
      }
      if (!report.FlushIfFull()) return ConsoleFailed(report, failure);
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
      const std::string_view name = report.Shown(Name(record));
      unseen.clear();
      if (*written >= kMergeLimit) {
        // The limit is tested first, and every remaining record gets its line.
        messages::LimitLine(lines, file, static_cast<int>(kMergeLimit));
      } else if (!IsValid(record)) {
        messages::RecordLine(lines, file, name, Verdict::kInvalid);
      } else {
        const MergeIndex::Decision decision =
            index ? index->Decide(record)
                  : MergeIndex::Decision{MergeIndex::Verdict::kUnknownName, 0};
        switch (decision.verdict) {
          case MergeIndex::Verdict::kAdded:
            messages::RecordLine(lines, file, name, Verdict::kAdded);
            output.Append(record, kRecordSize);
            ++*written;
            break;
          case MergeIndex::Verdict::kDuplicateQuelm:
            messages::RecordLine(lines, file, name, Verdict::kDuplicateQuelm);
            break;
          case MergeIndex::Verdict::kDuplicateName:
            messages::RecordLine(lines, file, name, Verdict::kDuplicateName);
            break;
          case MergeIndex::Verdict::kOtherClass:
            messages::ClassLine(lines, file, name, WeightClass(record),
                                decision.first_class);
            break;
          case MergeIndex::Verdict::kUnknownName:
            return SourceChanged(second, failure);
        }
      }
      if (!report.FlushIfFull()) return ConsoleFailed(report, failure);
    }
    return WrittenBeforeTheNextChunk(second, output, failure);
  };
  return second.Pass(merge, failure);
}

}  // namespace quelmix
