// SPDX-License-Identifier: MIT
// Faults while loading and writing: whatever fails, every file keeps its old
// bytes or gets its complete new bytes, nothing stray is left behind, and the
// failure is reported with the argument as typed.

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "faulty_file_system.h"
#include "fixture.h"
#include "messages.h"
#include "quelmix/records.h"
#include "run.h"
#include "temporary_file.h"
#include "quelms.h"
#include "test_support.h"

namespace quelmix {
namespace {

using fixture::Quelm;
using testing::FaultyFileSystem;
using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

using testing::StringSink;

// One in-process run of either mode, in a scratch folder.
std::string Text(int error) { return std::string(std::strerror(error)) + "\n"; }

struct InProcess {
  ScratchDir dir;
  FaultyFileSystem file_system;
  StringSink sink;
  Failure failure;

  std::size_t chunk = kReadChunk;

  bool Cleanup(const std::string& name) {
    Report report(sink);
    const bool done = quelmix::Run(file_system, report, {dir / name}, &failure, chunk).ending ==
                      Ending::kDone;
    report.Flush();
    return done;
  }
  bool Merge(const std::string& a, const std::string& b, const std::string& d) {
    Report report(sink);
    const bool done =
        quelmix::Run(file_system, report, {dir / a, dir / b, dir / d}, &failure, chunk).ending ==
        Ending::kDone;
    report.Flush();
    return done;
  }
};

TEST(LoadingFaults, EachFailureReportsItsLinesAndClosesItsFiles) {
  const std::string one = fixture::File({kWarden});
  const struct {
    const char* what;
    bool merge;
    // The call that fails, on a file of the scratch folder; an allocation
    // is named by the file read into it.
    testing::Call fault;
    bool short_read;      // the call is a read that stops half-way
    Step step;
    const char* path;     // the file the failure names
    int count_lines;      // record-count lines printed before the failure
    bool copy_line = false;  // and the copy pass's line of a.dat's record
  } cases[] = {
      {"no memory for the first source's records",
       false,
       {"Allocate", 1, "a.dat"},
       false,
       Step::kAllocateFirst,
       "a.dat",
       0},
      {"no memory for the first source's records, merging",
       true,
       {"Allocate", 1, "a.dat"},
       false,
       Step::kAllocateFirst,
       "a.dat",
       0},
      {"no memory for the second source's records",
       true,
       {"Allocate", 1, "b.dat"},
       false,
       Step::kAllocateSecond,
       "b.dat",
       1},
      {"the second source fails to open",
       true,
       {"OpenForReading", 1, "b.dat"},
       false,
       Step::kOpenSource,
       "b.dat",
       0},
      {"the second source cannot be measured",
       true,
       {"MeasureSize", 1, "b.dat"},
       false,
       Step::kMeasureSource,
       "b.dat",
       0},
      // Each source is read by its pass: the second once the copy pass is over.
      {"the first source fails to read",
       true,
       {"ReadAt", 1, "a.dat"},
       false,
       Step::kReadSource,
       "a.dat",
       2},
      {"the first source reads short",
       false,
       {"ReadAt", 1, "a.dat"},
       true,
       Step::kReadSource,
       "a.dat",
       1},
      {"the second source fails to read",
       true,
       {"ReadAt", 1, "b.dat"},
       false,
       Step::kReadSource,
       "b.dat",
       2,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InProcess run;
    WriteFile(run.dir / "a.dat", one);
    WriteFile(run.dir / "b.dat", one);
    testing::Call fault = c.fault;
    if (!fault.path.empty()) fault.path = run.dir / fault.path;
    if (fault.operation == "Allocate") {
      // Which file a block is for shows only once it is read into: the
      // call is found in a run that meets no fault.
      InProcess probe;
      WriteFile(probe.dir / "a.dat", one);
      WriteFile(probe.dir / "b.dat", one);
      ASSERT_TRUE(c.merge ? probe.Merge("a.dat", "b.dat", "out.dat") : probe.Cleanup("a.dat"));
      auto log = probe.file_system.logged();
      for (testing::LoggedCall& call : log)
        if (call.path.rfind(probe.dir.path(), 0) == 0)
          call.path = run.dir.path() + call.path.substr(probe.dir.path().size());
      const int number = testing::NumberOf(log, fault);
      ASSERT_GT(number, 0) << "no such allocation";
      fault = testing::NthCall(number);
    }
    if (c.short_read) {
      run.file_system.ShortRead(fault);
    } else {
      run.file_system.Fail(fault, EIO);
    }
    const bool done = c.merge ? run.Merge("a.dat", "b.dat", "out.dat") : run.Cleanup("a.dat");
    EXPECT_FALSE(done);
    EXPECT_EQ(run.failure.step, c.step);
    EXPECT_EQ(run.failure.path, run.dir / c.path);
    EXPECT_EQ(run.file_system.open_handles(), 0) << "a source was left open";
    std::string out;
    const char* const names[] = {"a.dat", "b.dat"};
    for (int k = 0; k < c.count_lines; ++k) {
      char line[64];
      std::snprintf(line, sizeof line, "%-10.10s consists of %d quelms\n",
                    (run.dir / names[k]).c_str(), 1);
      out += line;
    }
    if (c.copy_line) out += testing::Line((run.dir / "a.dat").c_str(), "Warden", "quelm written");
    EXPECT_EQ(run.sink.text(), out);
    EXPECT_EQ(ReadFile(run.dir / "a.dat"), one);
    EXPECT_EQ(run.dir.List(), (std::vector<std::string>{"a.dat", "b.dat"}));
  }
}

// Another process changes a source while the run reads it, a chunk at a
// time. Each record is decided as it is read: a source only read is taken
// as read. One that ends before its count fails the run as a read of that
// source, and nothing is written; the file the output would replace, once
// changed, is not replaced.
TEST(LaterPassFaults, ASourceChangedWhileItIsReadIsTakenAsReadOrNotReplaced) {
  const std::string first = fixture::File({kWarden, kBroken, kKestrel, kBroken, kLancer});
  const std::string second = fixture::File({kBroken, kLancer, kKestrel});
  Quelm renamed = kKestrel;
  renamed.name = "Renamed";
  const struct {
    const char* what;
    bool merge;
    const char* changed;  // changed before its pass reads its chunk `before_read`
    int before_read;      // of 3 chunks of a.dat, 2 of b.dat
    std::string new_bytes;
    const char* error;  // "" when the run completes
    Step step;
    std::string merged;  // d.dat once the run completes
  } cases[] = {
      {"the cleaned file cut short", false, "a.dat", 3, fixture::File({kWarden, kBroken}),
       "Unexpected end of file", Step::kReadSource},
      {"the first source cut short", true, "a.dat", 3, fixture::File({kWarden, kBroken}),
       "Unexpected end of file", Step::kReadSource},
      {"the second source cut short", true, "b.dat", 2, fixture::File({kBroken}),
       "Unexpected end of file", Step::kReadSource},
      {"the cleaned file, changed in its last chunk", false, "a.dat", 3,
       fixture::File({kWarden, kBroken, kKestrel, kBroken, renamed}),
       "Changed by another process during the run; not replaced", Step::kWriteOutput},
      {"a record of the first source renamed before its chunk is read", true, "a.dat", 2,
       fixture::File({kWarden, kBroken, renamed, kBroken, kLancer}), "", Step::kReadSource,
       fixture::File({kWarden, renamed, kLancer, kKestrel})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InProcess run;
    run.chunk = 2 * kRecordSize;
    WriteFile(run.dir / "a.dat", first);
    WriteFile(run.dir / "b.dat", second);
    run.file_system.Before({"ReadAt", c.before_read, run.dir / c.changed},
                           [&] { WriteFile(run.dir / c.changed, c.new_bytes); });
    const bool done = c.merge ? run.Merge("a.dat", "b.dat", "d.dat") : run.Cleanup("a.dat");
    EXPECT_EQ(run.file_system.open_handles(), 0);
    if (!*c.error) {
      EXPECT_TRUE(done) << messages::Describe(run.failure).standard_error;
      EXPECT_EQ(testing::Difference(ReadFile(run.dir / "d.dat"), c.merged), "");
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(run.failure.step, c.step);
    const std::string named = c.step == Step::kReadSource ? c.changed : "a.dat";
    EXPECT_EQ(run.failure.path, run.dir / named);
    const auto lines = messages::Describe(run.failure);
    EXPECT_EQ(lines.standard_error, run.dir / named + ": " + c.error + "\n");
    if (c.step == Step::kReadSource) {
      EXPECT_EQ(lines.standard_output,
                "Could not read " +
                    std::to_string((c.changed[0] == 'a' ? first : second).size() / kRecordSize) +
                    " quelms from " + (run.dir / c.changed) + " !\n");
    }
    EXPECT_EQ(run.dir.List(), (std::vector<std::string>{"a.dat", "b.dat"}))
        << "a temporary or a destination was left";
    EXPECT_EQ(ReadFile(run.dir / c.changed), c.new_bytes);
  }
}

// A file with nothing to erase is left as it is, and needs no new file in
// its folder, only while it is the file opened for reading. One whose time
// moved since is replaced like any other: in a folder that takes no new
// file, the run fails there, naming the folder, before any record's line.
TEST(LaterPassFaults, AFileChangedSinceItWasReadIsNotLeftAsItIs) {
  InProcess run;
  const std::string path = run.dir / "a.dat";
  const std::string all_valid = fixture::File({kWarden, kLancer});
  WriteFile(path, all_valid);
  // Its bytes stay the same; only its time moves, after it was opened and
  // before the output is planned.
  run.file_system.Before({"MeasureSize", 1, path}, [&] {
    std::filesystem::last_write_time(
        path, std::filesystem::last_write_time(path) + std::chrono::seconds(10));
  });
  run.file_system.Fail({"MayCreateIn", 1, run.dir.path() + "/"}, EACCES);
  EXPECT_FALSE(run.Cleanup("a.dat"));
  EXPECT_EQ(run.failure.step, Step::kPrepareOutput);
  EXPECT_EQ(messages::Describe(run.failure).standard_error,
            run.dir.path() + ": Permission denied\n");
  EXPECT_EQ(run.sink.text().find("written"), std::string::npos) << run.sink.text();
  EXPECT_EQ(ReadFile(path), all_valid);
  EXPECT_EQ(run.dir.List(), std::vector<std::string>{"a.dat"});
}

#ifndef _WIN32
// The replacement takes the target's owner, group, mode and access list when
// its temporary is made; a target whose mode another process changes after
// that is not replaced with the mode it had.
TEST(LaterPassFaults, ATargetWhoseModeChangesMeanwhileIsNotReplaced) {
  InProcess run;
  run.chunk = 2 * kRecordSize;
  WriteFile(run.dir / "a.dat", fixture::File({kWarden, kBroken}));
  WriteFile(run.dir / "b.dat", fixture::File({kLancer, kKestrel, kTitan}));
  WriteFile(run.dir / "d.dat", "old");
  ASSERT_EQ(chmod((run.dir / "d.dat").c_str(), 0644), 0);
  // b.dat is read in two chunks by the merge pass: its second comes when
  // the temporary exists.
  run.file_system.Before({"ReadAt", 2, run.dir / "b.dat"},
                         [&] { chmod((run.dir / "d.dat").c_str(), 0600); });
  EXPECT_FALSE(run.Merge("a.dat", "b.dat", "d.dat"));
  EXPECT_EQ(messages::Describe(run.failure).standard_error,
            run.dir / "d.dat" + ": Changed by another process during the run; not replaced\n");
  EXPECT_EQ(ReadFile(run.dir / "d.dat"), "old");
  EXPECT_EQ(run.dir.List(), (std::vector<std::string>{"a.dat", "b.dat", "d.dat"}));
}
#endif

// Two runs whose targets differ take no turns, yet their backups may share a
// name (`-S`). A run's simple backup over an older one goes through a
// hidden name of its own, which it removes after renaming it: the hidden
// name another run made meanwhile, beside the same backup name, is never
// the one it removes.
TEST(OutputFaults, AnotherRunsHiddenLinkBesideTheSameBackupIsLeftToIt) {
  InProcess run;
  WriteFile(run.dir / "f.dat", fixture::File({kWarden, kBroken}));
  WriteFile(run.dir / "g.dat", fixture::File({kLancer}));
  WriteFile(run.dir / "f.dat~", "an older backup");
  // The other run has made its hidden link just as this one renamed its own
  // over the backup: this run's first removal is of its hidden name.
  Folder folder{-1, run.dir.path() + "/"};
  ASSERT_EQ(RealFileSystem().OpenFolder(folder.directory, &folder.handle), 0);
  const OpenFile folder_file(RealFileSystem(), folder.handle);
  FileHandle g = -1;
  FileInfo g_info;
  ASSERT_EQ(RealFileSystem().OpenIn(folder.handle, "g.dat", &g, &g_info), 0);
  OpenFile g_file(RealFileSystem(), g);
  TemporaryLink other(RealFileSystem());
  int made = -1;
  // Let go once linked: Windows renames no file held open.
  run.file_system.Before({"Remove", 1, ""}, [&] {
    made = other.Make(folder, g, "g.dat", "f.dat~");
    g_file.Close();
  });
  Report report(run.sink);
  EXPECT_EQ(quelmix::Run(run.file_system, report, {"-b", run.dir / "f.dat"}, &run.failure).ending,
            Ending::kDone);
  ASSERT_EQ(made, 0);
  ASSERT_EQ(other.Keep("f.dat~"), 0) << "the other run's hidden link was removed";
  EXPECT_EQ(ReadFile(run.dir / "f.dat~"), fixture::File({kLancer}));
  EXPECT_EQ(ReadFile(run.dir / "f.dat"), fixture::File({kWarden}));
  EXPECT_EQ(run.dir.List(), (std::vector<std::string>{"f.dat", "f.dat~", "g.dat"}));
}

// The look for a dead run's temporaries lists a folder once in a run,
// however many of its files --clean replaces: a thousand files must not
// cost a thousand listings of a thousand names.
TEST(OutputFaults, ACleanUpOfManyFilesListsTheirFolderOnce) {
  InProcess run;
  std::vector<std::string> words = {"--clean"};
  for (const char* name : {"a.dat", "b.dat", "c.dat"}) {
    WriteFile(run.dir / name, fixture::File({kWarden, kBroken}));
    words.push_back(run.dir / name);
  }
  Report report(run.sink);
  EXPECT_EQ(quelmix::Run(run.file_system, report, words, &run.failure).ending, Ending::kDone);
  EXPECT_EQ(run.file_system.count("CreateTemporary"), 3);
  EXPECT_EQ(run.file_system.count("ListFolderIn"), 1);
}

// A temporary that can be neither renamed nor removed stays behind; the
// failure names it, so that the user can remove it, whether the rename
// failed or memory ran short there.
TEST(OutputFaults, ATemporaryLeftBehindIsNamed) {
  const struct {
    const char* what;
    bool out_of_memory;
    int error;  // of the run's failure
  } cases[] = {{"the rename is not permitted", false, EPERM},
               {"memory runs short at the rename", true, ENOMEM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InProcess run;
    WriteFile(run.dir / "a.dat", fixture::File({kWarden, kBroken}));
    if (c.out_of_memory)
      run.file_system.ThrowOutOfMemory({"Rename"});
    else
      run.file_system.Fail({"Rename"}, EPERM);
    // Nor is the removal.
    run.file_system.RefuseRemovals(EPERM);
    EXPECT_FALSE(run.Cleanup("a.dat"));
    const auto names = run.dir.List();
    ASSERT_EQ(names.size(), 2u);
    const std::string temporary = run.dir / (names[0] == "a.dat" ? names[1] : names[0]);
    EXPECT_EQ(run.failure.left_behind, temporary);
    EXPECT_EQ(messages::Describe(run.failure).standard_error,
              run.dir / "a.dat" + ": " + Text(c.error) + temporary +
                  ": Temporary file left behind; remove it by hand\n");
  }
}

// Memory that runs short anywhere in a run, not only for the buffers the
// loading asks for: whichever call finds none, the run fails with the
// memory line for its target, and unwinding closes every file and removes
// the temporary.
TEST(MemoryFaults, MemoryShortAtAnyCallFailsTheRunAndLeavesNoTemporary) {
  const std::string first = fixture::File({kWarden, kBroken, kKestrel, kBroken, kLancer});
  const std::string second = fixture::File({kBroken, kTitan});
  const struct {
    const char* what;
    bool merge;
    const char* target;
  } cases[] = {{"clean-up", false, "a.dat"}, {"merge over a file", true, "d.dat"}};
  // The files of each run, read two records at a time.
  const auto prepare = [&](InProcess& run) {
    run.chunk = 2 * kRecordSize;
    WriteFile(run.dir / "a.dat", first);
    WriteFile(run.dir / "b.dat", second);
    WriteFile(run.dir / "d.dat", "old");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> calls;
    std::string replaced;  // the target's new bytes
    {
      InProcess run;
      prepare(run);
      ASSERT_TRUE(c.merge ? run.Merge("a.dat", "b.dat", "d.dat") : run.Cleanup("a.dat"));
      for (const testing::LoggedCall& call : run.file_system.logged())
        if (call.operation != "Remove") calls.push_back(call.operation);
      replaced = *ReadFile(run.dir / c.target);
    }
    for (int nth = 1; nth <= static_cast<int>(calls.size()); ++nth) {
      const std::string& call = calls[nth - 1];
      if (call == "Close") continue;
      SCOPED_TRACE(std::string("call ").append(std::to_string(nth)) + " (" + call + ")");
      InProcess run;
      prepare(run);
      run.file_system.ThrowOutOfMemory(testing::NthCall(nth));
      EXPECT_FALSE(c.merge ? run.Merge("a.dat", "b.dat", "d.dat") : run.Cleanup("a.dat"));
      EXPECT_EQ(run.failure.step, Step::kOutOfMemory);
      EXPECT_EQ(messages::Describe(run.failure).standard_error,
                run.dir / c.target + ": Cannot allocate memory\n");
      EXPECT_EQ(run.file_system.open_handles(), 0);
      EXPECT_EQ(run.dir.List(), (std::vector<std::string>{"a.dat", "b.dat", "d.dat"}));
      // The sources keep their bytes; the target keeps its old ones, or has
      // its complete new ones once the temporary was renamed onto it.
      const std::string old = c.target == std::string("a.dat") ? first : "old";
      // The look at the file a swap moved away belongs to the swap: memory
      // short there undoes it.
      bool renamed = false;
      std::string swapped_out;  // where the rename onto the target moved the old file
      int before = 0;  // calls before the failing one
      for (const testing::LoggedCall& logged : run.file_system.logged()) {
        if (logged.operation == "Remove") continue;
        if (++before == nth) {
          if (logged.operation == "Inspect" && logged.path == swapped_out) renamed = false;
          break;
        }
        if (logged.operation == "Rename" && logged.to == run.dir / c.target && logged.result == 0) {
          renamed = true;
          swapped_out = logged.path;
        }
      }
      EXPECT_EQ(ReadFile(run.dir / c.target), renamed ? replaced : old);
      EXPECT_EQ(ReadFile(run.dir / "b.dat"), second);
      if (c.merge) {
        EXPECT_EQ(ReadFile(run.dir / "a.dat"), first);
      }
    }
  }
}

#ifndef _WIN32
// A pipe is listed as its records come; memory short while it is read
// fails its listing, and the pipe is closed all the same.
TEST(MemoryFaults, AListedPipeIsClosedWhenMemoryRunsShort) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0) << std::strerror(errno);
  const std::string record = fixture::File({kWarden});
  ASSERT_EQ(write(pipe_fds[1], record.data(), record.size()),
            static_cast<ssize_t>(record.size()));
  close(pipe_fds[1]);
  const std::string path = "/dev/fd/" + std::to_string(pipe_fds[0]);
  FaultyFileSystem file_system;
  file_system.ThrowOutOfMemory({"ReadNext"});
  StringSink sink;
  Report report(sink);
  Failure failure;
  EXPECT_NE(quelmix::Run(file_system, report, {"--list", path}, &failure).ending, Ending::kDone);
  report.Flush();
  close(pipe_fds[0]);
  EXPECT_EQ(file_system.count("OpenStream"), 1);
  EXPECT_EQ(file_system.open_handles(), 0);
  EXPECT_EQ(sink.text().find("Warden"), std::string::npos) << "a record was listed";
}
#endif

// The platform's text for a system error, as the system-error line ends.
TEST(LoadingFaults, MessagesOfEachFailure) {
  const struct {
    Failure failure;
    std::string err;
    const char* out;
  } cases[] = {
      {{Step::kNotRecordFile, "saves", 0, 5368709121ull}, "", "saves is not a quelm datafile 5368709121 !\n"},
      {{Step::kAllocateFirst, "a", 0, 0}, "", "Memory allocation error !\n"},
      {{Step::kAllocateSecond, "b", 0, 0}, "", "Memory allocation error\n"},
      {{Step::kReadSource, "a", EIO, 3}, "a: " + Text(EIO), "Could not read 3 quelms from a !\n"},
      {{Step::kReadSource, "a", kErrorShortRead, 3}, "a: Unexpected end of file\n",
       "Could not read 3 quelms from a !\n"},
      {{Step::kOpenSource, "saves", EISDIR, 0}, "saves: " + Text(EISDIR), ""},
      {{Step::kMeasureSource, "pipe", ESPIPE, 0}, "pipe: " + Text(ESPIPE), ""},
      {{Step::kWriteOutput, "destination", ENOSPC, 0}, "destination: " + Text(ENOSPC), ""},
      {{Step::kWriteConsole, "", EBADF, 0}, "standard output: " + Text(EBADF), ""},
      {{Step::kGuardStreams, "", EMFILE, 0}, "standard streams: " + Text(EMFILE), ""},
      {{Step::kOutOfMemory, "d.dat", ENOMEM, 0}, "d.dat: " + Text(ENOMEM), ""},
      {{Step::kPrepareOutput, "/dev/loop0", kErrorBlockDevice, 0},
       "/dev/loop0: Is a block device; not written\n", ""},
      {{Step::kWriteOutput, "a.dat", kErrorSourceChanged, 0},
       "a.dat: Changed by another process during the run; not replaced\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto lines = messages::Describe(c.failure);
    EXPECT_EQ(lines.standard_error, c.err);
    EXPECT_EQ(lines.standard_output, c.out);
  }
}

TEST(OutputFaults, OneFailedCallKeepsTheTargetAndNamesItAsTyped) {
  // The record before the one erased is copied into the temporary, the one
  // after it written.
  const std::string old = fixture::File({kWarden, kBroken, kKestrel});
  const struct {
    const char* operation;
    bool on_temporary;  // the call is on the temporary, else on the target
    int error;
    Step step;
    const char* message;
  } cases[] = {
      // Root may write anything: a write-protected file is refused through the seam.
      {"MayWrite", false, EACCES, Step::kPrepareOutput, ": Permission denied\n"},
      {"CopyRange", true, EIO, Step::kWriteOutput, ": Input/output error\n"},
      {"Write", true, ENOSPC, Step::kWriteOutput, ": No space left on device\n"},
      {"Sync", true, EIO, Step::kWriteOutput, ": Input/output error\n"},
      {"Close", true, EIO, Step::kWriteOutput, ": Input/output error\n"},
      {"Rename", true, EXDEV, Step::kWriteOutput, ": Invalid cross-device link\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    // The temporary's name is drawn for each run: the call is found in a
    // run that meets no fault, by the file it is on.
    InProcess probe;
    WriteFile(probe.dir / "a.dat", old);
    ASSERT_TRUE(probe.Cleanup("a.dat"));
    const auto& log = probe.file_system.logged();
    const auto made = std::find_if(log.begin(), log.end(), [](const testing::LoggedCall& call) {
      return call.operation == "CreateTemporary";
    });
    ASSERT_NE(made, log.end());
    const int number = testing::NumberOf(
        log, {c.operation, 1, c.on_temporary ? made->path : probe.dir / "a.dat"});
    ASSERT_GT(number, 0);
    InProcess run;
    WriteFile(run.dir / "a.dat", old);
    run.file_system.FailCall(number, c.error, false);
    EXPECT_FALSE(run.Cleanup("a.dat"));
    EXPECT_EQ(run.failure.step, c.step);
    EXPECT_EQ(messages::Describe(run.failure).standard_error, run.dir / "a.dat" + ": " + Text(c.error));
    EXPECT_EQ(ReadFile(run.dir / "a.dat"), old);
    EXPECT_EQ(run.dir.List(), std::vector<std::string>{"a.dat"});
    EXPECT_EQ(run.sink.text().find("cleaned"), std::string::npos);
  }
}

// A temporary's name is drawn for each attempt: a name taken meanwhile (by
// another run, or a file left there) is passed over for the next, and a
// folder whose every name is taken fails the run after a bounded number of
// attempts.
TEST(OutputFaults, ATemporaryNameThatIsTakenIsPassedOver) {
  const std::string old = fixture::File({kWarden, kBroken});
  const struct {
    const char* what;
    bool persistent;
    bool done;
    int attempts;
  } cases[] = {{"one name taken", false, true, 2}, {"every name taken", true, false, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InProcess run;
    WriteFile(run.dir / "a.dat", old);
    run.file_system.Fail({"CreateTemporary"}, EEXIST, c.persistent);
    EXPECT_EQ(run.Cleanup("a.dat"), c.done);
    EXPECT_EQ(run.file_system.count("CreateTemporary"), c.attempts);
    std::set<std::string> names;
    for (const testing::LoggedCall& call : run.file_system.logged())
      if (call.operation == "CreateTemporary") names.insert(call.path);
    EXPECT_EQ(names.size(), static_cast<std::size_t>(c.attempts)) << "a name was tried twice";
    EXPECT_EQ(run.dir.List(), std::vector<std::string>{"a.dat"});
    if (c.done) {
      EXPECT_EQ(ReadFile(run.dir / "a.dat"), fixture::File({kWarden}));
    } else {
      EXPECT_EQ(ReadFile(run.dir / "a.dat"), old);
      EXPECT_EQ(messages::Describe(run.failure).standard_error,
                run.dir / "a.dat" + ": " + Text(EEXIST));
    }
  }
}

// A console that takes `budget` bytes and fails every write that would pass
// them; a later, smaller write succeeds again.
class FailingSink final : public ConsoleSink {
 public:
  explicit FailingSink(std::size_t budget) : budget_(budget) {}
  int Write(std::string_view text) override {
    largest_ = std::max(largest_, text.size());
    if (text.size() > budget_) return EPIPE;
    budget_ -= text.size();
    written_.append(text);
    return 0;
  }
  /// The longest text it was handed, written or not.
  std::size_t largest() const { return largest_; }
  /// What it took, in order.
  const std::string& written() const { return written_; }

 private:
  std::size_t budget_;
  std::size_t largest_ = 0;
  std::string written_;
};

TEST(ConsoleFaults, AfterAFailedWriteTheReportWritesNothingMoreAndKeepsItsError) {
  FailingSink sink(100);
  Report report(sink);
  report.lines() = "first line\n";
  ASSERT_TRUE(report.Flush());
  report.lines() = std::string(200, 'x') + "\n";
  EXPECT_FALSE(report.Flush());
  EXPECT_EQ(report.error(), EPIPE);
  // The console would take these lines, but they would follow a gap: the
  // report is over, and so says every call that follows.
  report.lines() = "later line\n";
  EXPECT_FALSE(report.FlushIfFull());
  EXPECT_FALSE(report.Flush());
  EXPECT_EQ(report.error(), EPIPE);
  EXPECT_EQ(sink.written(), "first line\n");
}

// The longest report line, with the file field cut to its width: a write of
// the report holds a chunk and at most the line that passed it.
constexpr std::size_t kLongestLine = 128;

TEST(ConsoleFaults, AConsoleThatFailsDuringAPassStopsTheRunAndKeepsTheFiles) {
  // Thousands of records report more than one chunk, so the console fails
  // while a pass is still running.
  const std::string many = fixture::File(std::vector<Quelm>(3000, kWarden));
  const std::string one = fixture::File({kKestrel});
  const struct {
    const char* what;
    std::string first, second;
    std::vector<std::string> args;
  } cases[] = {
      {"clean-up", many, one, {"a.dat"}},
      {"merge, during the copy pass", many, one, {"a.dat", "b.dat", "a.dat"}},
      {"merge, during the merge pass", one, many, {"a.dat", "b.dat", "b.dat"}},
  };
  const auto run = [](const auto& c, ConsoleSink& sink, FileSystem& file_system,
                       Failure* failure) {
    Report report(sink);
    return quelmix::Run(file_system, report, c.args, failure).ending == Ending::kDone;
  };
  const auto reads = [](const FaultyFileSystem& file_system) {
    return file_system.count("ReadAt");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "a.dat", c.first);
    WriteFile(dir / "b.dat", c.second);
    testing::WorkingDirectory in(dir.path());
    FaultyFileSystem file_system;
    FailingSink sink(100);
    Failure failure;
    const bool done = run(c, sink, file_system, &failure);
    EXPECT_FALSE(done);
    // Each pass hands its report over a chunk at a time, as it goes.
    EXPECT_LE(sink.largest(), Report::kChunk + kLongestLine);
    EXPECT_EQ(failure.step, Step::kWriteConsole);
    EXPECT_EQ(messages::Describe(failure).standard_error, "standard output: Broken pipe\n");
    // Stopped at the first failed chunk of the report, long before the end
    // of the pass: fewer records written than the pass would write.
    const auto chunks = (many.size() + kReadChunk - 1) / kReadChunk;
    EXPECT_LT(file_system.count("Write"), static_cast<int>(chunks) - 1);
    EXPECT_EQ(file_system.open_handles(), 0);
    EXPECT_EQ(ReadFile(dir / "a.dat"), c.first);
    EXPECT_EQ(ReadFile(dir / "b.dat"), c.second);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.dat", "b.dat"}));
    // The pass stopped there, without reading the rest of its source: the
    // same run on a console that takes every line reads more.
    FaultyFileSystem whole_run;
    StringSink whole_report;
    ASSERT_TRUE(run(c, whole_report, whole_run, &failure));
    EXPECT_LT(reads(file_system), reads(whole_run));
  }
}

#ifndef _WIN32  // A source the tool has open on Windows cannot be renamed over.
// Another program replaces a source the run is to replace by renaming a new
// file over it, as editors save. The run still reads the old file through
// its descriptor, and no one opens that file for writing: only a last look
// at the name tells. Whether the run was to leave the file as it is, to
// replace it, or only checks, it fails and the new file stays.
TEST(LaterPassFaults, ASourceReplacedByRenamingMeanwhileIsNeverLost) {
  const std::string valid = fixture::File({kWarden, kLancer, kKestrel, kTitan});
  const std::string dirty = fixture::File({kWarden, kBroken, kKestrel, kTitan});
  const std::string theirs = fixture::File({kTitan});
  const struct {
    const char* what;
    std::vector<std::string> args;  // in the scratch folder
    std::string a_bytes;
    const char* replaced;
    testing::Call before;  // on the file replaced, read in two chunks
    int status;
  } cases[] = {
      // Replaced before its pass reads its second chunk.
      {"a clean-up that leaves the file as it is", {"a.dat"}, valid, "a.dat", {"ReadAt", 2}, 1},
      {"a check of that clean-up", {"--check", "a.dat"}, valid, "a.dat", {"ReadAt", 2}, 2},
      {"a check of a clean-up that erases", {"--check", "a.dat"}, dirty, "a.dat", {"ReadAt", 2}, 2},
      // Replaced once it is opened, before the target is looked at: only
      // what the opening saw tells.
      {"a merge into its own second source",
       {"a.dat", "b.dat", "b.dat"},
       valid,
       "b.dat",
       {"MeasureSize", 1},
       1},
      {"a check of that merge",
       {"--check", "a.dat", "b.dat", "b.dat"},
       valid,
       "b.dat",
       {"MeasureSize", 1},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InProcess run;
    run.chunk = 2 * kRecordSize;
    WriteFile(run.dir / "a.dat", c.a_bytes);
    WriteFile(run.dir / "b.dat", fixture::File({kBroken, kLancer, kFeather}));
    const std::string replaced = run.dir / c.replaced;
    run.file_system.Before({c.before.operation, c.before.occurrence, replaced}, [&] {
      WriteFile(replaced + ".new", theirs);
      std::filesystem::rename(replaced + ".new", replaced);
    });
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(arg.rfind("--", 0) == 0 ? arg : run.dir / arg);
    Report report(run.sink);
    EXPECT_EQ(ExitStatus(quelmix::Run(run.file_system, report, args, &run.failure, run.chunk)),
              c.status);
    EXPECT_EQ(messages::Describe(run.failure).standard_error,
              replaced + ": Changed by another process during the run; not replaced\n");
    EXPECT_EQ(ReadFile(replaced), theirs);
    EXPECT_EQ(run.dir.List(), (std::vector<std::string>{"a.dat", "b.dat"}));
    EXPECT_EQ(run.file_system.open_handles(), 0);
  }
}
#endif

// A merge into its own first source, which keeps all its records, waits to
// create its temporary until a record is added, the file's bytes standing
// for the copy pass meanwhile, whatever the size of the source: its records
// are copied from the file into the temporary then, and those of the
// second source's chunks written as each chunk is done.
TEST(LaterPassFaults, AMergeIntoALargeFirstSourceWritesEachChunkBeforeTheNext) {
  const std::vector<Quelm> first = {kWarden, kLancer, kKestrel,
                                    {.name = "Scout", .chassis = 8, .weight = 20.0f, .fill = 9},
                                    {.name = "Raven", .chassis = 6, .weight = 25.0f, .fill = 10}};
  const Quelm added = {.name = "Added", .chassis = 5, .weight = 30.0f, .fill = 11};
  for (const std::size_t records_per_chunk : {1, 2, 4, 5}) {
    SCOPED_TRACE(std::to_string(records_per_chunk) + " records per chunk");
    InProcess run;
    run.chunk = records_per_chunk * kRecordSize;
    WriteFile(run.dir / "a.dat", fixture::File(first));
    WriteFile(run.dir / "b.dat", fixture::File({kWarden, added}));
    ASSERT_TRUE(run.Merge("a.dat", "b.dat", "a.dat")) << messages::Describe(run.failure).standard_error;
    std::vector<Quelm> merged = first;
    merged.push_back(added);
    EXPECT_EQ(testing::Difference(ReadFile(run.dir / "a.dat"), fixture::File(merged)), "");
    EXPECT_EQ(run.dir.List(), (std::vector<std::string>{"a.dat", "b.dat"}));
  }
}

}  // namespace
}  // namespace quelmix
