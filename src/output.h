// SPDX-License-Identifier: MIT
// The output of a run: planned once, the same way for a check and a run
// (OutputFile), then carried out by the writer its plan calls for, one for
// each way of reaching the target. Each writer owns its ending: Commit()
// finishes it; a writer destroyed uncommitted removes what it made, and one
// that replaces leaves the target as it was (bytes written through a
// device, FIFO or descriptor stay written: nothing can take them back).

#ifndef QUELMIX_OUTPUT_H_
#define QUELMIX_OUTPUT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "failure.h"
#include "file_system.h"
#include "output_plan.h"

namespace quelmix {

/// A writer of an output, as its plan says.
class OutputWriter {
 public:
  OutputWriter() = default;
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;
  virtual ~OutputWriter() = default;

  /// Makes what the records go to.
  virtual OutputError Start() { return {}; }
  /// Adds bytes to the output. They are written from where they lie, so
  /// they must stay unchanged until the next Flush() or Commit().
  virtual void Append(const unsigned char* data, std::size_t size) = 0;
  /// Says that a record of the source the output begins with is left out
  /// of it here: only a target left as it is needs to know.
  virtual void LeaveOut() {}
  /// Writes the first `size` bytes of `file`, open for reading, before any
  /// byte appended: the bytes a target left as it is kept so far, when
  /// this writer takes over from it. Only such a writer's successor is
  /// asked to.
  virtual OutputError StartWith(FileHandle file, std::uint64_t size) = 0;
  /// Writes the bytes appended so far.
  virtual OutputError Flush() = 0;
  /// Takes from the sources, still open, what the output needs of them
  /// beside the bytes appended: the passes are over, and the sources close
  /// next.
  virtual OutputError BeforeSourcesClose() { return {}; }
  /// Writes what is pending and puts the output in place.
  virtual OutputError Commit() = 0;
  /// The backup Commit() made of the target's old file, or would make in a
  /// check, by its name; "" when none.
  virtual std::string backup_made() const { return ""; }
};

/// Bytes appended and not yet written, where they lie: those that lie right
/// after the ones appended last join them in one piece, so records appended
/// one by one from a buffer go out in as few pieces as they lie in.
class PendingPieces {
 public:
  void Add(const unsigned char* data, std::size_t size) {
    added_ += size;
    if (!pieces_.empty() && pieces_.back().data + pieces_.back().size == data)
      pieces_.back().size += size;
    else
      pieces_.push_back({data, size});
  }
  /// Counts bytes that went to the file otherwise, copied there.
  void AddCopied(std::uint64_t size) { added_ += size; }
  const std::vector<Piece>& pieces() const { return pieces_; }
  bool empty() const { return pieces_.empty(); }
  void clear() { pieces_.clear(); }
  /// Bytes added so far, written or not.
  std::uint64_t added() const { return added_; }

 private:
  std::vector<Piece> pieces_;
  std::uint64_t added_ = 0;
};

/// Writes the pieces pending to `file`, which `target` is reached by, and
/// lets them go; first, every byte added must fit the file-size limit, or
/// nothing is written (a write past it would fail half-way).
inline OutputError WritePending(FileSystem& file_system, const OutputTarget& target,
                                FileHandle file, PendingPieces* pending) {
  if (int error = FitsTheSizeLimit(target, target.size_before + pending->added())) return error;
  if (pending->empty()) return {};
  const int error = file_system.Write(file, pending->pieces().data(), pending->pieces().size());
  pending->clear();
  return error;
}

/// Writes a device, a FIFO, what a kernel link stands for, or one of the
/// process's own descriptors where it is: it has no name to replace.
class WriteThroughWriter : public OutputWriter {
 public:
  WriteThroughWriter(FileSystem& file_system, const OutputTarget& target)
      : file_system_(file_system), target_(target) {}
  OutputError Start() override;
  void Append(const unsigned char* data, std::size_t size) override { pending_.Add(data, size); }
  /// Never asked: a target written through is never left as it is.
  OutputError StartWith(FileHandle, std::uint64_t) override { return EINVAL; }
  OutputError Flush() override;
  OutputError Commit() override;

 private:
  FileSystem& file_system_;
  const OutputTarget target_;
  OpenFile file_;
  PendingPieces pending_;
};

/// Leaves a target that holds the output's bytes as it is: the bytes
/// appended are the target's own, where they lie in it, until the output
/// parts from them (a record of it left out, or bytes past its end). From
/// the first byte to be written after that, the writer `grown` makes for
/// the target takes over: it starts with the target's bytes kept so far,
/// copied from the file read (`target.own_bytes`), and is handed every
/// byte appended since. What would refuse replacing the target (its
/// folder, its backup's name) is looked at then, the same for a check and
/// a run: for a source kept whole, after its last record.
class UntouchedWriter : public OutputWriter {
 public:
  using Grown = std::function<std::unique_ptr<OutputWriter>(const OutputTarget&)>;
  UntouchedWriter(FileSystem& file_system, const OutputTarget& target, const NamedFile& named,
                  Grown grown)
      : file_system_(file_system), target_(target), named_(named), grown_(std::move(grown)) {}
  void Append(const unsigned char* data, std::size_t size) override;
  void LeaveOut() override;
  /// Never asked: it takes over from no writer.
  OutputError StartWith(FileHandle, std::uint64_t) override { return EINVAL; }
  OutputError Flush() override;
  /// Copies the bytes kept so far, once the output has parted from them.
  OutputError BeforeSourcesClose() override;
  OutputError Commit() override;
  std::string backup_made() const override;

 private:
  OutputError Grow();

  FileSystem& file_system_;
  const OutputTarget target_;
  const NamedFile& named_;  // the target as the run's plan found it
  Grown grown_;
  std::uint64_t kept_ = 0;                   // bytes appended that the target holds where they lie
  bool parted_ = false;                      // the output has left the target's bytes
  PendingPieces pending_;                    // appended since, until a successor takes them
  std::unique_ptr<OutputWriter> successor_;  // once the target is to be replaced
};

/// A check's writer: counts what would be written and looks where the run
/// would write or rename, and fails as the run would; nothing is created,
/// written, renamed or removed.
class CountingWriter : public OutputWriter {
 public:
  /// `folder_first`: the temporary's folder was not looked at by the plan
  /// (a target left as it is that grew), and is looked at on Start().
  CountingWriter(FileSystem& file_system, const OutputTarget& target, bool folder_first)
      : file_system_(file_system), target_(target), folder_first_(folder_first) {}
  OutputError Start() override;
  void Append(const unsigned char*, std::size_t size) override { appended_ += size; }
  OutputError StartWith(FileHandle, std::uint64_t size) override;
  OutputError Flush() override;
  OutputError Commit() override;
  std::string backup_made() const override { return target_.backup.name; }

 private:
  FileSystem& file_system_;
  const OutputTarget target_;
  bool folder_first_;
  std::uint64_t appended_ = 0;
};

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

#endif  // QUELMIX_OUTPUT_H_
