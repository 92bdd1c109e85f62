#include "XPCService/icmp_reply.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace helper {
namespace {

const in_addr_t kProbed = htonl(0xC0000201);  // 192.0.2.1
const in_addr_t kOther = htonl(0xC0000263);   // 192.0.2.99

// An IPv4 header of `words` 32-bit words from `source`, followed by `icmp`.
std::vector<uint8_t> WithHeader(uint8_t words, in_addr_t source, std::vector<uint8_t> icmp) {
  // Sized once: GCC 12 warns falsely about an insert behind a small vector.
  const size_t header = size_t{words} * 4;
  std::vector<uint8_t> bytes(header + icmp.size(), 0);
  if (bytes.empty()) return bytes;
  bytes[0] = static_cast<uint8_t>(0x40 | (words & 0x0F));
  if (header >= 16) std::memcpy(&bytes[12], &source, 4);
  std::copy(icmp.begin(), icmp.end(), bytes.begin() + static_cast<ptrdiff_t>(header));
  return bytes;
}

std::vector<uint8_t> Truncated(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

TEST(IcmpReplyTest, DatagramSocketTypeIsTheFirstByte) {
  const struct {
    const char* title;
    std::vector<uint8_t> bytes;
    bool expected;
  } cases[] = {
      {"echo reply", {0, 0, 0xFF, 0xFF, 0, 1, 0, 0}, true},
      {"type byte alone", {0}, true},
      {"echo request", {8, 0, 0xF7, 0xFF}, false},
      {"unreachable", {3, 1, 0, 0}, false},
      {"nothing", {}, false},
      // Bytes that would read as a header here are still just the type.
      {"no header expected", {0x45, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsEchoReply(c.bytes, IcmpFraming::kIcmpOnly, kProbed), c.expected) << c.title;
  }
}

TEST(IcmpReplyTest, RawSocketReadsPastTheHeaderAndChecksTheSource) {
  const std::vector<uint8_t> reply = {0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
  const std::vector<uint8_t> request = {8, 0, 0xF7, 0xFF, 0, 0, 0, 0};
  // Options whose first byte is 0: reading the type at byte 20 would be wrong.
  std::vector<uint8_t> options_hide_type = WithHeader(6, kProbed, request);
  options_hide_type[20] = 0;

  const struct {
    const char* title;
    std::vector<uint8_t> bytes;
    bool expected;
  } cases[] = {
      {"plain header", WithHeader(5, kProbed, reply), true},
      {"one word of options", WithHeader(6, kProbed, reply), true},
      {"fifteen-word header", WithHeader(15, kProbed, reply), true},
      {"type byte is the last byte", Truncated(WithHeader(15, kProbed, reply), 61), true},
      {"own request on loopback", WithHeader(5, kProbed, request), false},
      {"options before a request", options_hide_type, false},
      {"reply from another host", WithHeader(5, kOther, reply), false},
      {"ends before the type", Truncated(WithHeader(5, kProbed, reply), 20), false},
      {"fifteen words claimed, sixty bytes", Truncated(WithHeader(15, kProbed, reply), 60), false},
      {"header shorter than its address", Truncated(WithHeader(5, kProbed, reply), 10), false},
      {"length nibble below five", WithHeader(4, kProbed, reply), false},
      // Read as a header length of 0, byte 0 would be its own type 0.
      {"length nibble zero", {0x00, 0, 0, 0}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsEchoReply(c.bytes, IcmpFraming::kWithIpv4Header, kProbed), c.expected) << c.title;
  }
}

}  // namespace
}  // namespace helper
