#include "platform/caller_watch.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace helper {

namespace {
thread_local int current_caller = -1;
}  // namespace

int CurrentCallerFd() { return current_caller; }

bool CallerHasGone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool PauseWhileCallerStays(std::chrono::microseconds duration) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + duration;
  const int caller = CurrentCallerFd();
  for (;;) {
    const auto left = std::max(Clock::duration::zero(), end - Clock::now());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>(
                               std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds)
                                   .count())};
    // Events 0: only the caller's hang-up (or an error on it) ends the wait.
    pollfd watched{caller, 0, 0};
    const int ready = ::ppoll(caller >= 0 ? &watched : nullptr, caller >= 0 ? 1 : 0, &timeout,
                              nullptr);
    if (ready > 0 && (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return false;
    // A wait the kernel refuses outright would only be refused again.
    if (ready < 0 && errno != EINTR) return false;
    if (Clock::now() >= end) return true;
  }
}

ScopedCaller::ScopedCaller(int fd) : previous_(current_caller) { current_caller = fd; }

ScopedCaller::~ScopedCaller() { current_caller = previous_; }

}  // namespace helper
