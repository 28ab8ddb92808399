// SPDX-License-Identifier: MIT
// The console as the tool writes to it: two byte sinks that report failure.

#ifndef QUELMIX_CONSOLE_H_
#define QUELMIX_CONSOLE_H_

#include <string_view>

namespace quelmix {

/// A place lines are written to.
class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  /// Writes all of `text`; returns 0 or the system error number.
  virtual int Write(std::string_view text) = 0;
  /// Whether a person's terminal shows what is written: control bytes in
  /// names and file names could then move its cursor, retitle or clear it.
  virtual bool IsTerminal() const { return false; }
};

/// The process's standard output.
ConsoleSink& StandardOutput();
/// The process's standard error stream.
ConsoleSink& StandardError();

/// Makes sure descriptors 0, 1 and 2 are open, so that no file the tool opens
/// can take the place of a closed console. A closed standard output stays
/// unwritable, so writing to it still fails. Returns 0, or the system error
/// that kept a placeholder from being had: the run must not open any file
/// then.
int GuardStandardStreams();

/// What the guard asks of the host, defined once for each.
namespace console_host {
/// Whether descriptor `fd` is open (or cannot be told to be closed).
bool IsOpen(int fd);
/// Opens a placeholder read-only on the lowest free descriptor: its number,
/// or -1 with errno set.
int OpenPlaceholder();
/// Closes a placeholder that took the wrong number.
void ClosePlaceholder(int fd);
}  // namespace console_host

}  // namespace quelmix

#endif  // QUELMIX_CONSOLE_H_
