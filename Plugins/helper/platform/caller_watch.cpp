#include "platform/caller_watch.h"

#include <poll.h>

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

ScopedCaller::ScopedCaller(int fd) : previous_(current_caller) { current_caller = fd; }

ScopedCaller::~ScopedCaller() { current_caller = previous_; }

}  // namespace helper
