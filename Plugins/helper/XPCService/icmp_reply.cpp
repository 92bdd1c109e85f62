#include "XPCService/icmp_reply.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/byte_cursor.h"

namespace helper {

namespace {

constexpr uint64_t kIpv4FixedHeader = 20;
constexpr uint64_t kIpv4SourceOffset = 12;
constexpr size_t kIdOffset = 4;
constexpr size_t kSequenceOffset = 6;
constexpr size_t kEchoHeader = 8;

}  // namespace

bool IsEchoReply(std::span<const uint8_t> received, IcmpFraming framing, in_addr_t probed,
                 std::span<const uint8_t> sent) {
  ByteCursor cursor(received);
  uint64_t start = 0;
  if (framing == IcmpFraming::kWithIpv4Header) {
    const std::optional<uint8_t> first = cursor.byteAt(0);
    if (!first) return false;
    start = uint64_t{*first & 0x0Fu} * 4;
    // A shorter header could not hold the source address; the kernel never
    // delivers one, so such bytes are not a reply to anything.
    if (start < kIpv4FixedHeader) return false;
    const auto source = cursor.bytesAt(kIpv4SourceOffset, sizeof(in_addr_t));
    if (!source) return false;
    in_addr_t from;
    std::memcpy(&from, source->data(), sizeof from);
    if (from != probed) return false;
  }
  if (!cursor.seek(start) || cursor.remaining() != sent.size() || sent.size() < kEchoHeader) {
    return false;
  }
  const auto icmp = cursor.readBytes(sent.size());
  if (!icmp || (*icmp)[0] != kIcmpEchoReply) return false;
  // Code and checksum are the kernel's business; identifier, sequence and
  // data are what tell our reply from another program's or a forged one.
  const size_t compared_from = framing == IcmpFraming::kIcmpOnly ? kSequenceOffset : kIdOffset;
  return std::equal(icmp->begin() + compared_from, icmp->end(), sent.begin() + compared_from);
}

}  // namespace helper
