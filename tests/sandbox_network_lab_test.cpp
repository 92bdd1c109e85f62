// SPDX-License-Identifier: MIT
// Callers in a bubblewrap sandbox, inside the lab: helper-client run under
// bwrap with the host's file system (and so the service's socket) bound in
// calls the service of this test, which runs outside. A sandbox without
// network gets no network work from it: every network operation answers
// its failure form and catchers on the address asked for hear nothing. A
// sandbox that shares the network is served as before. Each runs as root
// and as an ordinary user, whose bwrap makes a user namespace as well, as
// Flatpak's does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "test_support.h"

namespace helper {
namespace {

using test::RunResult;

constexpr const char kBwrap[] = "/usr/bin/bwrap";
// Used by no other lab test, so no other test's packets reach the catchers.
constexpr const char kCatcherAddress[] = "127.0.0.77";
// The ordinary user; no other lab test uses it.
constexpr uid_t kUser = 64731;
constexpr const char kIntegerOid[] = "1.3.6.1.4.1.99999.1.1.0";  // -42 at the lab's snmpd

UniqueFd UdpCatcher(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = ::inet_addr(kCatcherAddress);
  if (fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fd.reset();
  return fd;
}

// Sees every ICMP message on the lab's loopback, echo requests included.
UniqueFd IcmpCatcher() {
  return UniqueFd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP));
}

// Datagrams waiting at a UDP catcher, taken from it.
size_t Drain(int fd) {
  size_t n = 0;
  char buf[2048];
  while (::recv(fd, buf, sizeof buf, 0) >= 0) ++n;
  return n;
}

// Echo requests to the catcher's address that the ICMP catcher has seen.
size_t DrainEchoRequests(int fd) {
  size_t n = 0;
  unsigned char buf[2048];
  ssize_t got;
  while ((got = ::recv(fd, buf, sizeof buf, 0)) >= 0) {
    if (got < 20) continue;
    const size_t header = static_cast<size_t>(buf[0] & 0x0F) * 4;
    in_addr_t destination;
    std::memcpy(&destination, buf + 16, sizeof destination);
    if (static_cast<size_t>(got) > header && buf[header] == 8 &&
        destination == ::inet_addr(kCatcherAddress)) {
      ++n;
    }
  }
  return n;
}

// What a datagram sent just before the reply needs to be seen: loopback
// delivers at the send, so this only covers a slow scheduler.
void Settle() { ::poll(nullptr, 0, 100); }

class SandboxNetworkLabTest : public ::testing::TestWithParam<bool> {
 protected:
  bool AsUser() const { return GetParam(); }

  void SetUp() override {
    HELPER_REQUIRE_LAB();
    if (::access(kBwrap, X_OK) != 0) {
      if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") {
        FAIL() << "bwrap missing (Debian package bubblewrap)";
      }
      GTEST_SKIP() << "bwrap missing (Debian package bubblewrap)";
    }
    const uid_t uid = AsUser() ? kUser : 0;
    ::chmod(scratch_.path().c_str(), 0755);
    for (const std::string& dir : {runtime_, work_, reports_}) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(::chown(dir.c_str(), uid, uid), 0);
    }
    // The host's service, started from outside any sandbox.
    const RunResult first = Run(test::ClientPath(), {"IsFilePathWritable_XPC", work_ + "/probe"});
    ASSERT_EQ(first.out, "IsFilePathWritable_XPC=TRUE\n") << first.err;
    services_ = test::ServicesOf(runtime_);
    ASSERT_EQ(services_.size(), 1u);
  }

  void TearDown() override {
    // No call may have started a service of its own inside a sandbox.
    if (!services_.empty()) {
      EXPECT_EQ(test::ServicesOf(runtime_), services_);
    }
    for (const pid_t pid : test::ServicesOf(runtime_)) ::kill(pid, SIGKILL);
    if (!std::filesystem::is_directory(reports_)) return;
    for (const auto& report : std::filesystem::directory_iterator(reports_)) {
      ADD_FAILURE() << "sanitizer report " << report.path() << ":\n" << test::ReadFile(report.path());
    }
  }

  // `program` run by this case's user, in a session of this test's own.
  RunResult Run(const std::string& program, const std::vector<std::string>& words) const {
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime_, "HOME=" + work_};
    if (!AsUser()) return test::Run(program, words, env);
    const std::vector<std::string> sanitizers = test::SanitizerEnvironmentFor(reports_, scratch_.path());
    env.insert(env.end(), sanitizers.begin(), sanitizers.end());
    std::vector<std::string> args = {"--reuid=" + std::to_string(kUser),
                                     "--regid=" + std::to_string(kUser), "--clear-groups", program};
    args.insert(args.end(), words.begin(), words.end());
    return test::Run("/usr/bin/setpriv", args, env);
  }

  // helper-client's line for one call made inside a sandbox: the host's
  // whole tree bound in, with or without a network of its own.
  std::string InSandbox(bool own_network, const std::vector<std::string>& words) {
    std::vector<std::string> args = {"--bind", "/", "/", "--unshare-pid",
                                     "--proc", "/proc", "--dev", "/dev"};
    if (own_network) args.push_back("--unshare-net");
    args.push_back("--");
    args.push_back(test::ClientPath());
    args.insert(args.end(), words.begin(), words.end());
    const RunResult run = Run(kBwrap, args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }

  std::vector<std::string> SnmpGet(const std::string& address) const {
    return {"--text", "PdeSnmpGet_XPC", "2", "NULL", work_ + "/cancel", "300", "1", "0",
            "a", "b", "c", "public", "e", "f", address, kIntegerOid};
  }

  test::ScratchDir scratch_;
  const std::string runtime_ = scratch_.File("runtime");
  const std::string work_ = scratch_.File("work");        // the user's home
  const std::string reports_ = scratch_.File("reports");  // sanitizer reports
  std::set<pid_t> services_;
};

