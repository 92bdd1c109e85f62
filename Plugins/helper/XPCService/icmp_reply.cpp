#include "XPCService/icmp_reply.h"

#include <cstring>
#include <optional>

#include "base/byte_cursor.h"

namespace helper {

namespace {

constexpr uint64_t kIpv4FixedHeader = 20;
constexpr uint64_t kIpv4SourceOffset = 12;

}  // namespace

bool IsEchoReply(std::span<const uint8_t> received, IcmpFraming framing, in_addr_t probed) {
  ByteCursor cursor(received);
  if (framing == IcmpFraming::kIcmpOnly) {
    const std::optional<uint8_t> type = cursor.byteAt(0);
    return type && *type == kIcmpEchoReply;
  }

  const std::optional<uint8_t> first = cursor.byteAt(0);
  if (!first) return false;
  const uint64_t header_length = uint64_t{*first & 0x0Fu} * 4;
  // A shorter header could not hold the source address; the kernel never
  // delivers one, so such bytes are not a reply to anything.
  if (header_length < kIpv4FixedHeader) return false;

  const std::optional<uint8_t> type = cursor.byteAt(header_length);
  if (!type || *type != kIcmpEchoReply) return false;

  if (!cursor.seek(kIpv4SourceOffset)) return false;
  const auto source = cursor.readBytes(sizeof(in_addr_t));
  if (!source) return false;
  in_addr_t from;
  std::memcpy(&from, source->data(), sizeof from);
  return from == probed;
}

}  // namespace helper
