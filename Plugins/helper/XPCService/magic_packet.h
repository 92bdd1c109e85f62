// SPDX-License-Identifier: MIT
// Wake-on-LAN: one 108-byte UDP datagram to port 9, sent once, no answer
// awaited. The packet is built by pure functions so its bytes can be checked
// without a socket.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace helper {

inline constexpr size_t kMagicPacketSize = 108;
inline constexpr uint16_t kMagicPacketPort = 9;

using MacAddressBytes = std::array<uint8_t, 6>;
using MagicPasswordBytes = std::array<uint8_t, 6>;
using MagicPacket = std::array<uint8_t, kMagicPacketSize>;

// The destination in network byte order. Absent text means the all-ones
// broadcast address. Present text must be an IPv4 address in one of the
// forms inet_aton reads (a.b.c.d, and the shorter a.b.c, a.b and a, each
// part decimal, octal with a leading 0 or hexadecimal with 0x), whole, with
// nothing before or after it; anything else, the empty text and text longer
// than the 254 bytes the address buffer takes included, gives nullopt.
std::optional<in_addr_t> MagicPacketDestination(std::optional<std::string_view> ip_address);

// Six parts separated by ":" (or by "-" when the text holds no ":"), each
// read as sscanf's "%x" reads it, low 8 bits kept. No text gives six zero
// bytes. Text that does not give six parts, or a part that "%x" cannot read
// or that is longer than the 9-byte conversion buffer, gives nullopt.
std::optional<MacAddressBytes> MacAddressFromText(std::optional<std::string_view> mac_address);

// A password of 1 to 6 UTF-16 code units contributes that many bytes from the
// front of its UTF-8 text; any other password contributes nothing.
MagicPasswordBytes PasswordFromText(std::optional<std::string_view> password);

// Six 0xFF bytes, the MAC sixteen times, then the password bytes.
MagicPacket BuildMagicPacket(const MacAddressBytes& mac, const MagicPasswordBytes& password);

// Sends one magic packet with SO_BROADCAST set, whatever the destination.
// 0 once sendto took the whole packet; -1 when the address text names no
// address or the MAC text gives no MAC (nothing is sent then), the socket
// could not be made, broadcast not enabled, or the send failed or took less
// than the packet.
int32_t SendMagicPacket(std::optional<std::string_view> ip_address,
                        std::optional<std::string_view> mac_address,
                        std::optional<std::string_view> password);

}  // namespace helper
