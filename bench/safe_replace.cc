// SPDX-License-Identifier: MIT
// The floor of a safe replacement, for the benchmark of `quelmix --clean`
// over many files: for each file named, the calls that replacing it so that
// a power cut leaves either its old or its new bytes cannot do without, and
// no other. It writes back the bytes it read (the benchmark's files keep
// within one block of the file system whether a record is erased or not).
//
//   safe_replace FILE...
//
// Per file: open its folder; open, fstat and read the file; close it;
// create a temporary beside it with the file's permission bits; write;
// fsync; close; rename over the file; fsync the folder; close it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

bool Fail(const std::string& what) {
  std::perror(what.c_str());
  return false;
}

bool ReadAll(int file, std::vector<char>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = read(file, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAll(int file, const std::vector<char>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(file, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// Replaces the file `path` with the bytes it holds, through a temporary in
// its folder.
bool Replace(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder_path = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string temporary = "." + name + ".safe-replace";

  const int folder = open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return Fail(folder_path);
  bool ok = false;
  std::vector<char> bytes;
  struct stat status {};
  const int source = openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) {
    Fail(path);
  } else if (fstat(source, &status) != 0) {
    Fail(path);
  } else {
    bytes.resize(static_cast<std::size_t>(status.st_size));
    ok = ReadAll(source, bytes) || Fail(path);
  }
  if (source >= 0) close(source);
  if (ok) {
    ok = false;
    const int output = openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                              status.st_mode & 07777);
    if (output < 0) {
      Fail(temporary);
    } else {
      ok = (WriteAll(output, bytes) || Fail(temporary)) && (fsync(output) == 0 || Fail(temporary));
      ok = (close(output) == 0 || Fail(temporary)) && ok;
      ok = ok && (renameat(folder, temporary.c_str(), folder, name.c_str()) == 0 || Fail(path));
      if (!ok) unlinkat(folder, temporary.c_str(), 0);
      ok = ok && (fsync(folder) == 0 || Fail(folder_path));
    }
  }
  close(folder);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: safe_replace FILE...\n", stderr);
    return 2;
  }
  for (int k = 1; k < argc; ++k)
    if (!Replace(argv[k])) return 1;
  return 0;
}
