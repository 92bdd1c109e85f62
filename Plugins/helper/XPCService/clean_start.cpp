#include "XPCService/clean_start.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace helper {

void ResetSignals() {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current;
    // Fails for SIGKILL, SIGSTOP and the C library's own signals: never ignored.
    if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) continue;
    struct sigaction fresh;
    std::memset(&fresh, 0, sizeof fresh);
    fresh.sa_handler = SIG_DFL;
    ::sigemptyset(&fresh.sa_mask);
    ::sigaction(sig, &fresh, nullptr);
  }
}

void MakeUndumpable() {
  // Lowering both limits is always allowed, and the flag takes any process.
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

std::vector<int> ActivationDescriptors() {
  // The same test as the listener's: the variables are for this process only.
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr || std::strtol(pid, nullptr, 10) != ::getpid()) return {};
  const long count = std::strtol(fds, nullptr, 10);
  std::vector<int> passed;
  for (long i = 0; i < count && i < 1024; ++i) passed.push_back(3 + static_cast<int>(i));
  return passed;
}

void CloseInheritedDescriptors(const std::vector<int>& keep) {
  std::vector<int> kept = keep;
  std::sort(kept.begin(), kept.end());
  unsigned first = 3;
  for (const int fd : kept) {
    if (fd < 3 || static_cast<unsigned>(fd) < first) continue;
    if (static_cast<unsigned>(fd) > first) ::close_range(first, static_cast<unsigned>(fd) - 1, 0);
    first = static_cast<unsigned>(fd) + 1;
  }
  ::close_range(first, ~0U, 0);
}

}  // namespace helper
