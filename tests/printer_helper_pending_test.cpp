// SPDX-License-Identifier: MIT
// The plug-in library's calls that do not wait: descriptor and handler forms,
// against a real service started on demand and against a stand-in listener
// that never answers (or hangs up), counting descriptors and threads.
#include "printer_helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "common/protocol.h"
#include "platform/socket_path.h"
#include "test_support.h"

namespace helper {
namespace {

using test::ScratchDir;

size_t OpenDescriptors() { return test::CountEntries("/proc/self/fd"); }
size_t Threads() { return test::CountEntries("/proc/self/task"); }

// Generous: only a hang should ever reach it.
constexpr int kHangMs = 30000;

bool Readable(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, wait_ms) == 1 && (p.revents & POLLIN);
}

std::string Take(char* reply) {
  std::string text = reply == nullptr ? "NULL: " + std::string(printer_helper_last_error()) : reply;
  printer_helper_free(reply);
  return text;
}

// The descriptor form from start to end.
std::string Finish(printer_helper_pending* call) {
  if (call == nullptr) return "not started: " + std::string(printer_helper_last_error());
  EXPECT_TRUE(Readable(printer_helper_pending_fd(call), kHangMs));
  return Take(printer_helper_finish(call));
}

// What a handler saw.
struct Seen {
  std::promise<printer_helper_pending*> handle;  // for a handler that releases it
  std::atomic<int> runs{0};
  std::thread::id thread;
  std::string result;
  std::promise<void> done;
};

void Record(char* reply, const char* error, void* data) {
  auto* seen = static_cast<Seen*>(data);
  seen->thread = std::this_thread::get_id();
  seen->result = reply == nullptr ? "NULL: " + std::string(error) : reply;
  printer_helper_free(reply);
  ++seen->runs;
  seen->done.set_value();
}

void RecordAndRelease(char* reply, const char* error, void* data) {
  auto* seen = static_cast<Seen*>(data);
  printer_helper_pending* own = seen->handle.get_future().get();
  Record(reply, error, data);
  printer_helper_cancel(own);
}

// Each test has its own runtime directory, hence its own service (or
// stand-in), so the library finds the socket there.
class PendingCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(runtime_.path().c_str(), 0700);
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1), 0);
    std::string error;
    ASSERT_TRUE(ResolveSocketPaths(kServiceName, &paths_, &error)) << error;
  }
  void TearDown() override {
    // The service the library started reads its runtime directory from us.
    for (pid_t pid : test::ServicesOf(runtime_.path())) ::kill(pid, SIGKILL);
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  // A listener in the service's place that takes calls and never answers.
  UniqueFd StandIn() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr;
    EXPECT_TRUE(FillSocketAddress(paths_.socket, &addr));
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    return fd;
  }
  // The stand-in's end of the next call, once its request has arrived.
  static UniqueFd Accept(int listener) {
    EXPECT_TRUE(Readable(listener, kHangMs));
    UniqueFd peer(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(Readable(peer.get(), kHangMs));
    char buf[256];
    EXPECT_GT(::recv(peer.get(), buf, sizeof buf, 0), 0);
    return peer;
  }
  // Whether the library has closed its end: the stand-in reads end of file.
  static bool ClosedByLibrary(int peer) {
    char buf[256];
    ssize_t n;
    while (Readable(peer, kHangMs) && (n = ::recv(peer, buf, sizeof buf, 0)) > 0) {
    }
    return Readable(peer, 0) && ::recv(peer, buf, sizeof buf, MSG_DONTWAIT) == 0;
  }

  ScratchDir runtime_;
  ScratchDir work_;
  SocketPaths paths_;
};

TEST_F(PendingCallTest, BothFormsGiveTheBlockingCallsReplies) {
  const std::string probe = work_.File("probe");
  const std::string missing = work_.File("no/such/dir/file");
  struct Case {
    const char* operation;
    std::vector<const char*> words;
  } cases[] = {
      {"IsFilePathWritable_XPC", {probe.c_str()}},
      {"IsFilePathWritable_XPC", {missing.c_str()}},
      {"CancelFileWrite_XPC", {missing.c_str()}},
      {"SendMagicPacket_XPC", {"127.0.0.1", "zz", "NULL"}},
  };
  // The first call starts the service, the later ones find it.
  for (const Case& c : cases) {
    const int count = static_cast<int>(c.words.size());
    const std::string pending =
        Finish(printer_helper_begin_words(c.operation, count, c.words.data()));
    const std::string blocking = Take(printer_helper_call_words(c.operation, count, c.words.data()));
    EXPECT_EQ(pending, blocking) << c.operation << " " << c.words[0];
    EXPECT_EQ(pending.find("NULL"), std::string::npos) << pending;

    Seen seen;
    printer_helper_pending* call =
        printer_helper_begin_words_with_handler(c.operation, count, c.words.data(), Record, &seen);
    ASSERT_NE(call, nullptr) << printer_helper_last_error();
    ASSERT_EQ(seen.done.get_future().wait_for(std::chrono::milliseconds(kHangMs)),
              std::future_status::ready);
    EXPECT_TRUE(Readable(printer_helper_pending_fd(call), kHangMs));
    EXPECT_EQ(Take(printer_helper_finish(call)), "NULL: the reply went to the call's handler");
    EXPECT_EQ(seen.result, blocking);
    EXPECT_EQ(seen.runs, 1);
    EXPECT_NE(seen.thread, std::this_thread::get_id());
  }
  // By selector, with a ready-made request.
  EXPECT_EQ(Finish(printer_helper_begin("isFilePathWritable_XPC:reply:", probe.c_str())), "TRUE");
}

