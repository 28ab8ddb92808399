// SPDX-License-Identifier: MIT
// The entry point of quelmix, which cleans a quelm record file or merges two
// of them. It alone writes a failure's lines, and returns the exit status
// that the library's outcome gives.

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
void ReportFailure(Report& report, const Failure& failure) {
  const auto lines = quelmix::messages::DescribeFor(report, failure);
  if (!lines.keep_report) report.lines().clear();
  report.Flush();
  if (!lines.standard_error.empty()) quelmix::StandardError().Write(lines.standard_error);
  report.lines() = lines.standard_output;
  if (!report.Flush() && failure.step != quelmix::Step::kWriteConsole) {
    const Failure console = Failure::WriteConsole(report.error());
    quelmix::StandardError().Write(quelmix::messages::Describe(console).standard_error);
  }
}

// Runs the tool and reports its outcome, once the console is safe to use.
int RunAndReport(int argc, char** argv) {
  Report report(quelmix::StandardOutput(), &quelmix::StandardError());
  Failure failure;
  const quelmix::RunResult result = quelmix::Run(
      quelmix::RealFileSystem(), report, std::vector<std::string>(argv + 1, argv + argc), &failure);
  if (result.ending == quelmix::Ending::kFailed) ReportFailure(report, failure);
  // A check on a terminal ends by saying that it was one.
  if (!report.closing().empty()) quelmix::StandardError().Write(report.closing());
  return quelmix::ExitStatus(result);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard stream whose number went to a record file would get
  // the report written into it: nothing is opened until all three are held.
  if (const int error = quelmix::GuardStandardStreams()) {
    const Failure failure = Failure::GuardStreams(error);
    quelmix::StandardError().Write(quelmix::messages::Describe(failure).standard_error);
    return quelmix::ExitStatus({.ending = quelmix::Ending::kFailed});
  }
  quelmix::InstallSignalCleanup();
  try {
    return RunAndReport(argc, argv);
  } catch (const std::bad_alloc&) {
    // The run itself turns memory failures into its own; this is the
    // console's, before or after it.
    quelmix::StandardError().Write(quelmix::messages::OutOfMemory());
    return quelmix::ExitStatus({.ending = quelmix::Ending::kFailed});
  }
}
