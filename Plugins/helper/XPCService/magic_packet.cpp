#include "XPCService/magic_packet.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "XPCService/service_exported.h"
#include "base/text_rules.h"
#include "base/unique_fd.h"
#include "common/request_string.h"

namespace helper {

namespace {

// Room of the address buffer, terminating zero excluded.
constexpr size_t kAddressTextMax = 254;
// Room of one MAC part's conversion buffer, terminating zero excluded.
constexpr size_t kMacPartMax = 9;
constexpr size_t kMacParts = 6;

// The code answered for a request whose tags are out of order: like a failed
// socket, nothing was sent.
constexpr int32_t kNothingSent = -1;

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The low 8 bits of what sscanf("%x") stores for `part`; nullopt when it
// would convert nothing (no hex digit; the 0 of a bare "0x" counts, as
// sscanf reads it) or when the part does not fit its conversion buffer. The
// value goes through an unsigned long, so a minus sign negates it modulo
// 2^64; at most nine digits never overflow that.
std::optional<uint8_t> HexPartByte(std::string_view part) {
  if (part.size() > kMacPartMax) return std::nullopt;
  size_t i = 0;
  while (i < part.size() && IsCSpace(part[i])) ++i;
  bool negative = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) {
    negative = part[i] == '-';
    ++i;
  }
  bool read = false;
  if (i + 1 < part.size() && part[i] == '0' && (part[i + 1] == 'x' || part[i + 1] == 'X')) {
    i += 2;
    read = true;
  }
  uint64_t value = 0;
  for (; i < part.size(); ++i) {
    const int digit = HexDigitValue(part[i]);
    if (digit < 0) break;
    value = value * 16 + static_cast<uint64_t>(digit);
    read = true;
  }
  if (!read) return std::nullopt;
  if (negative) value = 0 - value;
  return static_cast<uint8_t>(value & 0xFF);
}

}  // namespace

std::optional<in_addr_t> MagicPacketDestination(std::optional<std::string_view> ip_address) {
  const std::string_view text = ip_address.value_or("255.255.255.255");
  if (text.empty() || text.size() > kAddressTextMax) return std::nullopt;
  // inet_aton stops at the first white space and takes what came before, and
  // a C string ends at a zero byte: either would let "10.0.0.1 x" pass.
  for (const char c : text) {
    if (c == '\0' || IsCSpace(c)) return std::nullopt;
  }
  const std::string c_text(text);
  in_addr address{};
  if (::inet_aton(c_text.c_str(), &address) == 0) return std::nullopt;
  return address.s_addr;
}

std::optional<MacAddressBytes> MacAddressFromText(std::optional<std::string_view> mac_address) {
  MacAddressBytes mac{};
  if (!mac_address) return mac;
  // A colon anywhere makes colons the separators, so a hyphen between colons
  // stays what sscanf reads it as: a sign.
  const char separator = mac_address->find(':') != std::string_view::npos ? ':' : '-';
  const std::vector<std::string_view> parts = text::SplitAt(*mac_address, separator);
  if (parts.size() != kMacParts) return std::nullopt;
  for (size_t i = 0; i < kMacParts; ++i) {
    const std::optional<uint8_t> byte = HexPartByte(parts[i]);
    if (!byte) return std::nullopt;
    mac[i] = *byte;
  }
  return mac;
}

MagicPasswordBytes PasswordFromText(std::optional<std::string_view> password) {
  MagicPasswordBytes bytes{};
  if (!password) return bytes;
  const size_t units = text::Utf16Length(*password);
  if (units < 1 || units > bytes.size()) return bytes;
  // Code units never outnumber UTF-8 bytes; the bound only keeps the copy
  // honest should that ever change.
  const size_t count = std::min(units, password->size());
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>((*password)[i]);
  return bytes;
}

MagicPacket BuildMagicPacket(const MacAddressBytes& mac, const MagicPasswordBytes& password) {
  MagicPacket packet{};
  size_t at = 0;
  for (size_t i = 0; i < 6; ++i) packet[at++] = 0xFF;
  for (size_t copy = 0; copy < 16; ++copy) {
    for (const uint8_t byte : mac) packet[at++] = byte;
  }
  for (const uint8_t byte : password) packet[at++] = byte;
  return packet;
}

int32_t SendMagicPacket(std::optional<std::string_view> ip_address,
                        std::optional<std::string_view> mac_address,
                        std::optional<std::string_view> password) {
  // inet_addr's error value is the broadcast address: text that names no
  // address would wake every device on the network and answer success.
  const std::optional<in_addr_t> destination_address = MagicPacketDestination(ip_address);
  if (!destination_address) return -1;
  // A packet for a MAC the text does not give would wake nobody, and its
  // success would say it had.
  const std::optional<MacAddressBytes> mac = MacAddressFromText(mac_address);
  if (!mac) return -1;
  const MagicPasswordBytes password_bytes = PasswordFromText(password);

  const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return -1;

  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(kMagicPacketPort);
  destination.sin_addr.s_addr = *destination_address;

  const int on = 1;
  const int set = ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  if (set != 0) return set;

  const MagicPacket packet = BuildMagicPacket(*mac, password_bytes);
  // Wake-on-LAN has no answer, but a packet the network did not take whole
  // has surely woken nothing.
  const ssize_t sent = ::sendto(fd.get(), packet.data(), packet.size(), 0,
                                reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
  return sent == static_cast<ssize_t>(packet.size()) ? 0 : -1;
}

void MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::sendMagicPacket_XPC(
    const RequestString& request, const ReplyHandler& reply) {
  // Without a request string there is nothing to send, least of all a
  // broadcast built from defaults; a sandbox without network gets none
  // through us.
  if (!request || RefuseNetworkWork(caller(), "SendMagicPacket_XPC")) {
    reply(std::to_string(kNothingSent));
    return;
  }
  const request::MagicPacketFields fields = request::CutMagicPacket(*request);
  if (fields.malformed) {
    reply(std::to_string(kNothingSent));
    return;
  }
  reply(std::to_string(SendMagicPacket(fields.ip_address, fields.mac_address, fields.password)));
}

}  // namespace helper