TEST_F(PendingCallTest, UnusableArgumentsFailAtOnceWithTheBlockingCallsReasons) {
  const char* one[] = {"x"};
  const char* null_word[] = {nullptr};
  struct Case {
    const char* name;  // operation, or selector when `by_selector`
    int count;
    const char* const* words;
    bool by_selector;
  } cases[] = {
      {nullptr, 1, one, false},
      {"isFilePathWritable_XPC", 1, one, false},  // not an operation name
      {"PdeSnmpGet_XPC", 1, one, false},
      {"CancelFileWrite_XPC", 1, null_word, false},
      {"CancelFileWrite_XPC", -1, one, false},
      {"IsFilePathWritable_XPC", 0, nullptr, true},  // not a selector
      {nullptr, 0, nullptr, true},
  };
  for (const Case& c : cases) {
    const std::string title = std::string(c.name ? c.name : "NULL") + "/" + std::to_string(c.count);
    EXPECT_EQ(c.by_selector ? printer_helper_begin(c.name, "x")
                            : printer_helper_begin_words(c.name, c.count, c.words),
              nullptr)
        << title;
    const std::string reason = printer_helper_last_error();
    EXPECT_EQ(c.by_selector ? printer_helper_call(c.name, "x")
                            : printer_helper_call_words(c.name, c.count, c.words),
              nullptr)
        << title;
    EXPECT_EQ(reason, printer_helper_last_error()) << title;
    EXPECT_FALSE(reason.empty()) << title;
  }

  EXPECT_EQ(printer_helper_begin_with_handler("isFilePathWritable_XPC:reply:", "x", nullptr, nullptr),
            nullptr);
  EXPECT_STREQ(printer_helper_last_error(), "no handler given");
  EXPECT_EQ(printer_helper_pending_fd(nullptr), -1);
  EXPECT_EQ(printer_helper_finish(nullptr), nullptr);
  EXPECT_EQ(printer_helper_cancel_query(nullptr), nullptr);
  printer_helper_cancel(nullptr);
}

TEST_F(PendingCallTest, CancelQueryNeedsAGetThatWatchesItsCancelFile) {
  UniqueFd listener = StandIn();
  const std::string file = work_.File("cancel");
  const char* writable[] = {file.c_str()};
  const char* unwatched[] = {"2", "NULL", file.c_str(), "100", "1", "0"};
  for (printer_helper_pending* call :
       {printer_helper_begin_words("IsFilePathWritable_XPC", 1, writable),
        printer_helper_begin_words("PdeSnmpGet_XPC", 6, unwatched)}) {
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(Take(printer_helper_cancel_query(call)),
              "NULL: not an SNMP GET with a cancel file and a cancel flag");
    printer_helper_cancel(call);
  }
}

