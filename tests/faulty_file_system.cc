// SPDX-License-Identifier: MIT
#include "faulty_file_system.h"

#include "path.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace quelmix::testing {

// Wraps the host's file system so that a test can make a chosen call fail, throw, read short or
// run an action first. A faultable wrapper first builds a log entry, from a path or through On
// from a handle, and hands it to Inject, which logs it, checks the armed faults and returns an
// error or 0; on 0 the wrapper goes on to RealFileSystem(). Close does its real work before
// Inject, and Remove uses Log alone. Successful opens go through Opened, so that later calls on
// the handle can be matched by path until Close forgets it.
bool FaultyFileSystem::Armed::Hits(const char* operation, const std::string& path) {
  if (!call) return false;
  if (!call->operation.empty() && call->operation != operation) return false;
  if (!call->path.empty() && call->path != path) return false;
  // The count runs on past the chosen call, so a fault fires once: with occurrence 2, the matching
  // calls give false, true, false. The filters above return early, so calls that do not match
  // leave the count alone.
  return ++seen == call->occurrence;
}

// Keeps two counts, one over all numbered calls and one over those that match. For a log of
// OpenForReading, Remove, ReadAt, ReadAt, the second ReadAt has number 3, since the Remove is
// skipped. The skip must mirror Remove, which never reaches Inject; otherwise NthCall would hit a
// different call than the one found here.
int NumberOf(const std::vector<LoggedCall>& log, const Call& call) {
  int number = 0;
  int seen = 0;
  for (const LoggedCall& logged : log) {
    // Removals are logged but not numbered: no fault but RefuseRemovals
    // fails them.
    if (logged.operation == "Remove") continue;
    ++number;
    if (!call.operation.empty() && call.operation != logged.operation) continue;
    if (!call.path.empty() && call.path != logged.path) continue;
    if (++seen == call.occurrence) return number;
  }
  return 0;
}

// Removals and calls that were made to fail count too, since both are logged.
int FaultyFileSystem::count(const std::string& operation) const {
  return static_cast<int>(std::count(log_.begin(), log_.end(), operation));
}

// A handle that is not on record gives an empty path, which matches only faults that name no path.
std::string FaultyFileSystem::PathOf(FileHandle file) const {
  const auto found = paths_.find(file);
  return found == paths_.end() ? std::string() : found->second;
}

void FaultyFileSystem::Opened(FileHandle file, const std::string& path, bool reading) {
  ++open_handles_;
  paths_[file] = path;
  if (reading) reading_.insert(file);
}

LoggedCall FaultyFileSystem::On(const char* operation, FileHandle file) const {
  return {operation, PathOf(file), "", reading_.count(file) > 0};
}

// The first read into a block names its log entry and drops the block from the list, so later
// reads cannot rename it. The buffer may point inside the block: one of 100 bytes starting at 1000
// covers 1000 to 1099, not 1100.
void FaultyFileSystem::ReadInto(const unsigned char* buffer, const std::string& path) {
  for (auto it = unnamed_.begin(); it != unnamed_.end(); ++it) {
    if (buffer < it->start || buffer >= it->start + it->size) continue;
    logged_[it->entry].path = path;
    unnamed_.erase(it);
    return;
  }
}

void FaultyFileSystem::Log(LoggedCall call) {
  // The action runs before the entry is added, so any calls it makes on this object come earlier
  // in the log.
  if (before_.Hits(call.operation.c_str(), call.path)) before_action_();
  // The operation is copied before the entry is moved from on the next line; the two logs stay in
  // step, index for index.
  log_.push_back(call.operation);
  logged_.push_back(std::move(call));
}

int FaultyFileSystem::Inject(LoggedCall call) {
  ++calls_;
  // Copies are needed because the entry is moved into the log before the faults are matched.
  const std::string operation = call.operation;
  const std::string path = call.path;
  Log(std::move(call));
  // Hits comes first so that Close still advances the count even though it never throws. When the
  // chosen occurrence is a Close, the fault is used up without effect.
  if (throw_.Hits(operation.c_str(), path) && operation != "Close" && operation != "Remove")
    throw std::bad_alloc();
  // Set anew on each call, so a short read cannot carry over to the next one.
  short_read_now_ = short_read_.Hits(operation.c_str(), path);
  if (failing_) return error_;
  if (!fail_.Hits(operation.c_str(), path)) return 0;
  // A transient fault leaves this false, and calls after it pass again.
  failing_ = persistent_;
  return error_;
}


int FaultyFileSystem::MeasureSize(FileHandle file, std::uint64_t* size) {
  if (int error = Inject(On("MeasureSize", file))) return error;
  return RealFileSystem().MeasureSize(file, size);
}

