// SPDX-License-Identifier: MIT
// The transport in-process: a server on a scratch socket serving fake exported
// objects through the service's selector mapping, and raw clients that
// misbehave.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "XPCService/service_delegate.h"
#include "platform/caller_watch.h"
#include "platform/frame.h"
#include "platform/socket_path.h"
#include "platform/transport_server.h"
#include "test_support.h"

namespace helper {
namespace {

using namespace std::chrono_literals;

// Answers every call with its method's selector and the request; the echo
// method sleeps first, long enough for a client to walk away.
class FakeExported final : public XPC_Protocol5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61 {
 public:
  void isFilePathWritable_XPC(const RequestString& r, const ReplyHandler& h) override { h("path:" + r.value_or("<none>")); }
  void writeDictionaryToPlistFile_XPC(const RequestString&, const ReplyHandler& h) override { h("plist"); }
  void sendMagicPacket_XPC(const RequestString&, const ReplyHandler& h) override {
    {
      std::lock_guard<std::mutex> lock(serving_mutex);
      serving_threads.insert(::gettid());
    }
    h("0");
  }
  // Every thread that served a magic packet call.
  static inline std::mutex serving_mutex;
  static inline std::set<pid_t> serving_threads;
  void sendEchoAndRecvReply_XPC(const RequestString&, const ReplyHandler& h) override {
    std::this_thread::sleep_for(300ms);
    h("slow");
  }
  void pdeSnmpGet_XPC(const RequestString&, const ReplyHandler& h) override { h("FALSE"); }
  void cancelFileWrite_XPC(const RequestString&, const ReplyHandler& h) override { h("FALSE"); }
  // Waits a while for its caller to hang up, as the network waits do.
  void pdeGetIpAddress_XPC(const RequestString&, const ReplyHandler& h) override {
    const int caller = CurrentCallerFd();
    const auto give_up = std::chrono::steady_clock::now() + 300ms;
    while (!CallerHasGone(caller) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    if (CallerHasGone(caller)) ++hangups_seen;
    h(caller >= 0 ? "stayed" : "no caller");
  }
  static inline std::atomic<int> hangups_seen{0};
};

UniqueFd Connect(const std::string& path) {
  sockaddr_un addr;
  if (!FillSocketAddress(path, &addr)) return {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

// Sends one call; the reply, or "<closed>" when the service hung up.
std::string Call(int fd, std::string_view selector, const RequestString& request) {
  if (!frame::Write(fd, frame::EncodeCall(selector, request))) return "<closed>";
  std::string reply;
  frame::Reader reader(fd);
  return reader.Next(&reply) == frame::Status::kOk ? reply : "<closed>";
}

// Reads and drops whatever comes until the service closes the connection;
// false when it stays open for the whole `guard`.
bool ClosedByService(int fd, std::chrono::milliseconds guard) {
  const auto give_up = std::chrono::steady_clock::now() + guard;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

int OpenDescriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.idle_exit = 500ms;
    options.max_connections = 4;
    Start(options);
  }
  void TearDown() override {
    if (thread_.joinable()) thread_.join();
  }

  void Start(const ServerOptions& options) {
    ::chmod(dir_.path().c_str(), 0777);  // so that another user could reach it
    path_ = dir_.File("s.sock");
    sockaddr_un addr;
    ASSERT_TRUE(FillSocketAddress(path_, &addr));
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 64), 0);
    ::chmod(path_.c_str(), 0777);
    server_ = std::make_unique<TransportServer>(
        std::move(listener), "", "", /*activated=*/true,
        [](std::shared_ptr<const CallerView>) { return CallHandlerFor(std::make_shared<FakeExported>()); }, options);
    thread_ = std::thread([this] {
      server_->Run();
      finished_ = true;
    });
  }

