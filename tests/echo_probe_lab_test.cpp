// SPDX-License-Identifier: MIT
// The probe against real peers inside the lab, through both kinds of ICMP
// socket: the lab lets the test close net.ipv4.ping_group_range, which
// forces the raw-socket path.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "XPCService/echo_probe.h"
#include "base/unique_fd.h"
#include "common/protocol.h"
#include "test_support.h"

namespace helper {
namespace {

constexpr char kPingGroupRange[] = "/proc/sys/net/ipv4/ping_group_range";

std::string LabAddress(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Sets the range for the test's duration and puts the old one back.
class PingGroupRange {
 public:
  explicit PingGroupRange(const std::string& range) : saved_(test::ReadFile(kPingGroupRange)) {
    test::WriteFile(kPingGroupRange, range);
  }
  ~PingGroupRange() { test::WriteFile(kPingGroupRange, saved_); }
  PingGroupRange(const PingGroupRange&) = delete;
  PingGroupRange& operator=(const PingGroupRange&) = delete;

 private:
  std::string saved_;
};

bool DatagramSocketAllowed() {
  return UniqueFd(::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP)).valid();
}

// The ping group range that gives the probe the datagram socket, and one that
// leaves it the raw socket.
constexpr struct {
  const char* range;
  bool datagram;
} kSocketKinds[] = {{"0 2147483647", true}, {"1 0", false}};

TEST(EchoProbeLabTest, AnsweredAndSilentAddressesThroughBothSockets) {
  HELPER_REQUIRE_LAB();
  const std::string peer = LabAddress("HELPER_LAB_PEER");
  const std::string silent = LabAddress("HELPER_LAB_SILENT");
  ASSERT_FALSE(peer.empty());
  ASSERT_FALSE(silent.empty());

  for (const auto& kind : kSocketKinds) {
    SCOPED_TRACE(kind.datagram ? "datagram socket" : "raw socket");
    const PingGroupRange range(kind.range);
    ASSERT_EQ(DatagramSocketAllowed(), kind.datagram);

    EXPECT_TRUE(sendEchoAndRecvReply("127.0.0.1", 2000));
    EXPECT_TRUE(sendEchoAndRecvReply(peer.c_str(), 2000));
    EXPECT_FALSE(sendEchoAndRecvReply(silent.c_str(), 300));
    EXPECT_FALSE(sendEchoAndRecvReply(peer.c_str(), -1));
  }
}

constexpr char kIgnoreEchoes[] = "/proc/sys/net/ipv4/icmp_echo_ignore_all";

using Bytes = std::vector<uint8_t>;

// While it lives, the lab's kernel answers no echo request, and a thread
// answers each one it sees on loopback with what `forge` makes of the
// request's ICMP bytes, from the address that was probed.
class Forger {
 public:
  using Forge = std::function<std::vector<Bytes>(const Bytes& request)>;
  explicit Forger(Forge forge)
      : forge_(std::move(forge)),
        saved_(test::ReadFile(kIgnoreEchoes)),
        socket_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)) {
    test::WriteFile(kIgnoreEchoes, "1");
    thread_ = std::thread([this] { Serve(); });
  }
  ~Forger() {
    stop_ = true;
    thread_.join();
    test::WriteFile(kIgnoreEchoes, saved_);
  }
  Forger(const Forger&) = delete;
  Forger& operator=(const Forger&) = delete;

  bool ready() const { return socket_.valid(); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd readable{socket_.get(), POLLIN, 0};
      if (::poll(&readable, 1, 10) <= 0) continue;
      uint8_t buffer[2000];
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const ssize_t n = ::recvfrom(socket_.get(), buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n < 20) continue;
      const size_t header = size_t{buffer[0] & 0x0Fu} * 4;
      if (header >= static_cast<size_t>(n) || buffer[header] != 8) continue;
      const Bytes request(buffer + header, buffer + n);
      for (Bytes reply : forge_(request)) {
        reply[2] = reply[3] = 0;
        const uint16_t sum = icmpChecksum(reply.data(), static_cast<int32_t>(reply.size()));
        std::memcpy(&reply[2], &sum, sizeof sum);
        ::sendto(socket_.get(), reply.data(), reply.size(), 0,
                 reinterpret_cast<const sockaddr*>(&from), from_length);
      }
    }
  }

  Forge forge_;
  std::string saved_;
  UniqueFd socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Bytes Changed(Bytes bytes, size_t at) {
  bytes[0] = 0;  // echo reply
  if (at != 0) bytes[at] ^= 0x5A;
  return bytes;
}

// Forged replies from the probed address: right type, but identifier,
// sequence number or data not the ones sent. As ping does, the probe takes
// none of them; the genuine reply from the same forger shows it would hear one.
TEST(EchoProbeLabTest, ForgedRepliesAreNotTaken) {
  HELPER_REQUIRE_LAB();
  const struct {
    const char* title;
    std::vector<size_t> changed;  // the byte each reply changes; 0 none
    bool answered;
  } forgeries[] = {
      {"genuine reply", {0}, true},
      {"another identifier", {5}, false},
      {"another sequence number", {7}, false},
      {"other data", {27}, false},
      {"all three", {5, 7, 8}, false},
  };
  for (const auto& kind : kSocketKinds) {
    SCOPED_TRACE(kind.datagram ? "datagram socket" : "raw socket");
    const PingGroupRange range(kind.range);
    ASSERT_EQ(DatagramSocketAllowed(), kind.datagram);
    for (const auto& f : forgeries) {
      const Forger forger([&f](const Bytes& request) {
        std::vector<Bytes> replies;
        for (const size_t at : f.changed) replies.push_back(Changed(request, at));
        return replies;
      });
      ASSERT_TRUE(forger.ready());
      EXPECT_EQ(sendEchoAndRecvReply("127.0.0.1", f.answered ? 5000 : 500), f.answered)
          << f.title;
    }
  }
}

