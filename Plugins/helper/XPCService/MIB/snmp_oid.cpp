// Dotted-decimal object identifier texts to their BER content bytes.
#include <algorithm>
#include <array>

#include "platform/byte_cursor.h"
#include "XPCService/MIB/snmp_message.h"
#include "common/number_text.h"

namespace helper {

namespace {

constexpr int64_t kMaxArc = 2147483647;
// Arcs below this are written as their own byte.
constexpr int64_t kSingleByteArc = 126;

}  // namespace

uint64_t SNMPMessage::seventhBitHasMoreValue(uint64_t value, std::span<uint8_t> bytes) {
  // Ten groups of seven bits cover any 64-bit value.
  std::array<uint8_t, 10> groups{};
  size_t count = 0;
  do {
    groups[count++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  if (count > bytes.size()) return 0;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t group = groups[count - 1 - i];
    bytes[i] = i + 1 < count ? static_cast<uint8_t>(group | 0x80) : group;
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

uint64_t SNMPMessage::copyOid(std::string_view oid, std::span<uint8_t, kOidBufferSize> buffer) {
  // The text is read as the C string it is on the wire of the request.
  oid = oid.substr(0, std::min(oid.find('\0'), oid.size()));
  // Room for the text and the zero byte that ends it in the work buffer.
  if (oid.size() >= kOidBufferSize || oid.size() < 3) return 0;
  ByteCursor cursor(oid);

  // Characters 0 and 2 are the first two arcs' digits, taken as signed bytes.
  const int first = (static_cast<int8_t>(*cursor.byteAt(0)) - 48) * 40 +
                    (static_cast<int8_t>(*cursor.byteAt(2)) - 48);
  if (first < 0 || first > 0xFF) return 0;

  std::array<uint8_t, kMaxOidBytes> out{};
  out[0] = static_cast<uint8_t>(first);
  size_t count = 1;
  const uint64_t expected = getVarbindOIDLength(oid);

  if (cursor.seek(4) && !cursor.atEnd()) {
    bool more = true;
    while (more) {
      if (expected != 0 && count == expected) break;
      const auto arc = cursor.readUntil('.', &more);
      if (arc.empty()) return 0;
      const int64_t value = LongLongValue(AsText(arc));
      if (value < 0 || value > kMaxArc) return 0;
      const auto rest = std::span<uint8_t>(out).subspan(count);
      uint64_t written = 0;
      if (value <= kSingleByteArc && !rest.empty()) {
        rest[0] = static_cast<uint8_t>(value);
        written = 1;
      } else {
        written = seventhBitHasMoreValue(static_cast<uint64_t>(value), rest);
      }
      if (written == 0) return 0;  // longer than a binding may be
      count += written;
    }
  }
  std::copy_n(out.begin(), count, buffer.begin());
  return count;
}

}  // namespace helper