  test::ScratchDir dir_;
  std::string path_;
  std::unique_ptr<TransportServer> server_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
};

// A server of its own, with the limits on held connections shortened.
class TransportLimitsTest : public TransportTest {
 protected:
  void SetUp() override {}
};

TEST_F(TransportTest, ServesCallsInOrderAndClosesOnlyBadConnections) {
  UniqueFd good = Connect(path_);
  ASSERT_TRUE(good);
  EXPECT_EQ(Call(good.get(), "isFilePathWritable_XPC:reply:", "/x"), "path:/x");
  EXPECT_EQ(Call(good.get(), "isFilePathWritable_XPC:reply:", std::nullopt), "path:<none>");

  const char* refused[] = {"cancelFileReadThread:", "isFilePathWritable_XPC", "nope"};
  for (const char* selector : refused) {
    UniqueFd bad = Connect(path_);
    EXPECT_EQ(Call(bad.get(), selector, "x"), "<closed>") << selector;
  }
  UniqueFd oversized = Connect(path_);
  const unsigned char huge[4] = {0x7F, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(::send(oversized.get(), huge, 4, MSG_NOSIGNAL), 4);
  std::string reply;
  frame::Reader reader(oversized.get());
  EXPECT_EQ(reader.Next(&reply), frame::Status::kClosed);

  // A request right at the cap still gets through.
  const std::string big(frame::kMaxPayload - 64, 'p');
  EXPECT_EQ(Call(good.get(), "isFilePathWritable_XPC:reply:", big).size(), big.size() + 5);
  EXPECT_EQ(Call(good.get(), "pdeSnmpGet_XPC:reply:", "x"), "FALSE");
}

TEST_F(TransportTest, AClientThatLeavesMidCallCostsNothing) {
  {
    UniqueFd warm = Connect(path_);
    EXPECT_EQ(Call(warm.get(), "sendMagicPacket_XPC:reply:", ""), "0");
  }
  std::this_thread::sleep_for(100ms);
  const int before = OpenDescriptors();
  for (int i = 0; i < 8; ++i) {
    UniqueFd leaving = Connect(path_);
    ASSERT_TRUE(frame::Write(leaving.get(), frame::EncodeCall("sendEchoAndRecvReply_XPC:reply:", "")));
  }  // closed before the slow reply
  UniqueFd next = Connect(path_);
  EXPECT_EQ(Call(next.get(), "sendMagicPacket_XPC:reply:", ""), "0");
  next.reset();
  std::this_thread::sleep_for(800ms);  // the slow calls end and their threads go
  EXPECT_LE(OpenDescriptors(), before);
}

// Thread ids are not reused soon, so a thread made per connection would show
// as a new id for every call.
TEST_F(TransportTest, ConnectionsOneAfterAnotherAreServedByKeptThreads) {
  for (int i = 0; i < 3; ++i) {
    UniqueFd warm = Connect(path_);
    EXPECT_EQ(Call(warm.get(), "sendMagicPacket_XPC:reply:", ""), "0");
  }
  {
    std::lock_guard<std::mutex> lock(FakeExported::serving_mutex);
    FakeExported::serving_threads.clear();
  }
  for (int i = 0; i < 200; ++i) {
    UniqueFd fd = Connect(path_);
    ASSERT_EQ(Call(fd.get(), "sendMagicPacket_XPC:reply:", ""), "0");
  }
  std::lock_guard<std::mutex> lock(FakeExported::serving_mutex);
  EXPECT_LE(FakeExported::serving_threads.size(), ServerOptions{}.max_idle_threads + 1);
}

TEST_F(TransportTest, MoreConnectionsThanTheBoundWaitTheirTurn) {
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 12; ++i) {
    clients.emplace_back([&] {
      UniqueFd fd = Connect(path_);
      if (Call(fd.get(), "sendEchoAndRecvReply_XPC:reply:", "") == "slow") ++answered;
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(answered, 12);
}

// A call's waits watch its caller's connection: a half-close (the one-call
// client's "no more calls") is no hang-up, a close is, and the service keeps
// the connection open for the call until it ends.
TEST_F(TransportTest, ACallSeesItsCallerHangUpButNotAHalfClose) {
  const int before = FakeExported::hangups_seen;
  UniqueFd half = Connect(path_);
  ASSERT_TRUE(frame::Write(half.get(), frame::EncodeCall("pdeGetIpAddress_XPC:reply:", "x")));
  ASSERT_EQ(::shutdown(half.get(), SHUT_WR), 0);
  std::string reply;
  frame::Reader reader(half.get());
  ASSERT_EQ(reader.Next(&reply), frame::Status::kOk);
  EXPECT_EQ(reply, "stayed");
  EXPECT_EQ(FakeExported::hangups_seen, before);

  for (int i = 0; i < 3; ++i) {
    UniqueFd gone = Connect(path_);
    ASSERT_TRUE(frame::Write(gone.get(), frame::EncodeCall("pdeGetIpAddress_XPC:reply:", "x")));
  }
  for (int i = 0; i < 500 && FakeExported::hangups_seen < before + 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(FakeExported::hangups_seen, before + 3);
  UniqueFd next = Connect(path_);
  EXPECT_EQ(Call(next.get(), "sendMagicPacket_XPC:reply:", ""), "0");
}

TEST_F(TransportTest, RefusesPeersOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    UniqueFd fd = Connect(path_);
    if (!fd) ::_exit(4);
    ::_exit(Call(fd.get(), "isFilePathWritable_XPC:reply:", "/x") == "<closed>" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's call must be refused";
  UniqueFd own = Connect(path_);
  EXPECT_EQ(Call(own.get(), "isFilePathWritable_XPC:reply:", "/y"), "path:/y");
}

// Each way of holding a connection without making a call ends with the
// connection closed by the service; a connection that keeps calling stays.
TEST_F(TransportLimitsTest, StalledPeersAreClosedAndCallingOnesKept) {
  ServerOptions options;
  options.idle_exit = 500ms;
  options.frame_timeout = 200ms;
  options.connection_idle = 400ms;
  Start(options);
  const std::string call = frame::EncodeFrame(frame::EncodeCall("isFilePathWritable_XPC:reply:", "/x"));
  // A frame announcing far more than a byte every few milliseconds brings
  // within the guard below.
  const std::string long_frame = frame::EncodeFrame(frame::EncodeCall(
      "isFilePathWritable_XPC:reply:", std::string(4000, 'x')));
  const struct {
    const char* title;
    std::string sent;
    bool trickled;  // a byte at a time, each while the last is still fresh
  } stalled[] = {
      {"nothing sent", "", false},
      {"half a header", call.substr(0, 2), false},
      {"header and part of the call", call.substr(0, 9), false},
      {"a frame trickled in byte by byte", long_frame, true},
      {"one call answered, then nothing", call, false},
  };
  std::vector<UniqueFd> held;
  std::atomic<bool> stop{false};
  std::vector<std::thread> tricklers;
  for (const auto& s : stalled) {
    held.push_back(Connect(path_));
    ASSERT_TRUE(held.back()) << s.title;
    const int fd = held.back().get();
    if (!s.trickled) {
      ASSERT_EQ(::send(fd, s.sent.data(), s.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.sent.size()));
      continue;
    }
    tricklers.emplace_back([&stop, fd, bytes = s.sent] {
      for (const char byte : bytes) {
        if (stop || ::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_TRUE(ClosedByService(held[i].get(), 5s)) << stalled[i].title;
  }
  stop = true;
  for (std::thread& t : tricklers) t.join();

  // Calls with pauses shorter than the idle limit, for longer than it.
  UniqueFd calling = Connect(path_);
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(Call(calling.get(), "isFilePathWritable_XPC:reply:", "/k"), "path:/k") << i;
    std::this_thread::sleep_for(100ms);
  }
}

// A peer that sends a call and never reads its large reply: the one worker
// goes on to the next call, and the reply is dropped at its deadline.
TEST_F(TransportLimitsTest, AReplyNobodyReadsHoldsNoWorker) {
  ServerOptions options;
  options.idle_exit = 500ms;
  options.max_workers = 1;
  options.reply_timeout = 300ms;
  Start(options);
  UniqueFd never_reads = Connect(path_);
  const std::string big(frame::kMaxPayload - 64, 'p');  // its reply far exceeds a socket buffer
  ASSERT_TRUE(frame::Write(never_reads.get(), frame::EncodeCall("isFilePathWritable_XPC:reply:", big)));

  UniqueFd next = Connect(path_);
  const timeval bound{5, 0};
  ::setsockopt(next.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  EXPECT_EQ(Call(next.get(), "isFilePathWritable_XPC:reply:", "/y"), "path:/y");

  // The service hangs up with the reply unsent: part of it, then the end.
  pollfd hangup{never_reads.get(), 0, 0};
  ASSERT_EQ(::poll(&hangup, 1, 5000), 1);
  EXPECT_TRUE(hangup.revents & POLLHUP);
  std::string reply;
  frame::Reader reader(never_reads.get());
  EXPECT_EQ(reader.Next(&reply), frame::Status::kBroken);
}

}  // namespace
}  // namespace helper
