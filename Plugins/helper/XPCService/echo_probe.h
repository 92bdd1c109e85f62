// SPDX-License-Identifier: MIT
// A single ping: one ICMP echo request to an IPv4 address, success when an
// echo reply arrives within the wait time. No retry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace helper {

inline constexpr size_t kEchoRequestSize = 28;
using EchoRequest = std::array<uint8_t, kEchoRequestSize>;

inline constexpr size_t kEchoPayloadSize = 20;
using EchoPayload = std::array<uint8_t, kEchoPayloadSize>;

// Type 8, code 0, `identifier` (in network byte order), sequence 0, the
// twenty data bytes, the checksum filled in. A probe draws identifier and
// data afresh, so that only the reply to its own request can match them.
EchoRequest BuildEchoRequest(uint16_t identifier = 0, const EchoPayload& payload = {});

// The Internet checksum (RFC 1071) of `length` bytes, words read in the
// machine's byte order, so the result is stored into a message unchanged.
// A length below 1 sums nothing.
uint16_t icmpChecksum(const uint8_t* bytes, int32_t length);

// True when the echo reply to this probe's request (same identifier,
// sequence and data, from the probed address) came within `wait_ms`
// milliseconds; other ICMP messages are skipped until then. The wait also
// ends, with false, once the caller of the thread's call (CurrentCallerFd)
// hangs up. A null or empty address fails at once; text inet_addr cannot
// read becomes 255.255.255.255.
// When no socket can be made or the send fails, the call first pauses for
// `wait_ms` microseconds, at most 2^32-1 of them (a negative wait does not
// pause). A negative wait fails after the send, without waiting.
bool sendEchoAndRecvReply(const char* address, int64_t wait_ms);

// For a service that holds CAP_NET_RAW as a permitted file capability (where
// net.ipv4.ping_group_range refuses the datagram socket, as on a stock
// system): keeps that one capability in the permitted set, drops every other
// and empties the effective set. The probe raises it only while it creates
// its raw socket, on its own thread. Call before any thread starts, so every
// thread inherits the limited sets. Root's sets are left as they are; a
// process without the capability is not touched.
void LimitCapabilities();

}  // namespace helper
