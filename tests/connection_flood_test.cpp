// SPDX-License-Identifier: MIT
// A real helper-service with its default settings under more connections
// than it serves at once: every client is answered or turned away cleanly,
// nothing stays behind, and the service goes on answering.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "common/protocol.h"
#include "platform/frame.h"
#include "platform/socket_path.h"
#include "platform/transport_server.h"
#include "test_support.h"

namespace helper {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 300;  // well past the 128 served at once

// Connects with a generous receive bound, so that a service that never
// answers fails the test instead of hanging it.
UniqueFd Connect(const std::string& path) {
  sockaddr_un addr;
  if (!FillSocketAddress(path, &addr)) return {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval bound{60, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

long StatusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// True once the service has closed `fd` (anything it sent first is
// dropped); false when it stays open for the whole `guard`.
bool ClosedWithin(int fd, std::chrono::milliseconds guard) {
  const auto give_up = std::chrono::steady_clock::now() + guard;
  for (;;) {
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

long Descriptors(pid_t pid) {
  long count = 0;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  while (const dirent* e = ::readdir(dir)) count += e->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

class ConnectionFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test holds as many connections as the service does; the service
    // takes its whole allowance itself and holds at most half of it.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    bound_ = ServerOptions{}.max_connections;
    if (limit.rlim_cur != RLIM_INFINITY) bound_ = std::min<size_t>(bound_, limit.rlim_cur / 2);
    ::chmod(runtime_.path().c_str(), 0700);
    socket_ = runtime_.path() + "/" + std::string(kServiceName) + ".sock";
    const std::string env = "XDG_RUNTIME_DIR=" + runtime_.path();
    const std::string program = test::ServicePath();
    service_ = ::fork();
    if (service_ == 0) {
      ::putenv(const_cast<char*>(env.c_str()));
#ifdef HELPER_ASAN
      // Freed memory that the sanitizer holds back would read as resident
      // growth; leaks proper are the leak checker's business.
      const char* inherited = std::getenv("ASAN_OPTIONS");
      ::setenv("ASAN_OPTIONS",
               (std::string(inherited ? inherited : "") +
                ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=0")
                   .c_str(),
               1);
#endif
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(service_, 0);
    for (int i = 0; i < 500 && !Connect(socket_); ++i) std::this_thread::sleep_for(10ms);
  }
  void TearDown() override {
    if (service_ > 0) {
      ::kill(service_, SIGKILL);
      ::waitpid(service_, nullptr, 0);
    }
  }

  // The reply to one path test on a fresh connection, or "<refused>".
  std::string ProbeOnce() {
    UniqueFd fd = Connect(socket_);
    std::string reply = "<refused>";
    if (fd && frame::Write(fd.get(), frame::EncodeCall("isFilePathWritable_XPC:reply:", work_.File("p")))) {
      if (frame::Read(fd.get(), &reply) != frame::Status::kOk) reply = "<closed>";
    }
    return reply;
  }

  bool ServiceAlive() {
    return ::waitpid(service_, nullptr, WNOHANG) == 0 && ::kill(service_, 0) == 0;
  }

  // Waits until the service holds at least `count` descriptors.
  long AwaitDescriptors(long count) {
    long descriptors = -1;
    for (int i = 0; i < 500 && (descriptors = Descriptors(service_)) < count; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return descriptors;
  }

  test::ScratchDir runtime_;
  test::ScratchDir work_;
  std::string socket_;
  pid_t service_ = -1;
  size_t bound_ = 0;  // the connections the service holds at once
};

TEST_F(ConnectionFloodTest, EveryClientIsServedOrTurnedAwayAndTheServiceCarriesOn) {
  ASSERT_EQ(ProbeOnce(), "TRUE");
  std::this_thread::sleep_for(300ms);  // the probe's connection thread ends
  const long threads_before = StatusField(service_, "Threads");
  const long descriptors_before = Descriptors(service_);

  // All connect first, so that the service holds its bound while the rest
  // queue; then every one calls at once. Some leave before their reply, some
  // make a second call on the same connection.
  std::barrier start(kClients);
  std::atomic<int> answered{0}, refused{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      UniqueFd fd = Connect(socket_);
      start.arrive_and_wait();
      if (!fd) {
        ++refused;
        return;
      }
      const std::string path = work_.File("f" + std::to_string(i));
      const int calls = i % 7 == 0 ? 2 : 1;
      for (int c = 0; c < calls; ++c) {
        if (!frame::Write(fd.get(), frame::EncodeCall("isFilePathWritable_XPC:reply:", path))) {
          ++refused;
          return;
        }
        if (i % 10 == 3) return;  // gone before the reply
        std::string reply;
        const frame::Status status = frame::Read(fd.get(), &reply);
        if (status == frame::Status::kClosed) {
          ++refused;
          return;
        }
        if (status != frame::Status::kOk || reply != "TRUE") {
          ++wrong;
          return;
        }
      }
      ++answered;
    });
  }
  for (std::thread& t : clients) t.join();

  int leaving = 0;
  for (int i = 0; i < kClients; ++i) leaving += i % 10 == 3;
  EXPECT_EQ(wrong, 0) << "a reply was garbled or never came";
  EXPECT_EQ(answered + refused, kClients - leaving);
  EXPECT_GT(answered, 0);
  ASSERT_TRUE(ServiceAlive());
  EXPECT_EQ(ProbeOnce(), "TRUE") << "the next client must be answered";

  // Every descriptor of the flood goes away again, and of its up to 128
  // connection threads all but those kept waiting for the next connection
  // (the transport's bound on idle threads; a sanitizer's own thread is
  // counted in `threads_before`).
  const long thread_bound = threads_before + static_cast<long>(ServerOptions{}.max_idle_threads);
  long threads = -1, descriptors = -1;
  for (int i = 0; i < 100; ++i) {
    threads = StatusField(service_, "Threads");
    descriptors = Descriptors(service_);
    if (threads <= thread_bound && descriptors <= descriptors_before) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(threads, thread_bound);
  EXPECT_LE(descriptors, descriptors_before);
  // The path tests left none of their probe files behind.
  int left = 0;
  for (int i = 0; i < kClients; ++i) left += ::access(work_.File("f" + std::to_string(i)).c_str(), F_OK) == 0;
  EXPECT_EQ(left, 0);
}

// Connections that stay idle, or stop inside their first frame, cost the
// service no thread: with hundreds of them held open, the next call through
// the real helper-client and a raw one on a fresh connection are answered.
TEST_F(ConnectionFloodTest, HeldConnectionsStarveNobody) {
  ASSERT_EQ(ProbeOnce(), "TRUE");
  std::this_thread::sleep_for(300ms);
  const long threads_before = StatusField(service_, "Threads");
  const long descriptors_before = Descriptors(service_);

  constexpr int kIdle = 300, kHalfSent = 100;
  const std::string call = frame::EncodeCall("isFilePathWritable_XPC:reply:", "/x");
  std::string frame = {0, 0, 0, static_cast<char>(call.size())};
  frame += call;
  std::vector<UniqueFd> held;
  for (int i = 0; i < kIdle + kHalfSent; ++i) {
    held.push_back(Connect(socket_));
    ASSERT_TRUE(held.back()) << i;
    if (i >= kIdle) {
      const size_t part = 1 + static_cast<size_t>(i) % (frame.size() - 1);  // a header's byte to all but one
      ASSERT_EQ(::send(held.back().get(), frame.data(), part, MSG_NOSIGNAL), static_cast<ssize_t>(part));
    }
  }
  // The service holds every one of them (the bound on connections is far
  // above), rather than leaving them in its backlog.
  long descriptors = -1;
  for (int i = 0; i < 300 && (descriptors = Descriptors(service_)) < descriptors_before + kIdle + kHalfSent;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(descriptors, descriptors_before + kIdle + kHalfSent);

  // Bounded well past the client's own limits, so that a stuck service
  // fails here instead of hanging the run.
  const test::RunResult run = test::Run(test::ClientPath(), {"IsFilePathWritable_XPC", work_.File("c")},
                                        {"XDG_RUNTIME_DIR=" + runtime_.path()}, 20);
  EXPECT_EQ(run.out, "IsFilePathWritable_XPC=TRUE\n") << run.err;
  EXPECT_EQ(ProbeOnce(), "TRUE");
  EXPECT_LE(StatusField(service_, "Threads"),
            threads_before + static_cast<long>(ServerOptions{}.max_idle_threads));

  held.clear();
  for (int i = 0; i < 100 && (descriptors = Descriptors(service_)) > descriptors_before; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(descriptors, descriptors_before);
  EXPECT_TRUE(ServiceAlive());
}

// A plug-in that leaks connections fills the service's bound with idle
// ones: a new caller takes the place of the longest idle instead of waiting
// in the backlog for one to reach its idle limit.
TEST_F(ConnectionFloodTest, AtTheBoundTheLongestIdleConnectionsGiveWay) {
  ASSERT_EQ(ProbeOnce(), "TRUE");
  std::this_thread::sleep_for(300ms);
  const long descriptors_before = Descriptors(service_);
  std::vector<UniqueFd> idle;
  for (size_t i = 0; i < bound_; ++i) {
    // The first is idle longest, by a margin.
    if (i == 1) std::this_thread::sleep_for(100ms);
    idle.push_back(Connect(socket_));
    ASSERT_TRUE(idle.back()) << i;
  }
  ASSERT_GE(AwaitDescriptors(descriptors_before + static_cast<long>(bound_)),
            descriptors_before + static_cast<long>(bound_));
  std::this_thread::sleep_for(300ms);  // fresh connections are spared a moment

  // Bounded far below the idle limit the old service made them wait for.
  const test::RunResult run = test::Run(test::ClientPath(), {"IsFilePathWritable_XPC", work_.File("c")},
                                        {"XDG_RUNTIME_DIR=" + runtime_.path()}, 20);
  EXPECT_EQ(run.out, "IsFilePathWritable_XPC=TRUE\n") << run.err;
  EXPECT_TRUE(ClosedWithin(idle[0].get(), 5s));
  EXPECT_FALSE(ClosedWithin(idle[1].get(), 0ms));
  EXPECT_FALSE(ClosedWithin(idle.back().get(), 0ms));
  EXPECT_EQ(ProbeOnce(), "TRUE");
  EXPECT_TRUE(ServiceAlive());
}

// Many connections that each send most of a large frame and stop: the
// service holds no more than its cap for them all together, closing the
// one holding most first, and gives the memory back once they leave.
TEST_F(ConnectionFloodTest, PartFramesAreCappedInTotalAndTheirMemoryGoesBack) {
  ASSERT_EQ(ProbeOnce(), "TRUE");
  std::this_thread::sleep_for(300ms);
  const long rss_before = StatusField(service_, "VmRSS");
  const long descriptors_before = Descriptors(service_);
  const long cap_kib = static_cast<long>(ServerOptions{}.max_buffered / 1024);

  const auto part_frame = [](size_t bytes) {
    const uint32_t size = frame::kMaxPayload;
    std::string part = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                        static_cast<char>(size >> 8), static_cast<char>(size)};
    part.resize(4 + bytes, 'x');
    return part;
  };
  const std::string biggest = part_frame(frame::kMaxPayload - 1);
  const std::string part = part_frame(600 * 1024);
  // Twice the cap's worth; the one holding most comes first.
  const size_t count = 2 * ServerOptions{}.max_buffered / part.size();
  std::vector<UniqueFd> held;
  for (size_t i = 0; i <= count; ++i) {
    held.push_back(Connect(socket_));
    ASSERT_TRUE(held.back()) << i;
    const std::string& bytes = i == 0 ? biggest : part;
    // A connection the service has closed refuses the rest.
    ::send(held.back().get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Already closed when the sends end, long before its frame's time runs out.
  EXPECT_TRUE(ClosedWithin(held[0].get(), 1s)) << "the connection holding most goes first";
  int open = 0;
  for (size_t i = 1; i < held.size(); ++i) open += !ClosedWithin(held[i].get(), 0ms);
  EXPECT_GE(open, cap_kib / 1024 / 2) << "the rest fit under the cap";
#ifndef HELPER_TSAN  // the race detector's shadow memory makes resident sizes meaningless
  // The peak, beyond the service's idle size: the cap and an allowance for
  // the allocator and the frames in flight.
  EXPECT_LE(StatusField(service_, "VmHWM"), rss_before + cap_kib + 16 * 1024);
#endif

  held.clear();
  long descriptors = -1;
  for (int i = 0; i < 100 && (descriptors = Descriptors(service_)) > descriptors_before; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(descriptors, descriptors_before);
  long rss = -1;
  for (int i = 0; i < 100 && (rss = StatusField(service_, "VmRSS")) > rss_before + 4096; ++i) {
    std::this_thread::sleep_for(100ms);
  }
#ifndef HELPER_TSAN
  EXPECT_LE(rss, rss_before + 4096) << "resident KiB, idle before: " << rss_before;
#endif
  EXPECT_EQ(ProbeOnce(), "TRUE");
}

}  // namespace
}  // namespace helper
