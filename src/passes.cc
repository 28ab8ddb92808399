// SPDX-License-Identifier: MIT
#include "passes.h"

#include "messages.h"
#include "record.h"

namespace quelmix {
namespace {

// The decision on a record of the second source, with `written` records in
// the destination.
Decision Decide(const unsigned char* record, const MergeIndex* index, std::uint64_t written) {
  // The limit is tested first, and every remaining record gets its line.
  if (written >= kMergeLimit) return {Verdict::kOverLimit};
  if (!IsValid(record)) return {Verdict::kInvalid};
  return index->Decide(record);
}

// The records appended from a chunk are written before the next chunk is
// read over them. A source kept whole keeps them where they are, and they go
// out with the rest when the output is committed: an output that would pass
// the file-size limit is refused before a byte of it is written, even
// where it is written through and nothing can take bytes back.
bool WrittenBeforeTheNextChunk(const Source& source, OutputFile& output, Failure* failure) {
  return source.kept_whole() || output.Flush(failure);
}

// Says the decision on each record of a source: a line for people, or a
// JSON object with --json. A quiet run's go nowhere.
class DecisionLines {
 public:
  DecisionLines(Report& report, const std::string& path)
      : report_(report),
        json_(report.json()),
        file_(json_ ? messages::JsonFileFields(path) : messages::FileField(report.ShownFile(path))),
        lines_(report.records() ? report.lines() : unseen_) {}

  void Say(const unsigned char* record, std::uint64_t index, const Decision& decision) {
    unseen_.clear();
    if (json_)
      messages::DecisionJsonLine(lines_, file_, index, record, decision);
    else
      messages::RecordLine(lines_, file_, report_.Shown(Name(record)), decision);
  }

 private:
  Report& report_;
  bool json_;
  std::string file_;    // the file as each line shows it
  std::string unseen_;  // the lines of a quiet run, dropped one by one
  std::string& lines_;
};

}  // namespace

bool CopyPass(Source& first, Report& report, OutputFile& output, MergeIndex* index,
              std::uint64_t* written, Failure* failure) {
  DecisionLines lines(report, first.path());
  const auto copy = [&](const unsigned char* records, std::uint64_t start, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const unsigned char* record = records + i * kRecordSize;
      if (index) index->See(record);
      if (IsValid(record)) {
        lines.Say(record, start + i, {Verdict::kWritten});
        // Written from the chunk itself: the output joins records that
        // follow each other there into one piece.
        output.Append(record, kRecordSize);
        // With the limit reached, the merge pass looks up no record.
        if (++*written == kMergeLimit && index) {
          index->Clear();
          index = nullptr;
        }
      } else {
        lines.Say(record, start + i, {Verdict::kInvalid});
        output.LeaveOut();
      }
      if (!report.FlushIfFull()) return Fail(Failure::WriteConsole(report.error()), failure);
    }
    return WrittenBeforeTheNextChunk(first, output, failure);
  };
  return first.Pass(copy, failure);
}

bool MergePass(Source& second, const MergeIndex* index, Report& report, OutputFile& output,
               std::uint64_t* written, Failure* failure) {
  DecisionLines lines(report, second.path());
  const auto merge = [&](const unsigned char* records, std::uint64_t start, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const unsigned char* record = records + i * kRecordSize;
      const Decision decision = Decide(record, index, *written);
      lines.Say(record, start + i, decision);
      if (decision.verdict == Verdict::kAdded) {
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
