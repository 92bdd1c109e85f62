#include "XPCService/echo_probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "XPCService/service_exported.h"
#include "base/unique_fd.h"
#include "test_support.h"

namespace helper {
namespace {

// The checksum as it lands in a message, in memory order.
std::vector<uint8_t> StoredChecksum(const std::vector<uint8_t>& data) {
  const uint16_t sum = icmpChecksum(data.data(), static_cast<int32_t>(data.size()));
  uint8_t stored[2];
  std::memcpy(stored, &sum, sizeof sum);
  return {stored[0], stored[1]};
}

TEST(EchoProbeTest, RequestCarriesIdentifierAndDataInTwentyEightBytes) {
  std::vector<uint8_t> expected = {0x08, 0x00, 0xF7, 0xFF};
  expected.resize(28, 0);
  const EchoRequest zero = BuildEchoRequest();
  EXPECT_EQ(std::vector<uint8_t>(zero.begin(), zero.end()), expected);

  EchoPayload payload{};
  payload.front() = 0xAB;
  payload.back() = 0xCD;
  const EchoRequest request = BuildEchoRequest(0x1234, payload);
  EXPECT_EQ(std::vector<uint8_t>(request.begin() + 4, request.begin() + 8),
            (std::vector<uint8_t>{0x12, 0x34, 0x00, 0x00}));
  EXPECT_EQ(request[8], 0xAB);
  EXPECT_EQ(request[27], 0xCD);
  // A receiver summing the whole message, checksum included, gets zero.
  for (const EchoRequest& r : {zero, request}) {
    EXPECT_EQ(icmpChecksum(r.data(), static_cast<int32_t>(r.size())), 0);
  }
}

TEST(EchoProbeTest, ChecksumIsStoredInNetworkOrder) {
  const struct {
    const char* title;
    std::vector<uint8_t> data;
    std::vector<uint8_t> stored;
  } cases[] = {
      // RFC 1071's worked example: the words sum to 0xDDF2 after folding.
      {"RFC 1071 example", {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, {0x22, 0x0D}},
      {"odd byte padded behind", {0x01}, {0xFE, 0xFF}},
      {"odd tail", {0x00, 0x01, 0xF2}, {0x0D, 0xFE}},
      {"carry folded back", {0xFF, 0xFF, 0xFF, 0xFF}, {0x00, 0x00}},
      {"empty", {}, {0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StoredChecksum(c.data), c.stored) << c.title;
  }
  const uint8_t byte = 0x12;
  EXPECT_EQ(icmpChecksum(&byte, -1), 0xFFFF);
}

// Some socket kind may be opened, and the host answers pings at all.
bool LoopbackCanBeProbed() {
  if (test::ReadFile("/proc/sys/net/ipv4/icmp_echo_ignore_all").starts_with("1")) return false;
  if (UniqueFd(::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP))) return true;
  return UniqueFd(::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP)).valid();
}

std::vector<std::string> CallExported(const RequestString& request) {
  std::vector<std::string> replies;
  MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61 service;
  service.sendEchoAndRecvReply_XPC(request, [&](const std::string& r) { replies.push_back(r); });
  return replies;
}

TEST(EchoProbeTest, RequestsWithoutAnAddressFailAtOnce) {
  using Replies = std::vector<std::string>;
  EXPECT_EQ(CallExported(std::nullopt), Replies{"FALSE"});
  EXPECT_EQ(CallExported("127.0.0.1"), Replies{"FALSE"});
  EXPECT_EQ(CallExported(":sIpAddr:END500"), Replies{"FALSE"});
  EXPECT_FALSE(sendEchoAndRecvReply(nullptr, 500));
}

// Loopback always answers, so the wait time's reading decides.
TEST(EchoProbeTest, LoopbackAnswersWithinTheWait) {
  if (!LoopbackCanBeProbed()) GTEST_SKIP() << "no ICMP socket, or pings ignored, here";
  const struct {
    const char* request;
    const char* reply;
  } cases[] = {
      {"127.0.0.1:sIpAddr:END2000", "TRUE"},
      {"127.0.0.1:sIpAddr:END 1500ms", "TRUE"},
      // Beyond 64 bits: read as the largest wait, which must not wrap.
      {"127.0.0.1:sIpAddr:END99999999999999999999", "TRUE"},
      {"127.0.0.1:sIpAddr:END-5", "FALSE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CallExported(std::string(c.request)), std::vector<std::string>{c.reply})
        << c.request;
  }
}

}  // namespace
}  // namespace helper
