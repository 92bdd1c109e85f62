#include "platform/caller_watch.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace helper {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct Pair {
  UniqueFd service;  // the end a call's thread watches
  UniqueFd caller;
};

Pair Connected() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A pause runs its whole course unless the caller hangs up: neither the
// absence of a caller nor a caller's half-close (no more calls) ends it.
TEST(PauseWhileCallerStaysTest, RunsItsCourseWhileTheCallerStays) {
  enum class Caller { kNone, kConnected, kHalfClosed };
  const struct {
    const char* title;
    Caller caller;
  } cases[] = {{"no caller", Caller::kNone},
               {"connected caller", Caller::kConnected},
               {"caller that half-closed", Caller::kHalfClosed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Pair pair = Connected();
    if (c.caller == Caller::kHalfClosed) {
      ASSERT_EQ(::shutdown(pair.caller.get(), SHUT_WR), 0);
    }
    const ScopedCaller scoped(c.caller == Caller::kNone ? -1 : pair.service.get());
    const auto start = Clock::now();
    EXPECT_TRUE(PauseWhileCallerStays(std::chrono::microseconds(30000)));
    EXPECT_GE(Clock::now() - start, milliseconds(30));
  }
}

// A caller that has gone, or goes during the pause, ends it: the long pause
// is bounded here only to catch a hang.
TEST(PauseWhileCallerStaysTest, EndsWhenTheCallerHangsUp) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "gone before the pause" : "gone during the pause");
    Pair pair = Connected();
    if (before) pair.caller.reset();
    auto paused = std::async(std::launch::async, [fd = pair.service.get()] {
      const ScopedCaller scoped(fd);
      return PauseWhileCallerStays(std::chrono::minutes(10));
    });
    if (!before) {
      std::this_thread::sleep_for(milliseconds(50));
      pair.caller.reset();
    }
    ASSERT_EQ(paused.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the pause outlived its caller";
    EXPECT_FALSE(paused.get());
  }
}

}  // namespace
}  // namespace helper
