// SPDX-License-Identifier: MIT
#include "output_file.h"

#include <cerrno>
#include <utility>

#include "path.h"

namespace quelmix {
namespace {

// Bound on symbolic links followed, as the kernel's own.
constexpr int kMaxLinks = 40;

// Bytes written between two starts of writeback. The sync at the end waits
// only for the last of them, and the disk works while the passes go on.
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

// Bytes of the target's name kept in the temporary's name: with the dot,
// ".quelmix-" and six unique characters it stays within the 255 bytes that
// file systems allow a name.
constexpr std::size_t kMaxNameInTemporary = 200;

}  // namespace

OutputFile::OutputFile(FileSystem& file_system, std::string target)
    : file_system_(file_system), target_(std::move(target)) {}

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Open(Failure* failure) {
  int error = 0;
  if (!OpenTemporaryOrTarget(&error)) return Failed(Step::kPrepareOutput, error, failure);
  return true;
}

void OutputFile::Protect(const std::string& path, const FileInfo& as_read) {
  sources_.emplace_back(path, as_read);
}

void OutputFile::StartsWith(const std::string& path, bool more_may_follow) {
  same_bytes_as_ = path;
  more_may_follow_ = more_may_follow;
}

bool OutputFile::ResolveLinks(std::string* path, int* descriptor, int* error) {
  *path = target_;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    // "/dev/stdout" and its kin name a descriptor, whatever their link says.
    if ((*descriptor = DescriptorNamed(*path)) >= 0) return true;
    FileInfo info;
    if ((*error = file_system_.Inspect(*path, &info)) != 0) return false;
    if (info.kind != FileKind::kSymlink) return true;
    std::string link;
    if ((*error = file_system_.ReadLink(*path, &link)) != 0) return false;
    *path = (!link.empty() && link[0] == '/') ? link : DirectoryOf(*path) + link;
  }
  *error = ELOOP;
  return false;
}

bool OutputFile::OpenTemporaryOrTarget(int* error) {
  // An empty name names no file; a temporary made beside it would only fail
  // to be renamed at the end, after the whole report.
  if (target_.empty()) {
    *error = ENOENT;
    return false;
  }
  int descriptor = -1;
  if (!ResolveLinks(&final_path_, &descriptor, error)) return false;
  if (descriptor >= 0) {
    // Written through, as a device is: it has no name to replace. A check
    // leaves the descriptor alone.
    if (check_only_) return true;
    if ((*error = file_system_.OpenDescriptor(descriptor, &file_)) != 0) return false;
    open_ = true;
    return true;
  }
  FileInfo info;
  if ((*error = file_system_.Inspect(final_path_, &info)) != 0) return false;
  switch (info.kind) {
    case FileKind::kDirectory:
      *error = EISDIR;
      return false;
    case FileKind::kBlockDevice:
      // A device keeps its size: a shorter output would leave the old
      // records after it.
      *error = kErrorBlockDevice;
      return false;
    case FileKind::kOther:
      // A character device or a FIFO cannot be replaced by renaming: it is
      // written. A check does not open it: opening may wait for a reader of
      // the FIFO, or act on the device.
      if (check_only_) return true;
      if ((*error = file_system_.OpenForWriting(final_path_, &file_)) != 0) return false;
      open_ = true;
      return true;
    case FileKind::kSymlink:  // not reached: links were followed
    case FileKind::kMissing:
    case FileKind::kRegular:
      break;
  }
  if (info.kind == FileKind::kRegular) {
    // A file that cannot be opened for writing is refused, although
    // renaming over it might be allowed: a write-protected record file stays
    // protected. The probe neither empties nor changes it.
    FileHandle probe = -1;
    if ((*error = file_system_.OpenForWriting(final_path_, &probe)) != 0) return false;
    if ((*error = file_system_.Close(probe)) != 0) return false;
    for (const auto& [path, as_read] : sources_) {
      if (path == target_ || (as_read.device == info.device && as_read.inode == info.inode)) {
        replaced_source_ = as_read;
        untouched_ = untouched_ || (same_bytes_as_ == path && SameFileUnchanged(info, as_read));
      }
    }
    target_info_ = info;
    if (untouched_) return true;
  }
  return CreateTemporary(info, error);
}