TEST(EchoProbeLabTest, ThroughTheClient) {
  HELPER_REQUIRE_LAB();
  const test::RunResult run =
      test::Run(test::ClientPath(), {"SendEchoAndRecvReply_XPC", "127.0.0.1", "500"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "SendEchoAndRecvReply_XPC=TRUE\n") << run.err;
}

// The programs as an ordinary user would have them: copies outside the build
// tree (which that user may not be able to enter), the service with or
// without cap_net_raw in its permitted file capability, and a runtime
// directory of that user's own.
class UserInstall {
 public:
  UserInstall(uid_t uid, bool net_raw) : uid_(uid) {
    namespace fs = std::filesystem;
    ::chmod(dir_.path().c_str(), 0755);
    fs::copy_file(test::ClientPath(), Client());
    fs::copy_file(test::ServicePath(), Service());
    ::mkdir(Runtime().c_str(), 0700);
    EXPECT_EQ(::chown(Runtime().c_str(), uid, uid), 0);
    ::mkdir(Reports().c_str(), 0700);
    EXPECT_EQ(::chown(Reports().c_str(), uid, uid), 0);
    if (net_raw) {
      const std::unique_ptr<std::remove_pointer_t<cap_t>, int (*)(void*)> caps(
          ::cap_from_text("cap_net_raw+p"), ::cap_free);
      // Fails where the file system keeps no security attributes.
      EXPECT_EQ(::cap_set_file(Service().c_str(), caps.get()), 0)
          << "setcap refused on " << Service() << ": " << std::strerror(errno);
    }
  }
  ~UserInstall() {
    if (const pid_t pid = ServicePid(); pid > 0) ::kill(pid, SIGKILL);
    for (const auto& report : std::filesystem::directory_iterator(Reports())) {
      ADD_FAILURE() << "sanitizer report " << report.path() << ":\n"
                    << test::ReadFile(report.path());
    }
  }
  UserInstall(const UserInstall&) = delete;
  UserInstall& operator=(const UserInstall&) = delete;

  test::RunResult Call(const std::vector<std::string>& words) const {
    std::vector<std::string> args = {"--reuid=" + std::to_string(uid_),
                                     "--regid=" + std::to_string(uid_), "--clear-groups", Client()};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<std::string> env = test::SanitizerEnvironmentFor(Reports(), dir_.path());
    env.push_back("XDG_RUNTIME_DIR=" + Runtime());
    return test::Run("/usr/bin/setpriv", args, env);
  }
  pid_t ServicePid() const {
    const std::string pid = test::ReadFile(Runtime() + "/" + std::string(kServiceName) + ".lock");
    return pid.empty() ? -1 : static_cast<pid_t>(std::atol(pid.c_str()));
  }
  std::string Client() const { return dir_.File("helper-client"); }
  std::string Service() const { return dir_.File("helper-service"); }
  std::string Runtime() const { return dir_.File("runtime"); }
  std::string Reports() const { return dir_.File("reports"); }

 private:
  test::ScratchDir dir_;
  uid_t uid_;
};

TEST(EchoProbeLabTest, AnOrdinaryUserProbesThroughThePermittedCapabilityOnly) {
  HELPER_REQUIRE_LAB();
  // The stock range admits no group, so only the raw socket can ping.
  const PingGroupRange stock("1 0");
  constexpr uid_t kNobody = 65534;

  const UserInstall plain(kNobody, false);
  EXPECT_EQ(plain.Call({"SendEchoAndRecvReply_XPC", "127.0.0.1", "2000"}).out,
            "SendEchoAndRecvReply_XPC=FALSE\n");
  // The self-check names the problem and both ways out.
  const test::RunResult plain_check = plain.Call({"--self-check"});
  EXPECT_EQ(plain_check.status, 1);
  EXPECT_NE(plain_check.out.find("PROBLEM: ICMP probes answer FALSE: no datagram socket and no "
                                 "cap_net_raw; fix: as root: apt install libcap2-bin, then "
                                 "dpkg-reconfigure printer-helper (the Debian package) or setcap "
                                 "cap_net_raw+p " +
                                 plain.Service() + "; or widen net.ipv4.ping_group_range (now 1 0)"),
            std::string::npos)
      << plain_check.out;

  const UserInstall capable(kNobody, true);
  const test::RunResult run = capable.Call({"SendEchoAndRecvReply_XPC", "127.0.0.1", "2000"});
  EXPECT_EQ(run.out, "SendEchoAndRecvReply_XPC=TRUE\n") << run.err;
  // Idle between calls, the service holds the capability as permitted only,
  // and nothing else.
  const pid_t pid = capable.ServicePid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(test::StatusField(pid, "Uid").substr(0, 5), "65534");
  EXPECT_EQ(test::StatusField(pid, "CapEff"), "0000000000000000");
  EXPECT_EQ(test::StatusField(pid, "CapPrm"), "0000000000002000");
  EXPECT_EQ(test::StatusField(pid, "CapInh"), "0000000000000000");
  EXPECT_NE(capable.Call({"--self-check"})
                .out.find("ok: ICMP probe of 127.0.0.1 answered, through cap_net_raw on " +
                          capable.Service()),
            std::string::npos);
  // The capability is raised for each probe anew.
  EXPECT_EQ(capable.Call({"SendEchoAndRecvReply_XPC", "127.0.0.1", "2000"}).out,
            "SendEchoAndRecvReply_XPC=TRUE\n");
  EXPECT_EQ(test::StatusField(pid, "CapEff"), "0000000000000000");
}

}  // namespace
}  // namespace helper
