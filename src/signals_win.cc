// SPDX-License-Identifier: MIT
// Removal of the temporary output file when Ctrl-C, Ctrl-Break or the
// closing of the console ends the run. The temporary is marked for deletion
// from its creation, so the system removes it whenever the process ends;
// this handler covers the moment before its rename, when the mark is off.
// Windows runs the handler on a thread of its own while the run goes on;
// the temporary is created shared for deletion, so it can be removed even
// while it is open.

#include <windows.h>

#include <atomic>
#include <cstring>

#include "signals.h"

namespace quelmix {
namespace {

// The one piece of global state: a console handler cannot be handed
// anything. The path is written while `armed` is false, so the handler
// never sees it half copied.
char temporary_path[MAX_PATH + 1];
std::atomic<bool> armed{false};

BOOL WINAPI RemoveTemporary(DWORD) {
  if (armed.exchange(false)) DeleteFileA(temporary_path);
  // Not handled: the system's own handler ends the process as it would have.
  return FALSE;
}

}  // namespace

void InstallSignalCleanup() { SetConsoleCtrlHandler(RemoveTemporary, TRUE); }

void RegisterTemporary(const std::string& path) {
  armed = false;
  if (path.size() > MAX_PATH) return;
  std::memcpy(temporary_path, path.c_str(), path.size() + 1);
  armed = true;
}

void ForgetTemporary() { armed = false; }

SignalsHeld::SignalsHeld() = default;
SignalsHeld::~SignalsHeld() = default;

}  // namespace quelmix
