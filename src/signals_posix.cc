// SPDX-License-Identifier: MIT
#include "signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "descriptor_posix.h"

namespace quelmix {
namespace {

// The one piece of global state: a signal handler cannot be handed anything.
// Each name is written while its `armed` is 0 and published by a signal
// fence, so the handler never sees it half copied. A path too long for one
// system call is kept as a descriptor of its folder and a name within it.
struct Registered {
  char name[PATH_MAX + 1];
  int folder = AT_FDCWD;
  volatile sig_atomic_t armed = 0;
};
Registered registered[2];

// Signals sent from outside the process: held back while the temporary is
// created, renamed or removed together with its registration.
constexpr int kAsynchronousSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGPIPE,
    SIGALRM,   SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

// Signals a fault of the process itself raises: never held back (the kernel
// would end the process anyway), but they remove the temporary too.
constexpr int kSynchronousSignals[] = {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};

sigset_t AsynchronousSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kAsynchronousSignals) sigaddset(&set, signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
    sigaddset(&set, signal_number);
  return set;
}

void RemoveTemporaryAndDie(int signal_number) {
  for (const Registered& one : registered) {
    if (!one.armed) continue;
    std::atomic_signal_fence(std::memory_order_acquire);
    unlinkat(one.folder, one.name, 0);
  }
  // The signal stays blocked until the handler returns; then it is taken
  // again with its default action, which ends the process by that signal.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
  raise(signal_number);
}

void Handle(int signal_number, const struct sigaction& action) {
  struct sigaction previous = {};
  if (sigaction(signal_number, nullptr, &previous) != 0) return;
  // A signal the caller chose to ignore (nohup, a shell's background job)
  // stays ignored; one a runtime handles already (a sanitizer's report of a
  // crash) keeps its handler.
  if (previous.sa_handler != SIG_DFL || (previous.sa_flags & SA_SIGINFO)) return;
  sigaction(signal_number, &action, nullptr);
}

// Gives the handlers a stack of their own. A run that overflows its stack
// gets SIGSEGV with no room left on that stack for the handler, and the
// kernel would then end it at once, the temporary left behind. The stack is
// made once, for the life of the process, and only the kernel needs to know
// where it is; a guard page below it turns an overflow of the handler itself
// into a fault rather than a write over other memory. A stack given by
// someone else (a sanitizer's runtime) is kept.
void GiveHandlersAStack() {
  stack_t current = {};
  if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return;
  const auto page = static_cast<std::size_t>(page_size);
  // The handler itself needs little. SIGSTKSZ is the size the system
  // advises for a signal stack, which grows with the frame the kernel
  // pushes on this processor.
  const std::size_t wanted = std::max<std::size_t>(SIGSTKSZ, std::size_t{64} << 10);
  const std::size_t size = (wanted + page - 1) / page * page;
  void* memory = mmap(nullptr, page + size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
  if (memory == MAP_FAILED) return;
  char* stack = static_cast<char*>(memory) + page;
  stack_t given = {};
  given.ss_sp = stack;
  given.ss_size = size;
  if (mprotect(stack, size, PROT_READ | PROT_WRITE) != 0 || sigaltstack(&given, nullptr) != 0)
    munmap(memory, page + size);
}

void Disarm(Registered& one) {
  one.armed = 0;
  std::atomic_signal_fence(std::memory_order_release);
  if (one.folder != AT_FDCWD) Descriptor(one.folder).Close();
  one.folder = AT_FDCWD;
}

}  // namespace

void InstallSignalCleanup() {
  struct sigaction action = {};
  action.sa_handler = RemoveTemporaryAndDie;
  // On a stack of its own, so that it runs even when the run's stack is
  // used up; without one (no memory for it) on the run's stack.
  action.sa_flags = SA_ONSTACK;
  GiveHandlersAStack();
  // No second handler runs while one removes the file.
  sigfillset(&action.sa_mask);
  for (int signal_number : kAsynchronousSignals) Handle(signal_number, action);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
    Handle(signal_number, action);
  for (int signal_number : kSynchronousSignals) Handle(signal_number, action);
  // Past a file-size limit the write fails with EFBIG, which is reported
  // like any failed write; the default action would end the process with
  // the temporary left behind.
  signal(SIGXFSZ, SIG_IGN);
}

int RegisterTemporary(const std::string& path) {
  int slot = 0;
  while (slot < static_cast<int>(std::size(registered)) && registered[slot].armed) ++slot;
  if (slot == static_cast<int>(std::size(registered))) return -1;
  Registered& one = registered[slot];
  Disarm(one);
  // A path too long for one system call is reached as the file access
  // reaches it: through a descriptor of its folder, the name within it
  // short. A folder that cannot be opened leaves nothing registered, never
  // a last name that could name another file.
  At at(path);
  if (at.error() != 0) return -1;
  const std::string name = at.name();
  if (name.size() > PATH_MAX) return -1;
  std::memcpy(one.name, name.c_str(), name.size() + 1);
  // Plain data from here on: the handler reads it.
  if (Descriptor folder = at.TakeFolder(); folder.is_open()) one.folder = folder.Release();
  std::atomic_signal_fence(std::memory_order_release);
  one.armed = 1;
  return slot;
}

void ForgetTemporary(int registration) {
  if (registration >= 0 && registration < static_cast<int>(std::size(registered)))
    Disarm(registered[registration]);
}

SignalsHeld::SignalsHeld() {
  const sigset_t held = AsynchronousSet();
  sigprocmask(SIG_BLOCK, &held, &saved_);
}

SignalsHeld::~SignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace quelmix
