// SPDX-License-Identifier: MIT
// Dotted-decimal object identifier texts to their BER content bytes.
#include <algorithm>
#include <array>
#include <bit>
#include <optional>

#include "XPCService/MIB/snmp_message.h"
#include "base/byte_cursor.h"
#include "common/number_text.h"

namespace helper {

namespace {

constexpr int64_t kMaxArc = 2147483647;
// Arcs below this are written as their own byte.
constexpr int64_t kSingleByteArc = 126;

}  // namespace

uint64_t SNMPMessage::seventhBitHasMoreValue(uint64_t value, std::span<uint8_t> bytes) {
  // One byte per started group of seven bits; zero takes one byte too.
  const size_t count = value == 0 ? 1 : (static_cast<size_t>(std::bit_width(value)) + 6) / 7;
  if (count > bytes.size()) return 0;
  // Filled from the least significant group, which goes last and alone has
  // bit 7 clear.
  uint8_t more = 0;
  for (size_t i = count; i-- > 0; value >>= 7) {
    bytes[i] = static_cast<uint8_t>((value & 0x7F) | more);
    more = 0x80;
  }
  return count;
}

uint64_t SNMPMessage::getVarbindOIDLength(std::optional<std::string_view> oid) {
  if (!oid) return 0;
  ByteCursor cursor(*oid);
  uint64_t total = 0;
  bool more = true;
  while (more) {
    const auto component = cursor.readUntil('.', &more);
    auto value = static_cast<uint32_t>(IntValue(AsText(component)));
    uint64_t groups = 1;
    while (value > 127) {
      value >>= 7;
      ++groups;
    }
    total += groups;
  }
  // The first two components share one byte.
  return total - 1;
}

namespace {

// Appends `value` at `count` in base 128; false when it does not fit.
bool PutArc(uint32_t value, std::span<uint8_t, SNMPMessage::kMaxOidBytes> out, size_t* count) {
  const auto rest = std::span<uint8_t>(out).subspan(*count);
  uint64_t written = 0;
  if (value <= kSingleByteArc && !rest.empty()) {
    rest[0] = static_cast<uint8_t>(value);
    written = 1;
  } else {
    written = SNMPMessage::seventhBitHasMoreValue(value, rest);
  }
  if (written == 0) return false;  // longer than a binding may be
  *count += written;
  return true;
}

// Any text, by the rules as they stand: cut at a zero byte, the first two
// arcs taken from characters 0 and 2, arcs read as numbers up to the first
// non-digit, and the loop ended early once the expected length is reached.
// `out` holds garbage after a refusal.
uint64_t Encode(std::string_view oid, std::span<uint8_t, SNMPMessage::kMaxOidBytes> out) {
  // The text is read as the C string it is on the wire of the request.
  oid = oid.substr(0, std::min(oid.find('\0'), oid.size()));
  // Room for the text and the zero byte that ends it in the work buffer.
  if (oid.size() >= SNMPMessage::kOidBufferSize || oid.size() < 3) return 0;
  ByteCursor cursor(oid);

  // Characters 0 and 2 are the first two arcs' digits, taken as signed bytes.
  const int first = (static_cast<int8_t>(*cursor.byteAt(0)) - 48) * 40 +
                    (static_cast<int8_t>(*cursor.byteAt(2)) - 48);
  if (first < 0 || first > 0xFF) return 0;

  out[0] = static_cast<uint8_t>(first);
  size_t count = 1;
  const uint64_t expected = SNMPMessage::getVarbindOIDLength(oid);

  if (cursor.seek(4) && !cursor.atEnd()) {
    bool more = true;
    while (more) {
      if (expected != 0 && count == expected) break;
      const auto arc = cursor.readUntil('.', &more);
      if (arc.empty()) return 0;
      const int64_t value = LongLongValue(AsText(arc));
      if (value < 0 || value > kMaxArc) return 0;
      if (!PutArc(static_cast<uint32_t>(value), out, &count)) return 0;
    }
  }
  return count;
}

}  // namespace

uint64_t SNMPMessage::copyOid(std::string_view oid, std::span<uint8_t, kOidBufferSize> buffer) {
  std::array<uint8_t, kMaxOidBytes> out;
  const uint64_t count = Encode(oid, out);
  std::copy_n(out.begin(), count, buffer.begin());
  return count;
}

}  // namespace helper