int FaultyFileSystem::ReadAt(FileHandle file, std::uint64_t offset, unsigned char* buffer,
                             std::size_t size, std::size_t* got) {
  // A stream's read is logged as such.
  LoggedCall call = On(offset == kWhereItIs ? "ReadNext" : "ReadAt", file);
  call.offset = offset;
  ReadInto(buffer, call.path);
  if (int error = Inject(std::move(call))) {
    *got = 0;
    return error;
  }
  const std::size_t asked = short_read_now_ ? size / 2 : size;
  return RealFileSystem().ReadAt(file, offset, buffer, asked, got);
}

int FaultyFileSystem::Close(FileHandle file) {
  --open_handles_;
  // Taken before the erasures below, which would leave the entry without its path.
  const LoggedCall call = On("Close", file);
  reading_.erase(file);
  paths_.erase(file);
  // The handle is released whatever the outcome, as close(2) does.
  const int error = RealFileSystem().Close(file);
  // An injected error hides the real result.
  if (int injected = Inject(call)) return injected;
  return error;
}

// The entry has no path when the faults are matched, so a fault that names both Allocate and a
// path cannot hit. NumberOf finds such a block once ReadInto has named it. A failure shows only as
// a null block; the error code is dropped.
Block FaultyFileSystem::Allocate(std::size_t bytes) {
  if (Inject("Allocate")) return nullptr;
  Block block = RealFileSystem().Allocate(bytes);
  if (block) {
    // A block that starts where a freed one did takes its place.
    std::erase_if(unnamed_, [&](const Allocation& a) { return a.start == block.get(); });
    // The entry Inject has just added is the last one. An index is kept because the log's entries
    // may move as it grows.
    unnamed_.push_back({block.get(), bytes, logged_.size() - 1});
  }
  return block;
}

int FaultyFileSystem::Describe(FileHandle folder, const std::string& path, Links links,
                               FileInfo* info) {
  if (int error = Inject("Inspect", folder == kCurrentFolder ? path : In(folder, path)))
    return error;
  return RealFileSystem().Describe(folder, path, links, info);
}

int FaultyFileSystem::ReadLink(const std::string& path, std::string* target) {
  if (int error = Inject("ReadLink", path)) return error;
  return RealFileSystem().ReadLink(path, target);
}

int FaultyFileSystem::OpenStream(const std::string& path, FileHandle* file) {
  if (int error = Inject("OpenStream", path)) return error;
  const int error = RealFileSystem().OpenStream(path, file);
  if (error == 0) Opened(*file, path, false);
  return error;
}

// Asked of the consoles in every run, where a failure only means that the
// console is no file of the run: not a fault point.
int FaultyFileSystem::InspectDescriptor(int number, DescriptorInfo* info) {
  return RealFileSystem().InspectDescriptor(number, info);
}

void FaultyFileSystem::DescribeProcess(Process* process) {
  RealFileSystem().DescribeProcess(process);
}

// Logged by what it asks: a write, or a creation in the folder.
int FaultyFileSystem::MayWrite(const std::string& path, Writing how) {
  if (int error = Inject(how == Writing::kCreateIn ? "MayCreateIn" : "MayWrite", path))
    return error;
  return RealFileSystem().MayWrite(path, how);
}

// A folder's handle stands for its directory part in the log: every call
// relative to it is logged with the path it reaches.
std::string FaultyFileSystem::In(FileHandle folder, const std::string& name) const {
  const auto found = folders_.find(folder);
  return (found == folders_.end() ? std::string() : found->second) + name;
}

int FaultyFileSystem::OpenFolder(const std::string& directory, FileHandle* folder) {
  const std::string path = FolderToOpen(directory);
  if (int error = Inject("OpenFolder", path)) return error;
  const int error = RealFileSystem().OpenFolder(directory, folder);
  if (error != 0) return error;
  Opened(*folder, path, true);
  folders_[*folder] = directory;
  return 0;
}

// Logged by what it opens: a path as typed, or a file of an opened folder.
int FaultyFileSystem::Open(FileHandle folder, const std::string& path, FileHandle* file,
                           FileInfo* info) {
  const bool typed = folder == kCurrentFolder;
  const std::string reached = typed ? path : In(folder, path);
  if (int error = Inject(typed ? "OpenForReading" : "OpenIn", reached)) return error;
  const int error = RealFileSystem().Open(folder, path, file, info);
  if (error == 0) Opened(*file, reached, true);
  return error;
}

