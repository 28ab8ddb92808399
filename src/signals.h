// Removal of the temporary output file when a signal ends the run.

#ifndef QUELMIX_SIGNALS_H_
#define QUELMIX_SIGNALS_H_

#include <string>

namespace quelmix {

/// Makes SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the registered temporary
/// file before the process dies of the signal as it would have.
void InstallSignalCleanup();

/// Registers the temporary file that a signal must remove.
void RegisterTemporary(const std::string& path);

/// Forgets the registered temporary file (it was renamed or removed).
void ForgetTemporary();

}  // namespace quelmix

#endif  // QUELMIX_SIGNALS_H_