bool OutputFile::CreateTemporary(const FileInfo& target, int* error) {
  if (check_only_) {
    *error = file_system_.MayCreateIn(DirectoryOf(final_path_));
    return *error == 0;
  }
  // The temporary is named after the target, cut short enough that a
  // target whose name is as long as the file system allows still gets one.
  const std::string prefix =
      DirectoryOf(final_path_) + "." + BaseOf(final_path_).substr(0, kMaxNameInTemporary) +
      ".quelmix-";
  const bool replacing = target.kind == FileKind::kRegular;
  // A file that replaces another starts readable by its creator alone: the
  // target's own owner and mode, which may be stricter than the umask's,
  // are in place before any record is written. A new file gets the umask's.
  if ((*error = file_system_.CreateTemporary(prefix, replacing ? 0600 : 0666, &file_,
                                             &temporary_)) != 0)
    return false;
  open_ = true;
  if (!replacing) return true;
  // Owner first: changing it may clear set-id bits that the mode restores.
  if ((*error = file_system_.SetOwner(file_, target.uid, target.gid)) != 0 ||
      (*error = file_system_.CopyAttributes(final_path_, file_)) != 0 ||
      (*error = file_system_.SetMode(file_, target.mode)) != 0)
    return false;
  return true;
}

void OutputFile::Append(const unsigned char* data, std::size_t size) {
  appended_ += size;
  if (check_only_ || (untouched_ && !more_may_follow_)) return;
  // Records that follow each other in the source's buffer go out as one
  // piece.
  if (!pending_.empty() && pending_.back().data + pending_.back().size == data)
    pending_.back().size += size;
  else
    pending_.push_back({data, size});
}

bool OutputFile::Flush(Failure* failure) {
  int error = 0;
  if (!WritePending(&error)) return Failed(Step::kWriteOutput, error, failure);
  return true;
}

bool OutputFile::WritePending(int* error) {
  if (untouched_) {
    // The target holds these bytes already; those that may follow them
    // stay pending where they lie.
    if (appended_ <= target_info_.size) return true;
    // Bytes beyond the target's own: it is replaced after all.
    untouched_ = false;
    if (!CreateTemporary(target_info_, error)) return false;
  }
  if (pending_.empty()) return true;
  *error = file_system_.Write(file_, pending_.data(), pending_.size());
  for (const Piece& piece : pending_) written_ += piece.size;
  pending_.clear();
  if (*error != 0) return false;
  if (!temporary_.empty() && written_ - written_back_ >= kWritebackStep) {
    file_system_.StartWriteback(file_, written_back_, written_ - written_back_);
    written_back_ = written_;
  }
  return true;
}

bool OutputFile::WriteSyncAndRename(int* error) {
  if (!WritePending(error)) return false;
  if (untouched_) return true;
  // A check ends where the real run would rename: the source it replaces
  // must still be as it was read.
  if (check_only_) return StillTheSourceRead(error);
  if (temporary_.empty()) {
    open_ = false;
    return (*error = file_system_.Close(file_)) == 0;
  }
  if ((*error = file_system_.Sync(file_)) != 0) return false;
  open_ = false;
  if ((*error = file_system_.Close(file_)) != 0) return false;
  if (!StillTheSourceRead(error)) return false;
  if ((*error = file_system_.Rename(temporary_, final_path_)) != 0) return false;
  temporary_.clear();
  const std::string directory = DirectoryOf(final_path_);
  return (*error = file_system_.SyncDirectory(directory.empty() ? "." : directory)) == 0;
}

// Whether the source the output replaces is still the file that was read,
// as it was read. A record another process added meanwhile would be lost by
// the rename.
bool OutputFile::StillTheSourceRead(int* error) {
  if (!replaced_source_) return true;
  FileInfo now;
  if ((*error = file_system_.Inspect(final_path_, &now)) != 0) return false;
  if (now.kind != FileKind::kRegular || !SameFileUnchanged(now, *replaced_source_)) {
    *error = kErrorSourceChanged;
    return false;
  }
  return true;
}

bool OutputFile::Commit(Failure* failure) {
  int error = 0;
  if (!WriteSyncAndRename(&error)) return Failed(Step::kWriteOutput, error, failure);
  return true;
}

void OutputFile::Discard() {
  if (open_) file_system_.Close(file_);
  open_ = false;
  if (!temporary_.empty()) file_system_.Remove(temporary_);
  temporary_.clear();
  pending_.clear();
}

bool OutputFile::Failed(Step step, int error, Failure* failure) {
  failure->step = step;
  failure->path = target_;
  failure->error = error;
  return false;
}

}  // namespace quelmix
