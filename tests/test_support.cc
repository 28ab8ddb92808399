// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>

#include <gtest/gtest.h>

namespace quelmix::testing {

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

WorkingDirectory::WorkingDirectory(const std::string& path)
    : previous_(std::filesystem::current_path().string()) {
  std::filesystem::current_path(path);
}

WorkingDirectory::~WorkingDirectory() { std::filesystem::current_path(previous_); }

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  ASSERT_TRUE(out) << "cannot write " << path;
}

std::string Printf(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return line;
}

std::string Count(const char* file, unsigned count) {
  return Printf("%-10.10s consists of %d quelms\n", file, count);
}

std::string Line(const char* file, const char* name, const char* verdict) {
  return Printf("%-10.10s : %-15.15s -> %s\n", file, name, verdict);
}

std::string Summary(const char* source1, unsigned first_count, const char* source2,
                    unsigned second_count, const char* destination, unsigned written) {
  return Printf("Merged %s [%d slots] with %s [%d slots]\n", source1, first_count, source2,
                second_count) +
         Printf("=> %s [%d quelms]\n", destination, written);
}

std::string Difference(const std::optional<std::string>& actual, const std::string& expected) {
  if (!actual) return "the file is missing";
  if (*actual == expected) return "";
  std::size_t at = 0;
  while (at < actual->size() && at < expected.size() && (*actual)[at] == expected[at]) ++at;
  return "holds " + std::to_string(actual->size()) + " bytes, expected " +
         std::to_string(expected.size()) + "; first difference at byte " + std::to_string(at);
}

std::string ToolPath() {
  // Another build of the tool may be put under test, for instance an older
  // one, to see which tests its faults fail.
  if (const char* other = std::getenv("QUELMIX_TEST_TOOL"); other && *other) return other;
  return QUELMIX_TOOL_PATH;
}

std::vector<std::string> ProgramWords(const std::string& program) {
  // A cross build's programs run only through the emulator, and a process
  // under user-mode emulation cannot start another target program unless the
  // host knows how to run it, so the tests start the emulator explicitly.
  std::vector<std::string> words;
  std::istringstream launcher(QUELMIX_TOOL_EMULATOR);
  for (std::string word; launcher >> word;) words.push_back(word);
  words.push_back(program);
  return words;
}

bool ToolIsEmulated() { return ProgramWords("tool").size() > 1; }

std::string ConsoleText(std::string_view text) {
#ifdef _WIN32
  std::string lines;
  for (char c : text) {
    if (c == '\n') lines.push_back('\r');
    lines.push_back(c);
  }
  return lines;
#else
  return std::string(text);
#endif
}

int FaultyFileSystem::Inject(const char* operation) {
  ++calls_;
  log_.push_back(operation);
  if (calls_ == throw_at_ && std::strcmp(operation, "Close") != 0 &&
      std::strcmp(operation, "Remove") != 0)
    throw std::bad_alloc();
  if (fail_at_ == 0) return 0;
  if (calls_ == fail_at_ || (persistent_ && calls_ > fail_at_)) return error_;
  return 0;
}

int FaultyFileSystem::OpenForReading(const std::string& path, FileHandle* file,
                                     FileInfo* info) {
  if (int error = Inject("OpenForReading")) return error;
  const int error = RealFileSystem().OpenForReading(path, file, info);
  if (error == 0) ++open_handles_, paths_[*file] = path, reading_.insert(*file);
  return error;
}

int FaultyFileSystem::MeasureSize(FileHandle file, std::uint64_t* size) {
  if (int error = Inject("MeasureSize")) return error;
  return RealFileSystem().MeasureSize(file, size);
}

int FaultyFileSystem::ReadAt(FileHandle file, std::uint64_t offset, unsigned char* buffer,
                             std::size_t size, std::size_t* got) {
  if (++reads_ == before_read_at_) before_read_();
  if (int error = Inject("ReadAt")) {
    *got = 0;
    return error;
  }
  const std::size_t asked = calls_ == short_read_at_ ? size / 2 : size;
  return RealFileSystem().ReadAt(file, offset, buffer, asked, got);
}

int FaultyFileSystem::Close(FileHandle file) {
  --open_handles_;
  closed_.push_back(paths_[file]);
  closed_for_reading_.push_back(reading_.erase(file) > 0);
  paths_.erase(file);
  // The handle is released whatever the outcome, as close(2) does.
  const int error = RealFileSystem().Close(file);
  if (int injected = Inject("Close")) return injected;
  return error;
}

Block FaultyFileSystem::Allocate(std::size_t bytes) {
  if (Inject("Allocate")) return nullptr;
  return RealFileSystem().Allocate(bytes);
}

int FaultyFileSystem::Inspect(const std::string& path, FileInfo* info) {
  if (int error = Inject("Inspect")) return error;
  return RealFileSystem().Inspect(path, info);
}

int FaultyFileSystem::ReadLink(const std::string& path, std::string* target) {
  if (int error = Inject("ReadLink")) return error;
  return RealFileSystem().ReadLink(path, target);
}

int FaultyFileSystem::OpenStream(const std::string& path, FileHandle* file) {
  if (int error = Inject("OpenStream")) return error;
  const int error = RealFileSystem().OpenStream(path, file);
  if (error == 0) ++open_handles_, paths_[*file] = path;
  return error;
}

int FaultyFileSystem::ReadNext(FileHandle file, unsigned char* buffer, std::size_t size,
                               std::size_t* got) {
  if (int error = Inject("ReadNext")) return error;
  return RealFileSystem().ReadNext(file, buffer, size, got);
}