int FaultyFileSystem::CreateTemporary(FileHandle folder, const std::string& name, unsigned mode,
                                      FileHandle* file) {
  const std::string path = In(folder, name);
  if (int error = Inject("CreateTemporary", path)) return error;
  const int error = RealFileSystem().CreateTemporary(folder, name, mode, file);
  if (error == 0) Opened(*file, path, false);
  return error;
}

int FaultyFileSystem::OpenForWriting(const std::string& path, FileHandle* file) {
  if (int error = Inject("OpenForWriting", path)) return error;
  const int error = RealFileSystem().OpenForWriting(path, file);
  if (error == 0) Opened(*file, path, false);
  return error;
}

int FaultyFileSystem::KeepOwnerAndMode(FileHandle from, const FileInfo& of, FileHandle file) {
  if (int error = Inject(On("KeepOwnerAndMode", file))) return error;
  return RealFileSystem().KeepOwnerAndMode(from, of, file);
}

int FaultyFileSystem::Write(FileHandle file, const Piece* pieces, std::size_t count) {
  if (int error = Inject(On("Write", file))) {
    // A failing write may still have stored part of the data.
    if (count > 0) {
      // Only the first piece is halved, so 10 bytes store 5 and later pieces store nothing. This
      // write goes straight to the host, unlogged, and its result is ignored.
      const Piece half = {pieces[0].data, pieces[0].size / 2};
      RealFileSystem().Write(file, &half, 1);
    }
    return error;
  }
  return RealFileSystem().Write(file, pieces, count);
}

// Logged on the file it writes, like a write; where it reads from is the
// call's offset.
int FaultyFileSystem::CopyRange(FileHandle from, std::uint64_t offset, std::uint64_t size,
                                FileHandle to) {
  LoggedCall call = On("CopyRange", to);
  call.offset = offset;
  if (int error = Inject(std::move(call))) return error;
  return RealFileSystem().CopyRange(from, offset, size, to);
}

void FaultyFileSystem::StartWriteback(FileHandle file, std::uint64_t offset, std::uint64_t size) {
  // A hint cannot fail: an injected fault here changes nothing.
  Inject(On("StartWriteback", file));
  RealFileSystem().StartWriteback(file, offset, size);
}

// A folder's sync is logged as such, by the folder's path.
int FaultyFileSystem::Sync(FileHandle file) {
  if (folders_.count(file) > 0) {
    if (int error = Inject("SyncDirectory", FolderToOpen(In(file, "")))) return error;
    return RealFileSystem().Sync(file);
  }
  if (int error = Inject(On("Sync", file))) return error;
  return RealFileSystem().Sync(file);
}

int FaultyFileSystem::Rename(FileHandle folder, const std::string& from, const std::string& to,
                             RenameHow how) {
  if (int error = Inject({"Rename", In(folder, from), In(folder, to)})) return error;
  const std::size_t entry = logged_.size() - 1;
  const int error = RealFileSystem().Rename(folder, from, to, how);
  logged_[entry].result = error;
  return error;
}

int FaultyFileSystem::LockExclusive(const std::string& path, const std::function<void()>& waiting,
                                    FileHandle* file, FileInfo* info) {
  if (int error = Inject("LockExclusive", path)) return error;
  const int error = RealFileSystem().LockExclusive(path, waiting, file, info);
  // Recorded only once the lock is held, and as a handle for reading.
  if (error == 0) Opened(*file, path, true);
  return error;
}

// Logged by what it lists: a folder as typed, or one opened.
int FaultyFileSystem::List(FileHandle folder, const std::string& directory,
                           std::vector<std::string>* names) {
  if (folder == kCurrentFolder) {
    if (int error = Inject("ListFolder", directory)) return error;
  } else if (int error = Inject("ListFolderIn", FolderToOpen(In(folder, "")))) {
    return error;
  }
  return RealFileSystem().List(folder, directory, names);
}

int FaultyFileSystem::TryLock(FileHandle file) {
  if (int error = Inject(On("TryLock", file))) return error;
  return RealFileSystem().TryLock(file);
}

int FaultyFileSystem::LinkAs(FileHandle file, FileHandle folder, const std::string& file_name,
                             const std::string& name) {
  if (int error = Inject({"LinkAs", In(folder, file_name), In(folder, name)})) return error;
  return RealFileSystem().LinkAs(file, folder, file_name, name);
}

int FaultyFileSystem::Remove(FileHandle folder, const std::string& name) {
  // Removal is how every failure cleans up; it is logged, and fails only
  // when asked by name.
  Log({"Remove", In(folder, name), ""});
  if (removal_error_ != 0) return removal_error_;
  return RealFileSystem().Remove(folder, name);
}

}  // namespace quelmix::testing
