// SPDX-License-Identifier: MIT
// What only Windows can show: its device names and path separators as
// targets, a target that another program holds open, a console that is not
// there, and a run ended by TerminateProcess.

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "quelms.h"
#include "test_support.h"

namespace quelmix {
namespace {

using fixture::Quelm;
using testing::ConsoleText;
using testing::ReadFile;
using testing::RunTool;
using testing::ScratchDir;
using testing::WriteFile;

TEST(WindowsTargets, DevicesAndBackslashedPaths) {
  const std::string a = fixture::File({kWarden, kBroken});
  const std::string b = fixture::File({kKestrel});
  const std::string merged = fixture::File({kWarden, kKestrel});
  const struct {
    const char* destination;
    const char* written;  // where the merge lands, "" for a device
    std::vector<std::string> top;
    std::vector<std::string> sub;
  } cases[] = {
      {"NUL", "", {"a.dat", "b.dat", "sub"}, {}},  // written, never replaced
      {"sub\\out.dat", "sub/out.dat", {"a.dat", "b.dat", "sub"}, {"out.dat"}},
      {".\\sub\\..\\top.dat", "top.dat", {"a.dat", "b.dat", "sub", "top.dat"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    ScratchDir dir;
    WriteFile(dir / "a.dat", a);
    WriteFile(dir / "b.dat", b);
    std::filesystem::create_directory(dir / "sub");
    const auto result = RunTool({.args = {"a.dat", "b.dat", c.destination}, .directory = dir.path()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find(ConsoleText(std::string("=> ") + c.destination + " [2 quelms]\n")),
              std::string::npos);
    if (*c.written) {
      EXPECT_EQ(ReadFile(dir / c.written), merged);
    }
    // No temporary may be left, in the target's folder or elsewhere.
    EXPECT_EQ(dir.List(), c.top);
    EXPECT_EQ(testing::ListFolder(dir / "sub"), c.sub);
  }
}

TEST(WindowsTargets, ATargetHeldOpenWithoutSharingKeepsItsBytes) {
  const std::string old = fixture::File({kWarden, kBroken});
  ScratchDir dir;
  WriteFile(dir / "a.dat", old);
  // Another program reads the file and lets nobody delete or rename it.
  const HANDLE reader = CreateFileA((dir / "a.dat").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  const auto result = RunTool({.args = {"a.dat"}, .directory = dir.path()});
  CloseHandle(reader);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, ConsoleText(std::string("a.dat: ") + std::strerror(EACCES) + "\n"));
  EXPECT_EQ(result.out.find("cleaned"), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "a.dat"), old);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"a.dat"});
}

TEST(WindowsConsole, AnUnwritableStandardOutputFailsTheRunAndKeepsTheFile) {
  const std::string old = fixture::File({kWarden, kBroken});
  const struct {
    const char* what;
    bool close_stdout;
    bool reader_gone;
    int error;
  } cases[] = {
      {"no standard output", true, false, EBADF},
      {"a pipe whose reader has gone", false, true, EPIPE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "a.dat", old);
    const auto result = RunTool({.args = {"a.dat"},
                                 .directory = dir.path(),
                                 .close_stdout = c.close_stdout,
                                 .stdout_reader_gone = c.reader_gone});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              ConsoleText(std::string("standard output: ") + std::strerror(c.error) + "\n"));
    EXPECT_EQ(ReadFile(dir / "a.dat"), old);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"a.dat"});
  }
}

// TerminateProcess runs no handler of the process: only the system can
// remove the temporary, because it was marked for deletion when created.
// The run is held in the middle of its pass by a standard output that
// nobody reads; the record it erases comes first, so that its temporary is
// made at once.
TEST(WindowsKills, TerminateProcessLeavesNoTemporary) {
  std::vector<Quelm> quelms = Roster("q", 20000);
  quelms.insert(quelms.begin(), kBroken);
  const std::string old = fixture::File(quelms);
  ScratchDir dir;
  WriteFile(dir / "big.dat", old);
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE reader = INVALID_HANDLE_VALUE;
  HANDLE writer = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(CreatePipe(&reader, &writer, &inherit, 0));
  SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = writer;
  startup.hStdError = writer;
  const std::string tool = testing::ToolPath();
  std::string command_line = "\"" + tool + "\" big.dat";
  PROCESS_INFORMATION process = {};
  const BOOL started = CreateProcessA(tool.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                      0, nullptr, dir.path().c_str(), &startup, &process);
  CloseHandle(writer);
  ASSERT_TRUE(started) << "error " << GetLastError();
  const auto temporaries = [&] {
    std::vector<std::string> found;
    for (const std::string& name : dir.List())
      if (name.rfind(".big.dat.quelmix-", 0) == 0) found.push_back(name);
    return found;
  };
  bool appeared = false;
  for (int k = 0; k < 600 && !appeared; ++k) {
    appeared = !temporaries().empty();
    if (!appeared) Sleep(50);
  }
  EXPECT_TRUE(appeared) << "the run was not held with its temporary";
  TerminateProcess(process.hProcess, 9);
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  CloseHandle(reader);
  // The system removes the file as it closes the ended process's handles.
  for (int k = 0; k < 100 && !temporaries().empty(); ++k) Sleep(50);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  // Told apart in a line: 16 MB printed whole would not fit in memory.
  EXPECT_EQ(testing::Difference(ReadFile(dir / "big.dat"), old), "");
}

}  // namespace
}  // namespace quelmix
