// SPDX-License-Identifier: MIT
// Feeds one received datagram to the echo-reply test under both socket kinds
// and compares each answer with a plain reading of the same bytes, so a
// parser that reads the wrong byte or says yes to the wrong peer traps too.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "XPCService/icmp_reply.h"

namespace {

// What the parser must answer, read without any cursor.
bool Expected(const uint8_t* data, size_t size, helper::IcmpFraming framing, in_addr_t probed) {
  if (size == 0) return false;
  if (framing == helper::IcmpFraming::kIcmpOnly) return data[0] == helper::kIcmpEchoReply;
  const size_t header = size_t{data[0] & 0x0Fu} * 4;
  if (header < 20 || header >= size) return false;
  return data[header] == helper::kIcmpEchoReply && std::memcmp(data + 12, &probed, 4) == 0;
}

void Check(const uint8_t* data, size_t size, helper::IcmpFraming framing, in_addr_t probed) {
  if (helper::IsEchoReply(std::span<const uint8_t>(data, size), framing, probed) !=
      Expected(data, size, framing, probed)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const in_addr_t loopback = htonl(INADDR_LOOPBACK);
  for (const auto framing : {helper::IcmpFraming::kIcmpOnly, helper::IcmpFraming::kWithIpv4Header}) {
    Check(data, size, framing, loopback);
    // The datagram's own source address, so that the checks past the source
    // comparison get exercised as well.
    if (size >= 16) {
      in_addr_t own;
      std::memcpy(&own, data + 12, sizeof own);
      Check(data, size, framing, own);
    }
  }
  return 0;
}