TEST_F(PendingCallTest, StartingWaitsForNoServiceStart) {
  const size_t fds = OpenDescriptors();
  const size_t threads = test::CountThreadsSettled();
  const std::string probe = work_.File("probe");
  {
    // While another client holds the start lock, a connect cannot go on;
    // begin must return all the same, and cancel must not wait either.
    UniqueFd lock(::open(paths_.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    printer_helper_pending* abandoned =
        printer_helper_begin("isFilePathWritable_XPC:reply:", probe.c_str());
    printer_helper_pending* waiting =
        printer_helper_begin("isFilePathWritable_XPC:reply:", probe.c_str());
    ASSERT_NE(abandoned, nullptr);
    ASSERT_NE(waiting, nullptr);
    EXPECT_FALSE(Readable(printer_helper_pending_fd(waiting), 100));
    printer_helper_cancel(abandoned);
    lock.reset();
    EXPECT_EQ(Finish(waiting), "TRUE");
  }
  EXPECT_EQ(OpenDescriptors(), fds);
  EXPECT_EQ(Threads(), threads);
}

// A start lock that stays held (by a process that is no starting client)
// while nobody listens must end both forms of a call with the reason, not
// keep them waiting for ever.
TEST_F(PendingCallTest, AStartLockThatStaysHeldEndsTheCallWithItsReason) {
  const std::string probe = work_.File("probe");
  UniqueFd lock(::open(paths_.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  // On a thread of its own, so that a hang fails the test instead of stalling it.
  std::future<std::string> blocking = std::async(std::launch::async, [&] {
    return Take(printer_helper_is_file_path_writable(probe.c_str()));
  });
  printer_helper_pending* pending =
      printer_helper_begin("isFilePathWritable_XPC:reply:", probe.c_str());
  ASSERT_NE(pending, nullptr);
  const bool blocking_ended =
      blocking.wait_for(std::chrono::milliseconds(kHangMs)) == std::future_status::ready;
  const bool pending_ended =
      Readable(printer_helper_pending_fd(pending), blocking_ended ? kHangMs : 0);
  if (!blocking_ended || !pending_ended) lock.reset();  // lets a hung call go on and end
  EXPECT_TRUE(blocking_ended);
  EXPECT_TRUE(pending_ended);
  const std::string reason = blocking.get();
  EXPECT_EQ(reason.rfind("NULL: ", 0), 0u) << reason;
  EXPECT_NE(reason.find(paths_.lock), std::string::npos) << reason;
  if (pending_ended) {
    EXPECT_EQ(Take(printer_helper_finish(pending)), reason);
  } else {
    printer_helper_cancel(pending);
  }
  EXPECT_TRUE(test::ServicesOf(runtime_.path()).empty());
}

TEST_F(PendingCallTest, AbandoningClosesTheConnectionAndLeaksNothing) {
  UniqueFd listener = StandIn();
  const size_t fds = OpenDescriptors();
  const size_t threads = test::CountThreadsSettled();
  const char* words[] = {"NAME._ipp._tcp.local"};

  // Cancelled, finished too early, and cancelled before its handler ran.
  Seen seen;
  using Start = printer_helper_pending* (*)(const char* const*, Seen*);
  using End = std::string (*)(printer_helper_pending*);
  struct Case {
    const char* title;
    Start start;
    End end;
  } cases[] = {
      {"cancel",
       [](const char* const* w, Seen*) { return printer_helper_begin_words("PdeGetIpAddress_XPC", 1, w); },
       [](printer_helper_pending* c) { printer_helper_cancel(c); return std::string(); }},
      {"finish while pending",
       [](const char* const* w, Seen*) { return printer_helper_begin_words("PdeGetIpAddress_XPC", 1, w); },
       [](printer_helper_pending* c) { return Take(printer_helper_finish(c)); }},
      {"cancel with a handler",
       [](const char* const* w, Seen* s) {
         return printer_helper_begin_words_with_handler("PdeGetIpAddress_XPC", 1, w, Record, s);
       },
       [](printer_helper_pending* c) { printer_helper_cancel(c); return std::string(); }},
  };
  const std::string expected[] = {"", "NULL: the call is still pending", ""};
  for (size_t i = 0; i < std::size(cases); ++i) {
    printer_helper_pending* call = cases[i].start(words, &seen);
    ASSERT_NE(call, nullptr) << cases[i].title;
    UniqueFd peer = Accept(listener.get());
    EXPECT_FALSE(Readable(printer_helper_pending_fd(call), 0)) << cases[i].title;
    EXPECT_EQ(cases[i].end(call), expected[i]) << cases[i].title;
    EXPECT_TRUE(ClosedByLibrary(peer.get())) << cases[i].title;
  }
  EXPECT_EQ(seen.runs, 0);
  EXPECT_EQ(OpenDescriptors(), fds);
  EXPECT_EQ(Threads(), threads);
}

TEST_F(PendingCallTest, HandlerRunsOnceAndMayReleaseItsOwnHandle) {
  const size_t threads = test::CountThreadsSettled();
  const std::string probe = work_.File("probe");
  const char* words[] = {probe.c_str()};
  UniqueFd listener = StandIn();
  struct Case {
    const char* title;
    bool stand_in;  // hangs up; else the real service, started on demand
    std::string result;
  } cases[] = {
      {"connection lost", true, "NULL: connection to helper-service lost before its reply"},
      {"reply", false, "TRUE"},
  };
  for (const Case& c : cases) {
    if (!c.stand_in && listener) {
      listener.reset();
      ::unlink(paths_.socket.c_str());
    }
    Seen seen;
    printer_helper_pending* call = printer_helper_begin_words_with_handler(
        "IsFilePathWritable_XPC", 1, words, RecordAndRelease, &seen);
    ASSERT_NE(call, nullptr) << c.title;
    seen.handle.set_value(call);
    if (c.stand_in) Accept(listener.get());  // and closes it at once
    ASSERT_EQ(seen.done.get_future().wait_for(std::chrono::milliseconds(kHangMs)),
              std::future_status::ready)
        << c.title;
    EXPECT_EQ(seen.result, c.result) << c.title;
    EXPECT_EQ(seen.runs, 1) << c.title;
    EXPECT_NE(seen.thread, std::this_thread::get_id()) << c.title;
    // The thread that released its own handle ends on its own.
    for (int i = 0; i < kHangMs / 10 && Threads() != threads; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(Threads(), threads) << c.title;
  }
}

}  // namespace
}  // namespace helper
