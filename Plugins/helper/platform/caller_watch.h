// SPDX-License-Identifier: MIT
// The connection of the call that this thread is serving, for work that waits
// on the network: put it in the same poll() as the work's own descriptors,
// with events 0. POLLHUP (or POLLERR) on it means the caller has closed its
// end, so the wait can end at once; nobody is left to read the answer.
// A caller's half-close (no more calls on this connection) is no hang-up.
#pragma once

namespace helper {

// -1 when this thread serves no call.
int CurrentCallerFd();

// True when `fd` (a caller's connection, or -1) reports a hang-up right now.
bool CallerHasGone(int fd);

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
