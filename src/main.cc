// SPDX-License-Identifier: MIT
// The entry point of quelmix, which cleans a quelm record file or merges two
// of them. It alone turns the library's outcome into the tool's exit status
// and its lines on standard error.

#include <new>
#include <string>
#include <vector>

#include "console.h"
#include "file_system.h"
#include "messages.h"
#include "report.h"
#include "run.h"
#include "signals.h"

namespace {

using quelmix::Failure;
using quelmix::Report;

// Reports a failure: what standard output still holds goes first, so that a
// combined log keeps the order in which things happened; then the
// standard-error line; then any standard-output line that follows it.
// Returns `status`.
int ReportFailure(Report& report, const Failure& failure, int status = 1) {
  const auto lines = quelmix::messages::DescribeFor(report, failure);
  if (!lines.keep_report) report.lines().clear();
  report.Flush();
  if (!lines.standard_error.empty()) quelmix::StandardError().Write(lines.standard_error);
  report.lines() = lines.standard_output;
  if (!report.Flush() && failure.step != quelmix::Step::kWriteConsole) {
    const Failure console = Failure::WriteConsole(report.error());
    quelmix::StandardError().Write(quelmix::messages::Describe(console).standard_error);
  }
  return status;
}

// Writes what standard output still holds; a console that failed makes the
// run a failure whatever `status` says.
int EndRun(Report& report, int status) {
  if (report.Flush()) return status;
  return ReportFailure(report, Failure::WriteConsole(report.error()));
}

// The status of a run's outcome.
int Status(Report& report, quelmix::RunResult result, const Failure& failure) {
  using quelmix::RunResult;
  switch (result) {
    case RunResult::kCompleted:
      return EndRun(report, 0);
    case RunResult::kUsage:
    case RunResult::kCheckUsage:
      // The usage text as it always was, then what was wrong.
      quelmix::messages::Usage(report.lines());
      return ReportFailure(report, failure, result == RunResult::kUsage ? 1 : 2);
    case RunResult::kHelp:
      quelmix::messages::Help(report.lines());
      return EndRun(report, 0);
    case RunResult::kVersion:
      quelmix::messages::Version(report.lines());
      return EndRun(report, 0);
    case RunResult::kWouldDrop:
    case RunResult::kSomeUnlisted:
    case RunResult::kSomeFailed:
      return EndRun(report, 1);
    case RunResult::kSomeChecksFailed:
      return EndRun(report, 2);
    case RunResult::kCheckFailed:
      // A check that fails says so apart from one that finds records to drop.
      return ReportFailure(report, failure, 2);
    case RunResult::kFailed:
      break;
  }
  return ReportFailure(report, failure);
}

// Runs the tool and reports its outcome, once the console is safe to use.
int RunAndReport(int argc, char** argv) {
  Report report(quelmix::StandardOutput(), &quelmix::StandardError());
  Failure failure;
  const quelmix::RunResult result = quelmix::Run(
      quelmix::RealFileSystem(), report, std::vector<std::string>(argv + 1, argv + argc), &failure);
  const int status = Status(report, result, failure);
  // A check on a terminal ends by saying that it was one.
  if (!report.closing().empty()) quelmix::StandardError().Write(report.closing());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard stream whose number went to a record file would get
  // the report written into it: nothing is opened until all three are held.
  if (const int error = quelmix::GuardStandardStreams()) {
    const Failure failure = Failure::GuardStreams(error);
    quelmix::StandardError().Write(quelmix::messages::Describe(failure).standard_error);
    return 1;
  }
  quelmix::InstallSignalCleanup();
  try {
    return RunAndReport(argc, argv);
  } catch (const std::bad_alloc&) {
    // The run itself turns memory failures into its own; this is the
    // console's, before or after it.
    quelmix::StandardError().Write(quelmix::messages::OutOfMemory());
    return 1;
  }
}
