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

/// How a run ended.
enum class RunResult {
  kCompleted,     ///< the report holds every line, the output is in place; or
                  ///< a check found every record kept, or every file listed
  kFailed,        ///< `failure` says what failed; the entry point reports it
  kUsage,         ///< an unknown option, or a wrong number of file names;
                  ///< `failure` says what was wrong
  kHelp,          ///< --help: nothing was done
  kVersion,       ///< --version: nothing was done
  kWouldDrop,     ///< --check: the real run would erase, refuse or drop a record
  kCheckFailed,   ///< --check: the real run would fail; `failure` says how
  kSomeUnlisted,  ///< --list: a file could not be listed; the report said why
  kCheckUsage,    ///< a usage error in a check; `failure` says what was wrong
  kSomeFailed,    ///< --clean: a file failed; the report said why in its place
  kSomeChecksFailed,  ///< --check --clean: a file would fail; said in its place
};

/// Runs the tool on the words after its name: `quelmix source` rewrites
/// `source` with its valid records only; `quelmix source1 source2
/// destination` writes the merge of the two sources to `destination`,
/// which may name either source. The options (ReadOptions) stand anywhere
/// before `--`: `--check` does everything but write; `--clean file...`
/// cleans each file in turn; `--quiet` leaves out the per-record lines;
/// `--list file...` lists what files hold; `--help` and `--version`.
/// Sources are read `chunk` bytes at a time.
RunResult Run(FileSystem& file_system, Report& report,
              const std::vector<std::string>& arguments, Failure* failure,
              std::size_t chunk = kReadChunk);

}  // namespace quelmix

#endif  // QUELMIX_RUN_H_
