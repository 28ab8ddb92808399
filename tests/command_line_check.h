// SPDX-License-Identifier: MIT
// The run's promise over whole command lines: a random command line (a
// clean-up, a merge, --clean or --salvage of a list, backups of each kind, a
// file named twice, a link to another) on a small folder of record files in
// memory, checked first and then run.

#ifndef QUELMIX_COMMAND_LINE_CHECK_H_
#define QUELMIX_COMMAND_LINE_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace quelmix::fuzz {

/// Builds a folder and a command line from `data`, checks the command line
/// and runs it, and returns "" when the promise held, else what broke:
/// - a check that exits 0 foretells a run that loses no record of a file
///   named on the command line;
/// - whatever the run's status, every record that was in a named file
///   before is afterwards in some file, or was reported as dropped by a
///   line (invalid, refused); the records of a merge's destination that is
///   no source are the check's to count;
/// - a check changes no file, and a completed run prints what its check
///   printed;
/// - no temporary is left.
std::string CheckCommandLine(const std::uint8_t* data, std::size_t size);

/// The first byte of a fuzzer's input that makes it a command line.
inline constexpr std::uint8_t kCommandLineInput = 0xC1;

/// Builds a folder and a command line from `data` as CheckCommandLine()
/// does (on some inputs in a folder that takes no hard link, so that a
/// backup is a copy), runs it once, and cuts the power after each change
/// the run made to the file system in memory, as its sync calls left the
/// disk (testing::MemoryFileSystem::AfterPowerCut()), both with each
/// folder's names as last synced and as written ahead of their sync.
/// Returns "" when the promise held, else what broke:
/// - after every cut, each file named on the command line holds all its
///   old bytes or all its new ones (those the whole run left);
/// - with a backup asked for, its old bytes are in it or in a backup of it;
/// - a cut once the run has ended leaves the named files' new bytes, and
///   after a status 0 every name and byte the run left but temporaries.
std::string CheckPowerCut(const std::uint8_t* data, std::size_t size);

/// The first byte of a fuzzer's input that makes it a command line whose
/// power is cut (CheckPowerCut()).
inline constexpr std::uint8_t kPowerCutInput = 0xC2;

/// What the fuzzer and the replay of its corpus check for one input: the
/// command line that follows a first byte kCommandLineInput, the power cuts
/// of the one that follows kPowerCutInput, else the run that merge_check.h
/// describes.
std::string CheckInput(const std::uint8_t* data, std::size_t size);

}  // namespace quelmix::fuzz

#endif  // QUELMIX_COMMAND_LINE_CHECK_H_