int FaultyFileSystem::InspectFollowing(const std::string& path, FileInfo* info) {
  if (int error = Inject("InspectFollowing")) return error;
  return RealFileSystem().InspectFollowing(path, info);
}

int FaultyFileSystem::OwnDescriptorLink(const std::string& path, int* number) {
  if (int error = Inject("OwnDescriptorLink")) return error;
  return RealFileSystem().OwnDescriptorLink(path, number);
}

// Asked of the consoles in every run, where a failure only means that the
// console is no file of the run: not a fault point.
int FaultyFileSystem::InspectDescriptor(int number, DescriptorInfo* info) {
  return RealFileSystem().InspectDescriptor(number, info);
}

void FaultyFileSystem::ReadHostRules(HostRules* rules) { RealFileSystem().ReadHostRules(rules); }

int FaultyFileSystem::MayWrite(const std::string& path) {
  if (int error = Inject("MayWrite")) return error;
  return RealFileSystem().MayWrite(path);
}

int FaultyFileSystem::CutAtOffset(FileHandle file) {
  if (int error = Inject("CutAtOffset")) return error;
  return RealFileSystem().CutAtOffset(file);
}

// The in-process tests change files from within the process itself, which
// a lease would hold up: their changes are told by the files' contents,
// sizes and times. Leases are tested with the tool as a process of its own.
bool FaultyFileSystem::WatchForWriters(FileHandle) { return false; }
bool FaultyFileSystem::OpenedForWriting(FileHandle) { return false; }
int FaultyFileSystem::OpenWatched(const std::string&, FileHandle*, FileInfo*) {
  return EOPNOTSUPP;
}

int FaultyFileSystem::CreateTemporary(const std::string& prefix, unsigned mode,
                                      FileHandle* file, std::string* path) {
  if (int error = Inject("CreateTemporary")) return error;
  const int error = RealFileSystem().CreateTemporary(prefix, mode, file, path);
  if (error == 0) ++open_handles_, paths_[*file] = *path;
  return error;
}

int FaultyFileSystem::OpenForWriting(const std::string& path, FileHandle* file) {
  if (int error = Inject("OpenForWriting")) return error;
  const int error = RealFileSystem().OpenForWriting(path, file);
  if (error == 0) ++open_handles_, paths_[*file] = path;
  return error;
}

int FaultyFileSystem::OpenDescriptor(int number, FileHandle* file) {
  if (int error = Inject("OpenDescriptor")) return error;
  const int error = RealFileSystem().OpenDescriptor(number, file);
  if (error == 0) ++open_handles_, paths_[*file] = "descriptor " + std::to_string(number);
  return error;
}

int FaultyFileSystem::CopyAttributes(const std::string& path, FileHandle file) {
  if (int error = Inject("CopyAttributes")) return error;
  return RealFileSystem().CopyAttributes(path, file);
}

int FaultyFileSystem::Write(FileHandle file, const Piece* pieces, std::size_t count) {
  if (int error = Inject("Write")) {
    // A failing write may still have stored part of the data.
    if (count > 0) {
      const Piece half = {pieces[0].data, pieces[0].size / 2};
      RealFileSystem().Write(file, &half, 1);
    }
    return error;
  }
  return RealFileSystem().Write(file, pieces, count);
}

void FaultyFileSystem::StartWriteback(FileHandle file, std::uint64_t offset,
                                      std::uint64_t size) {
  // A hint cannot fail: an injected fault here changes nothing.
  Inject("StartWriteback");
  RealFileSystem().StartWriteback(file, offset, size);
}

int FaultyFileSystem::Sync(FileHandle file) {
  if (int error = Inject("Sync")) return error;
  return RealFileSystem().Sync(file);
}

int FaultyFileSystem::SetMode(FileHandle file, unsigned mode) {
  if (int error = Inject("SetMode")) return error;
  return RealFileSystem().SetMode(file, mode);
}

int FaultyFileSystem::SetOwner(FileHandle file, std::uint64_t uid, std::uint64_t gid,
                               bool* owner_kept, bool* group_kept) {
  if (int error = Inject("SetOwner")) return error;
  return RealFileSystem().SetOwner(file, uid, gid, owner_kept, group_kept);
}

int FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
  if (int error = Inject("Rename")) return error;
  return RealFileSystem().Rename(from, to);
}

int FaultyFileSystem::ListFolder(const std::string& directory, std::vector<std::string>* names) {
  if (int error = Inject("ListFolder")) return error;
  return RealFileSystem().ListFolder(directory, names);
}

int FaultyFileSystem::LinkAs(const std::string& path, const std::string& name, bool replace) {
  if (int error = Inject("LinkAs")) return error;
  return RealFileSystem().LinkAs(path, name, replace);
}

int FaultyFileSystem::MayCreateIn(const std::string& directory) {
  if (int error = Inject("MayCreateIn")) return error;
  return RealFileSystem().MayCreateIn(directory);
}

int FaultyFileSystem::SyncDirectory(const std::string& directory) {
  if (int error = Inject("SyncDirectory")) return error;
  return RealFileSystem().SyncDirectory(directory);
}

int FaultyFileSystem::Remove(const std::string& path) {
  // Removal is how every failure cleans up; it is logged, and fails only
  // when asked by name.
  log_.push_back("Remove");
  if (removal_error_ != 0) return removal_error_;
  return RealFileSystem().Remove(path);
}

}  // namespace quelmix::testing
