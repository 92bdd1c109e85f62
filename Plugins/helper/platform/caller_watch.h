// SPDX-License-Identifier: MIT
// The connection of the call that this thread is serving, for work that waits
// on the network: put it in the same poll() as the work's own descriptors,
// with events 0. POLLHUP (or POLLERR) on it means the caller has closed its
// end, so the wait can end at once; nobody is left to read the answer.
// A caller's half-close (no more calls on this connection) is no hang-up.
#pragma once

#include <chrono>

namespace helper {

// -1 when this thread serves no call.
int CurrentCallerFd();

// True when `fd` (a caller's connection, or -1) reports a hang-up right now.
bool CallerHasGone(int fd);

// Sleeps for `duration` or until the caller of the call this thread serves
// hangs up, whichever comes first: a pause that nobody waits for any more
// must not hold a worker. True when the whole pause passed.
bool PauseWhileCallerStays(std::chrono::microseconds duration);

// Marks the calls this thread serves within its scope as coming from `fd`.
class ScopedCaller {
 public:
  explicit ScopedCaller(int fd);
  ~ScopedCaller();
  ScopedCaller(const ScopedCaller&) = delete;
  ScopedCaller& operator=(const ScopedCaller&) = delete;

 private:
  int previous_;
};

}  // namespace helper
