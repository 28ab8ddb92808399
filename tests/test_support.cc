// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace quelmix::testing {

// Gives the tests their scratch-folder clean-up, working-directory switch, whole-file I/O,
// expected report text and the command that starts the tool. Count, Line and Summary all format
// through Printf. ToolPath picks the program, ProgramWords puts any launcher words before it, and
// ToolIsEmulated judges by how many words result.
ScratchDir::~ScratchDir() {
  // With an error_code, a failed removal is not thrown as filesystem_error, which would end the
  // whole test program if it left a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // directory_iterator promises no order, and callers compare the result with fixed lists.
  std::sort(names.begin(), names.end());
  return names;
}

WorkingDirectory::WorkingDirectory(const std::string& path)
    : previous_(std::filesystem::current_path().string()) {
  // The working directory belongs to the whole process, so nested objects must end in reverse
  // order for each to restore the right one.
  std::filesystem::current_path(path);
}

WorkingDirectory::~WorkingDirectory() { std::filesystem::current_path(previous_); }

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  // An empty file adds nothing here and comes back as "", distinct from the nullopt of one that
  // cannot be opened.
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing flushes the buffer, so a write that fails only then is still caught by the check
  // below.
  out.close();
  ASSERT_TRUE(out) << "cannot write " << path;
}

std::string Printf(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  // Text beyond 511 characters is cut to fit the buffer and its final null.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return line;
}

std::string Count(const char* file, unsigned count) {
  return Printf("%-10.10s consists of %d quelms\n", file, count);
}

std::string Line(const char* file, const char* name, const char* verdict) {
  // Both columns pad and cut: "Warden" gets nine spaces, and a 16-character name loses its last
  // character.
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
  // For "ab" against "abc" the scan stops at 2, the shorter length; "abd" against "abc" also gives
  // 2.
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

}  // namespace quelmix::testing
