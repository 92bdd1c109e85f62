#include "XPCService/icmp_reply.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "XPCService/echo_probe.h"

namespace helper {
namespace {

const in_addr_t kProbed = htonl(0xC0000201);  // 192.0.2.1
const in_addr_t kOther = htonl(0xC0000263);   // 192.0.2.99

using Bytes = std::vector<uint8_t>;

Bytes Sent() {
  EchoPayload payload;
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(0xA0 + i);
  const EchoRequest request = BuildEchoRequest(0x1234, payload);
  return Bytes(request.begin(), request.end());
}

// The reply a host gives to `request`: type 0, checksum adjusted.
Bytes ReplyTo(Bytes request) {
  request[0] = kIcmpEchoReply;
  request[2] = static_cast<uint8_t>(request[2] + 8);
  return request;
}

Bytes With(Bytes bytes, size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}

Bytes Truncated(Bytes bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

// An IPv4 header of `words` 32-bit words from `source`, followed by `icmp`.
Bytes WithHeader(uint8_t words, in_addr_t source, const Bytes& icmp) {
  // Sized once: GCC 12 warns falsely about an insert behind a small vector.
  const size_t header = size_t{words} * 4;
  Bytes bytes(header + icmp.size(), 0);
  if (bytes.empty()) return bytes;
  bytes[0] = static_cast<uint8_t>(0x40 | (words & 0x0F));
  if (header >= 16) std::memcpy(&bytes[12], &source, 4);
  std::copy(icmp.begin(), icmp.end(), bytes.begin() + static_cast<ptrdiff_t>(header));
  return bytes;
}

// Every way a message can differ from our reply, for both sockets.
TEST(IcmpReplyTest, OnlyTheReplyToOurRequestCounts) {
  const Bytes sent = Sent();
  const Bytes reply = ReplyTo(sent);
  const Bytes other_id = With(reply, 5, 0x35);
  const struct {
    const char* title;
    Bytes icmp;
    bool datagram;  // the answer through the datagram socket
    bool raw;       // through the raw socket
  } cases[] = {
      {"our reply", reply, true, true},
      {"another identifier", other_id, true, false},  // the kernel chose ours
      {"another code, another checksum", With(With(reply, 1, 3), 2, 0), true, true},
      {"another sequence number", With(reply, 7, 1), false, false},
      {"other data", With(reply, 27, 0), false, false},
      {"our own request", sent, false, false},
      {"one byte short", Truncated(reply, 27), false, false},
      {"one byte more", With(Truncated(reply, 29), 28, 0), false, false},
      {"the header alone", Truncated(reply, 8), false, false},
      {"the type byte alone", {0}, false, false},
      {"unreachable", With(reply, 0, 3), false, false},
      {"nothing", {}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsEchoReply(c.icmp, IcmpFraming::kIcmpOnly, kProbed, sent), c.datagram) << c.title;
    EXPECT_EQ(IsEchoReply(WithHeader(5, kProbed, c.icmp), IcmpFraming::kWithIpv4Header, kProbed,
                          sent),
              c.raw)
        << c.title;
  }
}

TEST(IcmpReplyTest, RawSocketReadsPastTheHeaderAndChecksTheSource) {
  const Bytes sent = Sent();
  const Bytes reply = ReplyTo(sent);
  // Options whose first byte is 0: reading the type at byte 20 would be wrong.
  Bytes options_hide_type = WithHeader(6, kProbed, sent);
  options_hide_type[20] = 0;

  const struct {
    const char* title;
    Bytes bytes;
    bool expected;
  } cases[] = {
      {"plain header", WithHeader(5, kProbed, reply), true},
      {"one word of options", WithHeader(6, kProbed, reply), true},
      {"fifteen-word header", WithHeader(15, kProbed, reply), true},
      {"options before a request", options_hide_type, false},
      {"reply from another host", WithHeader(5, kOther, reply), false},
      {"fifteen words claimed, sixty bytes", Truncated(WithHeader(15, kProbed, reply), 60), false},
      {"header shorter than its address", Truncated(WithHeader(5, kProbed, reply), 10), false},
      {"length nibble below five", WithHeader(4, kProbed, reply), false},
      // Read as a header length of 0, byte 0 would be its own type 0.
      {"length nibble zero", {0x00, 0, 0, 0}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsEchoReply(c.bytes, IcmpFraming::kWithIpv4Header, kProbed, sent), c.expected)
        << c.title;
  }
}

}  // namespace
}  // namespace helper
