// SPDX-License-Identifier: MIT
// Removal of the temporary names of a run when Ctrl-C, Ctrl-Break or the
// closing of the console ends the run. The temporary is marked for deletion
// from its creation, so the system removes it whenever the process ends;
// this handler covers the moment before its rename, when the mark is off,
// and a backup's hidden link, which has no mark.
// Windows runs the handler on a thread of its own while the run goes on;
// the temporary is created shared for deletion, so it can be removed even
// while it is open.

#include <windows.h>

#include <atomic>
#include <cstring>
#include <iterator>

#include "signals.h"

namespace quelmix {
namespace {

// The one piece of global state: a console handler cannot be handed
// anything. Each path is written while its `armed` is false, so the handler
// never sees it half copied.
struct Registered {
  char path[MAX_PATH + 1];
  std::atomic<bool> armed{false};
};
Registered registered[2];

BOOL WINAPI RemoveTemporary(DWORD) {
  for (Registered& one : registered)
    if (one.armed.exchange(false)) DeleteFileA(one.path);
  // Not handled: the system's own handler ends the process as it would have.
  return FALSE;
}

}  // namespace

void InstallSignalCleanup() { SetConsoleCtrlHandler(RemoveTemporary, TRUE); }

int RegisterTemporary(const std::string& path) {
  if (path.size() > MAX_PATH) return -1;
  for (int k = 0; k < static_cast<int>(std::size(registered)); ++k) {
    Registered& one = registered[k];
    if (one.armed) continue;
    std::memcpy(one.path, path.c_str(), path.size() + 1);
    one.armed = true;
    return k;
  }
  return -1;
}

void ForgetTemporary(int registration) {
  if (registration >= 0 && registration < static_cast<int>(std::size(registered)))
    registered[registration].armed = false;
}

SignalsHeld::SignalsHeld() = default;
SignalsHeld::~SignalsHeld() = default;

}  // namespace quelmix
