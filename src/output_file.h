// SPDX-License-Identifier: MIT
// The output of a run: planned once, the same way for a check and a run,
// then carried out by the writer its plan calls for.

#ifndef QUELMIX_OUTPUT_FILE_H_
#define QUELMIX_OUTPUT_FILE_H_

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "failure.h"
#include "file_system.h"
#include "output_plan.h"
#include "output_writer.h"

namespace quelmix {

/// An output file with two endings: Commit() puts it in place of the
/// target; an output destroyed without a successful Commit() leaves the
/// target as it was. Only the destructor discards, so a failure anywhere,
/// an early return or an exception all end the same way.
class OutputFile {
 public:
  /// `target` is the argument as typed; it names the file to replace. A
  /// temporary that the output, ending uncommitted, cannot remove is named
  /// in `*failure` as left behind.
  OutputFile(FileSystem& file_system, std::string target, Failure* failure)
      : file_system_(file_system), target_(std::move(target)), ending_failure_(failure) {}

  /// Plans the output (PlanOutput()), and makes what its records go to: a
  /// temporary beside the target with the target's owner, attributes and
  /// mode, or a target that is no regular file (a character device, a
  /// FIFO, a descriptor) opened directly; nothing for a check, nor yet for
  /// a target left as it is. `plan` says what the run decided for the
  /// output.
  bool Open(const OutputPlan& plan, Failure* failure);

  /// Adds bytes to the output. They are written from where they lie, so
  /// they must stay unchanged until the next Flush() or Commit(). Bytes
  /// that lie right after those appended last join them in one piece.
  void Append(const unsigned char* data, std::size_t size) { writer_->Append(data, size); }

  /// Says that a record of the first source is left out of the output
  /// here: a target that holds the first source's bytes is no longer left
  /// as it is.
  void LeaveOut() { writer_->LeaveOut(); }

  /// Writes the bytes appended so far.
  bool Flush(Failure* failure);

  /// Takes what it needs of the sources before they close, once the
  /// passes are over.
  bool BeforeSourcesClose(Failure* failure);

  /// Writes what is pending and puts the output in place of the target.
  bool Commit(Failure* failure);

  /// The backup that Commit() gave the old file of the target, by the name
  /// it was made under (in a check, the one it would make), or "".
  std::string backup_made() const { return writer_ ? writer_->backup_made() : ""; }

 private:
  // Fills `failure` by the named constructor `step`, on the file the error
  // names; returns false.
  bool Failed(Failure (*step)(std::string path, int error), const OutputError& error,
              Failure* failure) const;

  FileSystem& file_system_;
  std::string target_;
  Failure* ending_failure_;  // where a file left behind is named
  std::unique_ptr<OutputWriter> writer_;
};

}  // namespace quelmix

#endif  // QUELMIX_OUTPUT_FILE_H_
