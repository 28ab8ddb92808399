#include "signals.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>

namespace quelmix {
namespace {

// The one piece of global state: a signal handler cannot be handed anything.
// The path is written while `armed` is 0, so the handler never sees it half
// copied.
char temporary_path[PATH_MAX + 1];
volatile sig_atomic_t armed = 0;

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void RemoveTemporaryAndDie(int signal_number) {
  if (armed) unlink(temporary_path);
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
  raise(signal_number);
}

}  // namespace

void InstallSignalCleanup() {
  struct sigaction action = {};
  action.sa_handler = RemoveTemporaryAndDie;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kCleanupSignals) sigaddset(&action.sa_mask, signal_number);
  for (int signal_number : kCleanupSignals) {
    struct sigaction previous = {};
    sigaction(signal_number, nullptr, &previous);
    // A signal the caller chose to ignore (nohup, a shell's background job)
    // stays ignored.
    if (previous.sa_handler == SIG_IGN) continue;
    sigaction(signal_number, &action, nullptr);
  }
}

void RegisterTemporary(const std::string& path) {
  armed = 0;
  if (path.size() > PATH_MAX) return;
  std::memcpy(temporary_path, path.c_str(), path.size() + 1);
  armed = 1;
}

void ForgetTemporary() { armed = 0; }

}  // namespace quelmix