TEST_P(SandboxNetworkLabTest, ACallerWithoutNetworkGetsNoNetworkWork) {
  const UniqueFd snmp = UdpCatcher(161), wake = UdpCatcher(9), icmp = IcmpCatcher();
  ASSERT_TRUE(snmp && wake && icmp);
  Drain(icmp.get());

  struct Case {
    std::vector<std::string> words;
    std::string reply;
  };
  const Case cases[] = {
      {SnmpGet(kCatcherAddress), "PdeSnmpGet_XPC=FALSE:rtn_ExitValue=-9780\n"},
      // The lab's own agent would answer: nobody asks it.
      {SnmpGet("127.0.0.1"), "PdeSnmpGet_XPC=FALSE:rtn_ExitValue=-9780\n"},
      {{"SendEchoAndRecvReply_XPC", kCatcherAddress, "500"}, "SendEchoAndRecvReply_XPC=FALSE\n"},
      {{"SendMagicPacket_XPC", kCatcherAddress, "00:11:22:33:44:55", "NULL"}, "SendMagicPacket_XPC=-1\n"},
      {{"PdeGetIpAddress_XPC", "LabPrinter._ipp._tcp.local"}, "pdeGetIpAddress_XPC=FALSE\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[c.words[0] == "--text" ? 1 : 0]);
    EXPECT_EQ(InSandbox(true, c.words), c.reply);
  }
  Settle();
  EXPECT_EQ(Drain(snmp.get()), 0u);
  EXPECT_EQ(Drain(wake.get()), 0u);
  EXPECT_EQ(DrainEchoRequests(icmp.get()), 0u);
  // Nothing was made for the refused GET either: not even its cancel file.
  EXPECT_NE(::access((work_ + "/cancel").c_str(), F_OK), 0);
}

TEST_P(SandboxNetworkLabTest, ACallerThatSharesTheNetworkIsServed) {
  const UniqueFd snmp = UdpCatcher(161), wake = UdpCatcher(9), icmp = IcmpCatcher();
  ASSERT_TRUE(snmp && wake && icmp);
  Drain(icmp.get());
  const char* lab_addr = std::getenv("HELPER_LAB_ADDR");
  ASSERT_NE(lab_addr, nullptr);

  EXPECT_EQ(InSandbox(false, SnmpGet("127.0.0.1")), "PdeSnmpGet_XPC=TRUE:uResult.integer=-42\n");
  EXPECT_EQ(InSandbox(false, {"SendEchoAndRecvReply_XPC", kCatcherAddress, "2000"}),
            "SendEchoAndRecvReply_XPC=TRUE\n");
  EXPECT_EQ(InSandbox(false, {"SendMagicPacket_XPC", kCatcherAddress, "00:11:22:33:44:55", "NULL"}),
            "SendMagicPacket_XPC=0\n");
  // The lab's system bus serves root only: avahi-resolve fails for this user too.
  if (!AsUser()) {
    EXPECT_EQ(InSandbox(false, {"PdeGetIpAddress_XPC", "LabPrinter._ipp._tcp.local"}),
              "pdeGetIpAddress_XPC=TRUE:uResult.string=" + std::string(lab_addr) + "\n");
  }
  // The same catchers hear what the service sends for this caller.
  EXPECT_EQ(InSandbox(false, SnmpGet(kCatcherAddress)), "PdeSnmpGet_XPC=FALSE:rtn_ExitValue=-9780\n");
  Settle();
  EXPECT_EQ(Drain(snmp.get()), 1u);
  EXPECT_EQ(Drain(wake.get()), 1u);
  EXPECT_EQ(DrainEchoRequests(icmp.get()), 1u);
}

INSTANTIATE_TEST_SUITE_P(Users, SandboxNetworkLabTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OrdinaryUser" : "Root";
                         });

}  // namespace
}  // namespace helper
