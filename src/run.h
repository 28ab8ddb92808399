// SPDX-License-Identifier: MIT
// The tool's two modes, from loading the sources to the last report line.

#ifndef QUELMIX_RUN_H_
#define QUELMIX_RUN_H_

#include <cstddef>
#include <string>
#include <vector>

#include "failure.h"
#include "file_system.h"
#include "report.h"
#include "source.h"

namespace quelmix {

/// What a run came to, from the best to the worst: of many files, the
/// worst decides.
enum class Ending {
  kDone,        ///< everything asked was done: the output is in place, every
                ///< file listed, the help shown; a check: every record kept
  kDropped,     ///< a check: the real run would erase, refuse or drop a
                ///< record, or cut bytes
  kSomeFailed,  ///< a file of many could not be cleaned or listed; the report
                ///< said why, in its place
  kFailed,      ///< `failure` says what failed (a usage error included, after
                ///< the usage text); the entry point reports it
};

/// How a run ended: what came of it, and whether it was a check, whose
/// failures its status tells apart from its findings.
struct RunResult {
  Ending ending = Ending::kDone;
  bool check = false;
  bool operator==(const RunResult&) const = default;
};

/// The tool's exit status for `result`: 0 done; 1 a failure, or a check
/// that finds a record the run would drop; 2 a check that finds the run
/// would fail.
int ExitStatus(const RunResult& result);

/// Runs the tool on the words after its name: `quelmix source` rewrites
/// `source` with its valid records only; `quelmix source1 source2
/// destination` writes the merge of the two sources to `destination`,
/// which may name either source. The options (ReadOptions) stand anywhere
/// before `--`: `--check` does everything but write; `--clean file...`
/// cleans each file in turn; `--quiet` leaves out the per-record lines;
/// `--list file...` lists what files hold; `--help` and `--version`.
/// Sources are read `chunk` bytes at a time. Unless it ends kFailed, every
/// line of the report is written when Run returns; a failure's lines, and
/// what the report still holds before them, are the entry point's to write
/// (messages::DescribeFor).
RunResult Run(FileSystem& file_system, Report& report, const std::vector<std::string>& arguments,
              Failure* failure, std::size_t chunk = kReadChunk);

}  // namespace quelmix

#endif  // QUELMIX_RUN_H_
