// SPDX-License-Identifier: MIT
// Reading one received ICMP message: is it the echo reply the probe waits
// for? Pure, so crafted bytes can stand in for the network.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <span>

namespace helper {

enum class IcmpFraming {
  // The ICMP datagram socket: the message starts at byte 0, and the kernel
  // hands this socket only the replies to its own requests.
  kIcmpOnly,
  // The raw socket: an IPv4 header (with options, if any) comes first, and
  // every ICMP message of the host arrives, the probe's own request included.
  kWithIpv4Header,
};

inline constexpr uint8_t kIcmpEchoReply = 0;
inline constexpr uint8_t kIcmpEchoRequest = 8;

// True when `received` holds the echo reply to `sent` (the echo request as
// it was sent): type 0, as long as the request, and the same sequence number
// and data, as ping checks them. With kIcmpOnly the kernel has chosen the
// identifier and hands the socket only replies that carry it, so it is not
// compared. With kWithIpv4Header the identifier must match too; the header
// length is the low nibble of byte 0 in 32-bit words and must cover at least
// the 20 fixed header bytes, and the header's source address must be
// `probed` (network byte order).
bool IsEchoReply(std::span<const uint8_t> received, IcmpFraming framing, in_addr_t probed,
                 std::span<const uint8_t> sent);

}  // namespace helper
