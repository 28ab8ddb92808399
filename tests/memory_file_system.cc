// SPDX-License-Identifier: MIT
#include "memory_file_system.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "failure.h"
#include "path.h"

namespace quelmix::testing {

// Keeps a small file system in memory that holds two states side by side: what the running program
// sees and what a disk would hold after a power cut. A path leads to a shared node, so open
// handles and hard links reach the same bytes whatever happens to a name. Writes and name changes
// alter the live state; syncing a file copies its bytes to the disk state, and syncing a folder
// copies its names. AfterPowerCut builds a new file system from the disk state plus a chosen
// subset of the pending name changes.
std::shared_ptr<MemoryFileSystem::Node> MemoryFileSystem::NewNode(FileKind kind, std::string bytes,
                                                                  unsigned mode) {
  return std::make_shared<Node>(Node{kind, std::move(bytes), mode, next_inode_++, 0, {}});
}

// The size is that of the live bytes, so it counts writes that are not yet synced. Fields not set
// here keep the defaults of FileInfo.
FileInfo MemoryFileSystem::InfoOf(const Node& node) {
  FileInfo info;
  info.kind = node.kind;
  info.mode = node.mode;
  info.inode = node.inode;
  info.size = node.bytes.size();
  info.modified_ns = node.modified;
  return info;
}

// Sets up a file as if it had long been on the disk: bytes and name count as synced, and no name
// change is recorded. A path already in use gets a new node with a new inode, while handles open
// on the old one keep it.
void MemoryFileSystem::Put(const std::string& path, std::string_view bytes) {
  auto node = NewNode(FileKind::kRegular, std::string(bytes), 0644);
  node->synced = node->bytes;
  nodes_[path] = synced_names_[path] = std::move(node);
}

// The target is stored as the link's bytes and later looked up as a whole path, so it is not taken
// relative to the link's folder. It need not exist.
void MemoryFileSystem::Link(const std::string& path, const std::string& target) {
  auto node = NewNode(FileKind::kSymlink, target, 0777);
  node->synced = node->bytes;
  nodes_[path] = synced_names_[path] = std::move(node);
}

// Entry k describes the change that bit k of `reached` selects in AfterPowerCut. An empty `from`
// marks a creation, an empty `to` a removal.
std::vector<std::string> MemoryFileSystem::UnsyncedNameChanges() const {
  std::vector<std::string> changes;
  for (const NameChange& change : unsynced_)
    changes.push_back(change.from.empty() ? "made " + change.to
                      : change.to.empty() ? "removed " + change.from
                                          : "renamed " + change.from + " to " + change.to);
  return changes;
}

// A change that reached the disk without one it depends on (a rename of a
// name whose creation did not) is left out: the disk cannot have made it.
MemoryFileSystem MemoryFileSystem::AfterPowerCut(std::uint64_t reached) const {
  std::map<std::string, std::shared_ptr<Node>> names = synced_names_;
  // Bit k decides change k, in the order they were made. With a temporary created (bit 0) and then
  // renamed over a.dat (bit 1), `reached` 3 gives the new a.dat; 2 leaves the old one, as the
  // rename finds no temporary. The bound of 64 keeps the shift defined; later changes count as not
  // reached.
  for (std::size_t k = 0; k < unsynced_.size() && k < 64; ++k) {
    if ((reached >> k & 1) == 0) continue;
    const NameChange& change = unsynced_[k];
    if (!change.from.empty()) {
      const auto found = names.find(change.from);
      // The name alone is not enough: if an earlier change was left out, it may still stand for
      // another file, which this change must not move or remove.
      if (found == names.end() || found->second != change.node) continue;
      names.erase(found);
    }
    if (!change.to.empty()) names[change.to] = change.node;
  }
  MemoryFileSystem after;
  // Two names of one node must share one copy too, or hard links would come apart in the new file
  // system.
  std::map<const Node*, std::shared_ptr<Node>> copies;  // of each file, one
  for (const auto& [path, node] : names) {
    std::shared_ptr<Node>& copy = copies[node.get()];
    if (!copy) {
      copy = std::make_shared<Node>(*node);
      // Unsynced bytes are lost here: a temporary renamed without a Sync comes back empty.
      copy->bytes = node->synced;
    }
    after.nodes_[path] = after.synced_names_[path] = copy;
  }
  // Continues the numbering, so that a file made after the cut cannot share an inode number with a
  // copied one.
  after.next_inode_ = next_inode_;
  after.refuse_hard_links_ = refuse_hard_links_;
  return after;
}

// A view, not a copy: a fuzzer compares whole files after every run.
std::optional<std::string_view> MemoryFileSystem::Get(const std::string& path) const {
  // The view points into the node's own string: a later write to the file, or the end of its node,
  // can leave it dangling. Links are not followed.
  const auto found = nodes_.find(path);
  if (found == nodes_.end() || found->second->kind != FileKind::kRegular) return std::nullopt;
  return found->second->bytes;
}

std::vector<std::string> MemoryFileSystem::Paths() const {
  std::vector<std::string> paths;
  for (const auto& [path, node] : nodes_) paths.push_back(path);
  return paths;
}

// The result points into `open_` and is null for a folder's handle, which is kept in `folders_`;
// hence EBADF from the calls that need a file.
MemoryFileSystem::OpenFile* MemoryFileSystem::Find(FileHandle file) {
  const auto found = open_.find(file);
  return found == open_.end() ? nullptr : &found->second;
}

// The handle shares ownership of the node, so it still works after its name is removed or
// replaced. Files and folders draw on one counter, which lets Close and Sync tell them apart by
// number alone.
FileHandle MemoryFileSystem::Add(std::shared_ptr<Node> node, bool writable, bool in_place) {
  const FileHandle handle = next_handle_++;
  open_[handle] = OpenFile{std::move(node), writable, in_place};
  return handle;
}

int MemoryFileSystem::Open(FileHandle folder, const std::string& path, FileHandle* file,
                           FileInfo* info) {
  return folder == kCurrentFolder ? OpenAsTyped(path, file, info)
                                  : OpenInFolder(folder, path, file, info);
}

int MemoryFileSystem::OpenAsTyped(const std::string& path, FileHandle* file, FileInfo* info) {
  std::string name = path;
  // Links are followed, as open(2) does.
  for (int hops = 0;; ++hops) {
    const auto found = nodes_.find(name);
    if (found == nodes_.end()) return ENOENT;
    if (found->second->kind != FileKind::kSymlink) break;
    // Forty links are followed; the forty-first, which a circle of links is bound to reach, ends
    // the search.
    if (hops == 40) return ELOOP;
    name = found->second->bytes;
  }
  const auto& node = nodes_.at(name);
  *info = InfoOf(*node);
  *file = Add(node, false);
  return 0;
}

int MemoryFileSystem::MeasureSize(FileHandle file, std::uint64_t* size) {
  const OpenFile* open = Find(file);
  if (!open) return EBADF;
  *size = open->node->bytes.size();
  return 0;
}

int MemoryFileSystem::ReadAt(FileHandle file, std::uint64_t offset, unsigned char* buffer,
                             std::size_t size, std::size_t* got) {
  *got = 0;
  const OpenFile* open = Find(file);
  if (!open || offset == kWhereItIs) return EBADF;  // no streams here
  const std::string& bytes = open->node->bytes;
  // Reading at or past the end succeeds with `*got` 0. It also keeps the subtraction below from
  // wrapping: of 10 bytes, offset 7 leaves 3, so a request for 8 gets 3.
  if (offset >= bytes.size()) return 0;
  const std::size_t left = bytes.size() - static_cast<std::size_t>(offset);
  *got = size < left ? size : left;
  if (*got > 0) std::memcpy(buffer, bytes.data() + offset, *got);
  return 0;
}

int MemoryFileSystem::Close(FileHandle file) {
  if (folders_.erase(file) > 0) return 0;
  return open_.erase(file) ? 0 : EBADF;
}

// A folder is its path here, as every file is.
int MemoryFileSystem::OpenFolder(const std::string& directory, FileHandle* folder) {
  *folder = next_handle_++;
  // Whether the folder exists is not checked. The path must end in its separator, because In puts
  // the name straight after it.
  folders_[*folder] = directory;
  return 0;
}

// "/w/" and "a.dat" give "/w/a.dat". A handle that is no open folder leaves the name as it is.
std::string MemoryFileSystem::In(FileHandle folder, const std::string& name) const {
  const auto found = folders_.find(folder);
  return (found == folders_.end() ? std::string() : found->second) + name;
}


int MemoryFileSystem::OpenInFolder(FileHandle folder, const std::string& name, FileHandle* file,
                             FileInfo* info) {
  const auto found = nodes_.find(In(folder, name));
  if (found == nodes_.end()) return ENOENT;
  // A link is refused here rather than followed, unlike in OpenAsTyped.
  if (found->second->kind != FileKind::kRegular) return EINVAL;
  *info = InfoOf(*found->second);
  *file = Add(found->second, false);
  return 0;
}

Block MemoryFileSystem::Allocate(std::size_t bytes) {
  return Block(new (std::nothrow) unsigned char[bytes]);
}

int MemoryFileSystem::Describe(FileHandle folder, const std::string& path, Links links,
                               FileInfo* info) {
  std::string at = folder == kCurrentFolder ? path : In(folder, path);
  for (int hops = 0; hops < 40; ++hops) {
    const auto found = nodes_.find(at);
    // A missing name, or a link that leads to one, is an answer and not an error: the caller must
    // look at `info`, as MayWrite does.
    if (found == nodes_.end()) {
      *info = FileInfo{};
      return 0;
    }
    if (links == Links::kNotFollowed || found->second->kind != FileKind::kSymlink) {
      *info = InfoOf(*found->second);
      return 0;
    }
    at = found->second->bytes;
  }
  return ELOOP;
}

int MemoryFileSystem::ReadLink(const std::string& path, std::string* target) {
  const auto found = nodes_.find(path);
  if (found == nodes_.end()) return ENOENT;
  if (found->second->kind != FileKind::kSymlink) return EINVAL;
  *target = found->second->bytes;
  return 0;
}

int MemoryFileSystem::CreateTemporary(FileHandle folder, const std::string& name, unsigned mode,
                                      FileHandle* file) {
  const std::string path = In(folder, name);
  if (nodes_.count(path)) return EEXIST;
  // The mask can only take bits away: 0666 becomes 0644, 0600 stays. The node's `synced` bytes
  // start empty and stay so until a Sync.
  auto node = NewNode(FileKind::kRegular, "", mode & 0644);
  nodes_[path] = node;
  *file = Add(node, true);
  NamesChanged("", path, node);
  return 0;
}

// Without folders, a file may be created anywhere.

// Only files are held here: there is no stream to read.
int MemoryFileSystem::OpenStream(const std::string&, FileHandle*) { return ENOTSUP; }
// Its links are plain paths: none stands for a descriptor. The standard
// streams are described as a shell's redirection left them.
int MemoryFileSystem::InspectDescriptor(int number, DescriptorInfo* info) {
  const auto stream = streams_.find(number);
  if (stream == streams_.end()) return EBADF;
  *info = DescriptorInfo{};
  info->writable = true;
  return Inspect(stream->second, Links::kFollowed, &info->file);
}
void MemoryFileSystem::DescribeProcess(Process* process) { *process = Process{}; }

int MemoryFileSystem::MayWrite(const std::string& path, Writing how) {
  if (how == Writing::kCreateIn) return 0;
  FileInfo info;
  if (int error = Inspect(path, Links::kFollowed, &info)) return error;
  return info.kind == FileKind::kMissing ? ENOENT : 0;
}

int MemoryFileSystem::OpenForWriting(const std::string& path, FileHandle* file) {
  const auto found = nodes_.find(path);
  if (found == nodes_.end()) return ENOENT;
  *file = Add(found->second, true, true);
  return 0;
}

// Every owner may be kept here: the mode is the old file's.
int MemoryFileSystem::KeepOwnerAndMode(FileHandle from, const FileInfo& of, FileHandle file) {
  // `from` only has to be open; the mode comes from `of`.
  OpenFile* open = Find(file);
  if (!Find(from) || !open) return EBADF;
  open->node->mode = KeptMode(of.mode, true, true);
  return 0;
}

int MemoryFileSystem::Write(FileHandle file, const Piece* pieces, std::size_t count) {
  OpenFile* open = Find(file);
  if (!open) return EBADF;
  if (!open->writable) return EBADF;
  // No position is kept: every write goes to the end of the file.
  for (std::size_t k = 0; k < count; ++k)
    open->node->bytes.append(reinterpret_cast<const char*>(pieces[k].data), pieces[k].size);
  // A count of writes rather than a clock, so two writes in quick succession still give different
  // times.
  ++open->node->modified;
  // Written in place, as a device is, it is on the disk at once; else only
  // once synced, and a power cut after the write leaves what it left before.
  if (!open->in_place) return 0;
  open->node->synced = open->node->bytes;
  Changed();
  return 0;
}

int MemoryFileSystem::CopyRange(FileHandle from, std::uint64_t offset, std::uint64_t size,
                                FileHandle to) {
  const OpenFile* source = Find(from);
  OpenFile* open = Find(to);
  if (!source || !open || !open->writable) return EBADF;
  const std::string& bytes = source->node->bytes;
  // Compared by subtraction, since `offset + size` could wrap. Of 10 bytes, offset 7 and size 4
  // fail because 4 > 3, and nothing is appended.
  if (offset > bytes.size() || size > bytes.size() - offset) return kErrorShortRead;
  open->node->bytes.append(bytes, static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
  ++open->node->modified;
  return 0;
}

// Makes nothing durable: the bytes still need a Sync to outlast a power cut.
void MemoryFileSystem::StartWriteback(FileHandle, std::uint64_t, std::uint64_t) {}

// For a file this saves the bytes but not the name: a new file also needs its folder synced to be
// found after a power cut.
int MemoryFileSystem::Sync(FileHandle file) {
  if (folders_.count(file) > 0) return SyncFolder(file);
  OpenFile* open = Find(file);
  if (!open) return EBADF;
  open->node->synced = open->node->bytes;
  Changed();
  return 0;
}

int MemoryFileSystem::Rename(FileHandle folder, const std::string& from_name,
                             const std::string& to_name, RenameHow how) {
  const std::string from = In(folder, from_name);
  const std::string to = In(folder, to_name);
  const auto found = nodes_.find(from);
  if (found == nodes_.end()) return ENOENT;
  const auto there = nodes_.find(to);
  if (how == RenameHow::kNoReplace && there != nodes_.end()) return EEXIST;
  if (how == RenameHow::kReplace && there != nodes_.end() &&
      there->second->kind == FileKind::kDirectory && found->second->kind != FileKind::kDirectory)
    return EISDIR;
  auto node = found->second;
  // Erased before the new name is set, so renaming a file to itself does not lose it. `node` keeps
  // the file alive in between.
  nodes_.erase(found);
  nodes_[to] = node;
  // Recorded as one change, so a power cut shows the file under its old name or its new one, never
  // under both.
  NamesChanged(from, to, std::move(node));
  return 0;
}

// Runs in memory share no file with another run.
int MemoryFileSystem::LockExclusive(const std::string&, const std::function<void()>&, FileHandle*,
                                    FileInfo*) {
  return ENOSYS;
}

// The folder's names, and so its renames, links, creations and removals,
// are on the disk from here on; those of other folders are not.
int MemoryFileSystem::SyncFolder(FileHandle folder) {
  const auto found = folders_.find(folder);
  if (found == folders_.end()) return EBADF;
  const std::string& directory = found->second;
  // The old names go first; otherwise a removed or renamed file would return under its former name
  // after a power cut.
  std::erase_if(synced_names_,
                [&](const auto& entry) { return DirectoryOf(entry.first) == directory; });
  for (const auto& [path, node] : nodes_)
    if (DirectoryOf(path) == directory) synced_names_[path] = node;
  std::erase_if(unsynced_, [&](const NameChange& change) {
    return DirectoryOf(change.from.empty() ? change.to : change.from) == directory;
  });
  Changed();
  return 0;
}

int MemoryFileSystem::Remove(FileHandle folder, const std::string& name) {
  const auto found = nodes_.find(In(folder, name));
  if (found == nodes_.end()) return ENOENT;
  // A copy, not a reference: the erase below destroys the map's own pointer, and the recorded
  // change needs the node for AfterPowerCut to compare.
  const std::shared_ptr<Node> node = found->second;
  nodes_.erase(found);
  NamesChanged(In(folder, name), "", node);
  return 0;
}

int MemoryFileSystem::List(FileHandle folder, const std::string& directory,
                           std::vector<std::string>* names) {
  if (folder != kCurrentFolder) {
    const auto found = folders_.find(folder);
    if (found == folders_.end()) return EBADF;
    return List(kCurrentFolder, found->second, names);
  }
  names->clear();
  // Only direct entries match, not those of folders further down. A directory without files gives
  // an empty list and no error.
  for (const auto& [path, node] : nodes_)
    if (DirectoryOf(path) == directory) names->push_back(BaseOf(path));
  return 0;
}

// Runs in memory share no file with another run, and none dies.
int MemoryFileSystem::TryLock(FileHandle) { return ENOSYS; }

// The link is made from the open file itself, whatever its name holds now.
int MemoryFileSystem::LinkAs(FileHandle file, FileHandle folder, const std::string&,
                             const std::string& name) {
  const OpenFile* open = Find(file);
  if (open == nullptr) return EBADF;
  if (refuse_hard_links_) return EPERM;
  const std::string path = In(folder, name);
  if (nodes_.count(path) != 0) return EEXIST;
  // Both names now share one node, so inode, mode and later writes are common to them.
  nodes_[path] = open->node;
  NamesChanged("", path, open->node);
  return 0;
}

}  // namespace quelmix::testing
