// SPDX-License-Identifier: MIT
// The parts of the test helpers that need Windows: scratch folders and
// running a program with its streams captured.

#include <windows.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "test_support.h"

namespace quelmix::testing {
namespace {

// One word of a command line, quoted so that the program's start-up code
// gives it back unchanged: backslashes count only before a quote.
std::string Quoted(const std::string& word) {
  // Without a blank, tab or quote the word stands as it is, so C:\a keeps its backslash. An empty
  // word needs the quotes, or it would vanish from the command line.
  if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) return word;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // A run of n backslashes before a quote becomes 2n+1: a\"b has one, so three are written and
    // then the quote. Before other characters the run is unchanged.
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(2 * backslashes, '\\');
  quoted.push_back('"');
  return quoted;
}

// A handle the child inherits; INVALID_HANDLE_VALUE when it cannot be made.
HANDLE OpenInherited(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ScratchDir::ScratchDir() {
  std::random_device seed;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto candidate = std::filesystem::temp_directory_path() /
                           ("quelmix-test-" + std::to_string(seed()));
    std::error_code error;
    // Gives false when the name is already taken, so a folder left by another run is not reused
    // and the next number is tried.
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate.string();
      return;
    }
  }
  ADD_FAILURE() << "cannot create a scratch folder";
}

ToolResult RunTool(const RunOptions& options) {
  ToolResult result;
  if (options.file_size_limit) {
    ADD_FAILURE() << "Windows has no file-size limit";
    return result;
  }
  ScratchDir capture;
  const std::string out_path =
      options.stdout_path.empty() ? capture / "stdout" : options.stdout_path;
  const std::string err_path = capture / "stderr";
  const std::string program = options.program.empty() ? ToolPath() : options.program;
  std::string command_line = Quoted(program);
  for (const auto& arg : options.args) command_line += " " + Quoted(arg);

  const HANDLE in = OpenInherited("NUL", GENERIC_READ, OPEN_EXISTING);
  // With close_stdout this value goes to the child as its output handle. No capture file is made
  // then, so result.out comes back empty.
  HANDLE out = INVALID_HANDLE_VALUE;
  if (options.stdout_reader_gone) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE reader = INVALID_HANDLE_VALUE;
    // The reading end is inheritable as well, so it must be closed before CreateProcessA: a copy
    // in the child would keep the pipe alive.
    if (CreatePipe(&reader, &out, &inherit, 0)) CloseHandle(reader);
  } else if (!options.close_stdout) {
    // Opened by the test process, so a relative stdout_path counts from its folder, not from
    // options.directory.
    out = OpenInherited(out_path, GENERIC_WRITE, CREATE_ALWAYS);
  }
  const HANDLE err = OpenInherited(err_path, GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process = {};
  const BOOL started = CreateProcessA(
      program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
      options.directory.empty() ? nullptr : options.directory.c_str(), &startup, &process);
  for (HANDLE handle : {in, out, err})
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  if (!started) {
    ADD_FAILURE() << "cannot start " << program << ": error " << GetLastError();
    return result;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  // Must follow the wait: a process still running would give STILL_ACTIVE as its code.
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  result.status = static_cast<int>(status);
  if (options.stdout_path.empty()) result.out = ReadFile(out_path).value_or("");
  result.err = ReadFile(err_path).value_or("");
  return result;
}

}  // namespace quelmix::testing
