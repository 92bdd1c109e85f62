// SPDX-License-Identifier: MIT
// Feeds one received datagram to the echo-reply test under both socket kinds
// and compares each answer with a plain reading of the same bytes, so a
// parser that reads the wrong byte or says yes to the wrong peer or to
// another request traps too.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "XPCService/echo_probe.h"
#include "XPCService/icmp_reply.h"

namespace {

// What the parser must answer, read without any cursor.
bool Expected(const uint8_t* data, size_t size, helper::IcmpFraming framing, in_addr_t probed,
              const helper::EchoRequest& sent) {
  size_t start = 0;
  if (framing == helper::IcmpFraming::kWithIpv4Header) {
    if (size == 0) return false;
    start = size_t{data[0] & 0x0Fu} * 4;
    if (start < 20 || start > size || std::memcmp(data + 12, &probed, 4) != 0) return false;
  }
  if (size - start != sent.size() || data[start] != helper::kIcmpEchoReply) return false;
  const size_t from = framing == helper::IcmpFraming::kIcmpOnly ? 6 : 4;
  return std::memcmp(data + start + from, sent.data() + from, sent.size() - from) == 0;
}

void Check(const uint8_t* data, size_t size, helper::IcmpFraming framing, in_addr_t probed,
           const helper::EchoRequest& sent) {
  if (helper::IsEchoReply(std::span<const uint8_t>(data, size), framing, probed, sent) !=
      Expected(data, size, framing, probed, sent)) {
    __builtin_trap();
  }
}

// The request a message would be the reply to: its last 28 bytes as a
// request, so that the comparisons past the type get exercised.
helper::EchoRequest RequestBehind(const uint8_t* data, size_t size) {
  helper::EchoRequest request{};
  if (size >= request.size()) {
    std::memcpy(request.data(), data + size - request.size(), request.size());
  }
  request[0] = helper::kIcmpEchoRequest;
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const in_addr_t loopback = htonl(INADDR_LOOPBACK);
  const helper::EchoRequest fixed = helper::BuildEchoRequest(0x1234);
  const helper::EchoRequest behind = RequestBehind(data, size);
  for (const auto framing : {helper::IcmpFraming::kIcmpOnly, helper::IcmpFraming::kWithIpv4Header}) {
    for (const helper::EchoRequest& sent : {fixed, behind}) {
      Check(data, size, framing, loopback, sent);
      // The datagram's own source address, so that the checks past the
      // source comparison get exercised as well.
      if (size >= 16) {
        in_addr_t own;
        std::memcpy(&own, data + 12, sizeof own);
        Check(data, size, framing, own, sent);
      }
    }
  }
  return 0;
}
