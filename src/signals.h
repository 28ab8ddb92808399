// SPDX-License-Identifier: MIT
// Removal of the temporary names of a run when a signal ends it.

#ifndef QUELMIX_SIGNALS_H_
#define QUELMIX_SIGNALS_H_

#include <string>

#ifndef _WIN32
#include <signal.h>
#endif

namespace quelmix {

/// Makes every signal whose default action ends the process remove the
/// registered temporary names first and then end the process as it would
/// have. A signal the caller ignores stays ignored, and one a runtime already
/// handles keeps its handler. The handler runs on a stack of its own, made
/// here once, so that a run whose stack overflows still removes the file. A
/// file-size limit is made to fail the write (EFBIG) instead of killing the
/// process.
void InstallSignalCleanup();

/// Registers a name that a signal must remove: the path as it was made,
/// however long. At most two are registered at once (the output's
/// temporary, and the one its backup is made through). Only the temporary
/// file and the temporary link (TemporaryFile, TemporaryLink) call it, with
/// cleanup signals held since they made the name. Returns the registration,
/// for ForgetTemporary(), or -1 when nothing could be registered.
int RegisterTemporary(const std::string& path);

/// Forgets a registration RegisterTemporary() returned; -1 is none. Only
/// its owner calls it, with cleanup signals held since it renamed or
/// removed the name.
void ForgetTemporary(int registration);

/// Holds back the cleanup signals for its lifetime, so that creating,
/// renaming or removing the temporary and registering or forgetting it
/// happen as one step for a signal handler. Windows runs its console
/// handler on a thread of its own and has nothing to hold.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

#ifndef _WIN32
 private:
  sigset_t saved_;
#endif
};

}  // namespace quelmix

#endif  // QUELMIX_SIGNALS_H_
