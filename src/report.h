// SPDX-License-Identifier: MIT
// The report stream: lines are formatted into one large buffer and handed to
// the console in big chunks. A console that fails is remembered, so the run
// can stop and say so. Lines about files that could not be listed go to a
// second sink, the standard error stream, in their place among the others.

#ifndef QUELMIX_REPORT_H_
#define QUELMIX_REPORT_H_

#include <string>
#include <utility>

#include "console.h"

namespace quelmix {

/// Buffered report lines on their way to a console sink.
class Report {
 public:
  /// Buffered bytes beyond which the buffer goes to the sink.
  static constexpr std::size_t kChunk = std::size_t{64} << 10;

  // Room for a chunk and the line that passes it. Kept well under 128 KiB,
  // where allocators switch to mapping fresh memory for every run.
  explicit Report(ConsoleSink& sink, ConsoleSink* errors = nullptr)
      : sink_(&sink),
        errors_(errors),
        terminal_(sink.IsTerminal()),
        errors_terminal_(errors != nullptr && errors->IsTerminal()) {
    buffer_.reserve(kChunk + 4096);
  }

  /// Sends the report's lines to the error sink from now on: the standard
  /// output carries records.
  void LinesToErrors() {
    if (errors_ == nullptr) return;
    Flush();
    sink_ = errors_;
    terminal_ = errors_terminal_;
  }

  /// The buffer that messages append their lines to.
  std::string& lines() { return buffer_; }

  /// Hands the buffer to the sink once it holds a chunk; false once the
  /// console has failed.
  bool FlushIfFull() { return buffer_.size() < kChunk ? error_ == 0 : Flush(); }

  /// Hands everything buffered to the sink; false once the console has failed.
  bool Flush();

  /// Writes `text` to the error sink, after every line buffered before it;
  /// false once the report's own console has failed. A failing error sink
  /// is not the report's failure: nothing could say so.
  bool Error(std::string_view text);

  /// The system error of the first failed write, or 0.
  int error() const { return error_; }

  /// Whether a terminal shows the report's lines.
  bool terminal() const { return terminal_; }

  /// Whether a terminal shows the lines of the error sink.
  bool errors_terminal() const { return errors_terminal_; }

  /// A record's name as the report shows it: byte for byte, unless a
  /// terminal shows the report; there each byte of a control character
  /// becomes '?' (MaskControls), which keeps the field's width.
  /// Valid until the next call.
  std::string_view Shown(std::string_view name);

  /// A file name as the report shows it, by the same rule as a name.
  std::string ShownFile(std::string_view path) const;

  /// Which lines a run keeps: all of them; its outcomes (the "cleaned" and
  /// summary lines) and failures; or its failures alone.
  enum class Keep { kAll, kOutcomes, kFailures };
  void Quiet(Keep keep) { keep_ = keep; }
  /// Whether the per-record and record-count lines are written.
  bool records() const { return keep_ == Keep::kAll; }
  /// Whether the "cleaned" and summary lines are written.
  bool outcomes() const { return keep_ != Keep::kFailures; }

  /// Makes the report JSON Lines (--json): an object for each record and
  /// one for each run's outcome, in place of the lines for people; what
  /// would go to the standard output beside them goes to the error sink.
  void Json() { json_ = true; }
  bool json() const { return json_; }

  /// A line for the error sink that the entry point writes after all others.
  void CloseWith(std::string line) { closing_ = std::move(line); }
  const std::string& closing() const { return closing_; }

 private:
  ConsoleSink* sink_;
  ConsoleSink* errors_;
  bool terminal_;
  bool errors_terminal_;
  std::string buffer_;
  std::string shown_;
  int error_ = 0;
  Keep keep_ = Keep::kAll;
  bool json_ = false;
  std::string closing_;
};

}  // namespace quelmix

#endif  // QUELMIX_REPORT_H_
