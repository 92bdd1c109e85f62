// SPDX-License-Identifier: MIT
// Dotted-decimal object identifier texts to their BER content bytes.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>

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

// The digit's value, or 10 and above for any other byte.
unsigned DigitValue(uint8_t c) { return static_cast<unsigned>(c) - '0'; }

// The text every caller sends: a digit, ".", a digit, then arcs of digits
// separated by single dots. For such a text the expected length equals the
// bytes the arcs produce, so it never stops the loop early and need not be
// computed. Each arc is settled at its end, so that an odd character in or
// after it still hands the whole text to the general reading: nullopt then.
std::optional<uint64_t> EncodePlain(std::string_view oid,
                                    std::span<uint8_t, SNMPMessage::kMaxOidBytes> out) {
  if (oid.size() < 3 || oid.size() >= SNMPMessage::kOidBufferSize) return std::nullopt;
  // The text goes through the cursor into a work buffer of our own with a
  // zero byte behind it, as the encoder's work buffer always had. The zero is
  // neither digit nor dot, so every run below stops at the text's end at the
  // latest, and the reading needs no bound test per character; where the
  // text really ends is told by `end`, so a zero inside it is not its end.
  ByteCursor cursor(oid);
  const auto text = cursor.readBytes(oid.size());
  if (!text) return std::nullopt;
  std::array<uint8_t, SNMPMessage::kOidBufferSize + 1> work;
  std::memcpy(work.data(), text->data(), text->size());
  work[text->size()] = 0;
  const uint8_t* const end = work.data() + text->size();

  // "d.d" or "d.d." and the arcs behind it.
  if (work[1] != '.' || DigitValue(work[0]) > 9 || DigitValue(work[2]) > 9) return std::nullopt;
  if (text->size() >= 4 && work[3] != '.') return std::nullopt;
  const unsigned first = DigitValue(work[0]) * 40 + DigitValue(work[2]);
  if (first > 0xFF) return 0;
  out[0] = static_cast<uint8_t>(first);
  size_t count = 1;
  const uint8_t* p = work.data() + 4;
  if (p >= end) return count;

  // Nineteen digits cannot overflow the accumulator; longer runs (leading
  // zeros) are left to the general reading.
  constexpr ptrdiff_t kMaxDigits = 19;
  for (;;) {
    // Most arcs are one digit and a dot. p < end here, so p[1] is at most
    // the zero behind the text.
    unsigned digit = DigitValue(p[0]);
    if (digit <= 9 && p[1] == '.') {
      if (count == out.size()) return 0;
      out[count++] = static_cast<uint8_t>(digit);
      p += 2;
      continue;
    }
    const uint8_t* const start = p;
    uint64_t arc = 0;
    while ((digit = DigitValue(*p)) <= 9) {
      arc = arc * 10 + digit;
      ++p;
    }
    const bool last = p == end;
    if (!last && *p != '.') return std::nullopt;
    const ptrdiff_t digits = p - start;
    if (digits == 0) return 0;
    if (digits > kMaxDigits) return std::nullopt;
    if (arc <= kSingleByteArc && count < out.size()) {
      out[count++] = static_cast<uint8_t>(arc);
    } else if (arc > kMaxArc || !PutArc(static_cast<uint32_t>(arc), out, &count)) {
      return 0;
    }
    if (last) return count;
    ++p;  // the dot
  }
}

// Any text, by the rules as they stand: cut at a zero byte, the first two
// arcs taken from characters 0 and 2, arcs read as numbers up to the first
// non-digit, and the loop ended early once the expected length is reached.
uint64_t EncodeGeneral(std::string_view oid, std::span<uint8_t, SNMPMessage::kMaxOidBytes> out) {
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

uint64_t SNMPMessage::encodeOid(std::string_view oid, std::span<uint8_t, kMaxOidBytes> out) {
  if (const auto count = EncodePlain(oid, out)) return *count;
  return EncodeGeneral(oid, out);
}

uint64_t SNMPMessage::copyOid(std::string_view oid, std::span<uint8_t, kOidBufferSize> buffer) {
  std::array<uint8_t, kMaxOidBytes> out;
  const uint64_t count = encodeOid(oid, out);
  std::copy_n(out.begin(), count, buffer.begin());
  return count;
}

}  // namespace helper
