// The probe against real peers inside the lab, through both kinds of ICMP
// socket: the lab lets the test close net.ipv4.ping_group_range, which
// forces the raw-socket path.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include "XPCService/echo_probe.h"
#include "platform/unique_fd.h"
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
  explicit PingGroupRange(const std::string& range) : saved_(testing::ReadFile(kPingGroupRange)) {
    testing::WriteFile(kPingGroupRange, range);
  }
  ~PingGroupRange() { testing::WriteFile(kPingGroupRange, saved_); }
  PingGroupRange(const PingGroupRange&) = delete;
  PingGroupRange& operator=(const PingGroupRange&) = delete;

 private:
  std::string saved_;
};

bool DatagramSocketAllowed() {
  return UniqueFd(::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP)).valid();
}

TEST(EchoProbeLabTest, AnsweredAndSilentAddressesThroughBothSockets) {
  HELPER_REQUIRE_LAB();
  const std::string peer = LabAddress("HELPER_LAB_PEER");
  const std::string silent = LabAddress("HELPER_LAB_SILENT");
  ASSERT_FALSE(peer.empty());
  ASSERT_FALSE(silent.empty());

  const struct {
    const char* range;
    bool datagram;
  } kinds[] = {{"0 2147483647", true}, {"1 0", false}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.datagram ? "datagram socket" : "raw socket");
    const PingGroupRange range(kind.range);
    ASSERT_EQ(DatagramSocketAllowed(), kind.datagram);

    EXPECT_TRUE(sendEchoAndRecvReply("127.0.0.1", 2000));
    EXPECT_TRUE(sendEchoAndRecvReply(peer.c_str(), 2000));
    EXPECT_FALSE(sendEchoAndRecvReply(silent.c_str(), 300));
    EXPECT_FALSE(sendEchoAndRecvReply(peer.c_str(), -1));
  }
}

TEST(EchoProbeLabTest, ThroughTheClient) {
  HELPER_REQUIRE_LAB();
  const testing::RunResult run =
      testing::Run(testing::ClientPath(), {"SendEchoAndRecvReply_XPC", "127.0.0.1", "500"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "SendEchoAndRecvReply_XPC=TRUE\n") << run.err;
}

}  // namespace
}  // namespace helper
