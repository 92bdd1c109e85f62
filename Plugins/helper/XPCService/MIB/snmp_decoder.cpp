// The decoding face of SNMPMessage. It does not parse the answer from the top
// down: bindings are found by the byte pattern 0x30 ?? 0x06, which is
// forgiving about everything around them. Every read goes through ByteCursor,
// so no offset taken from the datagram can reach past its end.
#include <charconv>
#include <cstdint>

#include "platform/byte_cursor.h"
#include "XPCService/MIB/snmp_message.h"
#include "platform/text_rules.h"

namespace helper {

namespace {

using ber::kTagInteger;
using ber::kTagNull;
using ber::kTagOctetString;
using ber::kTagOid;
using ber::kTagSequence;
constexpr uint8_t kTagIpAddress = 0x40;
constexpr uint8_t kTagCounter = 0x41;
constexpr uint8_t kTagGauge = 0x42;
constexpr uint8_t kTagTimeTicks = 0x43;
constexpr uint8_t kTagUnsigned47 = 0x47;

// What the type out-parameter says for everything not marked otherwise.
constexpr uint8_t kTypeUnmarked = kTagNull;

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// Big-endian into 32 bits; longer contents keep their low 32 bits.
uint32_t Accumulate(uint32_t start, std::span<const uint8_t> content) {
  for (const uint8_t b : content) start = (start << 8) | b;
  return start;
}

// to_chars rather than printf: the same digits, without the format parsing
// that dominated decoding a number.
template <typename T>
std::string Decimal(T v) {
  char buf[16];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  return std::string(buf, end);
}

enum class Form { kTyped, kPlain };

// Both value-to-text operations share their reading; `form` picks the
// differences of the two-argument one.
std::optional<std::string> ValueText(std::span<const uint8_t> message, uint64_t offset,
                                     uint8_t* type, int32_t rtnChar, Form form) {
  *type = kTypeUnmarked;
  if (message.empty() || offset == 0) return std::nullopt;
  // Seek first, then read forward: no sum of an offset from the datagram
  // and a small number is ever formed, so none can wrap.
  ByteCursor cursor(message);
  if (!cursor.seek(offset)) return std::nullopt;
  const auto tagByte = cursor.readByte();
  const auto lengthByte = cursor.readByte();
  // At least one byte must follow the length byte, even for empty content.
  const auto firstContent = cursor.peek();
  if (!tagByte || !lengthByte || !firstContent) return std::nullopt;
  const uint8_t tag = *tagByte;
  ByteCursor atContent = cursor;  // for the four address bytes
  const auto content = cursor.readBytes(*lengthByte);

  switch (tag) {
    case kTagInteger: {
      *type = kTagInteger;
      if (!content) return std::nullopt;
      const bool negative = (*firstContent & 0x80) != 0;
      return Decimal(static_cast<int32_t>(Accumulate(negative ? ~0u : 0u, *content)));
    }
    case kTagOctetString: {
      *type = kTagOctetString;
      if (!content) return std::nullopt;
      if (form == Form::kPlain) return "    " + Hex(*content);
      const std::string_view text = AsText(*content);
      if (rtnChar != 1 && text::IsValidUtf8(text)) return std::string(text);
      return Hex(*content);
    }
    case kTagNull:
      return std::nullopt;
    case kTagOid:
      *type = kTagOid;
      if (!content) return std::nullopt;
      return SNMPMessage::convertOIDDataToString(*content);
    case kTagIpAddress: {
      // The length byte is not consulted: an address is always four bytes.
      const auto address = atContent.readBytes(4);
      if (!address) return std::nullopt;
      const auto& a = *address;
      return Decimal(int32_t{a[0]}) + "." + Decimal(int32_t{a[1]}) + "." + Decimal(int32_t{a[2]}) +
             "." + Decimal(int32_t{a[3]});
    }
    case kTagCounter:
    case kTagGauge:
    case kTagTimeTicks:
    case kTagUnsigned47:
      if (form == Form::kPlain) return std::string();
      if (!content) return std::nullopt;
      return Decimal(Accumulate(0, *content));
    default:
      return std::string();
  }
}

// A binding starts at `i` when the bytes there read 0x30 ?? 0x06 and its
// identifier's length byte follows. The sequence length itself is ignored,
// so matches may sit inside any field and may overlap.
std::optional<OidTriple> TripleAt(const ByteCursor& cursor, size_t i) {
  if (cursor.byteAt(i) != kTagSequence || cursor.byteAt(uint64_t{i} + 2) != kTagOid) {
    return std::nullopt;
  }
  const auto length = cursor.byteAt(uint64_t{i} + 3);
  if (!length) return std::nullopt;
  return OidTriple{i + 2, i + 3, *length};
}

// The identifier bytes of a binding: `length` bytes behind its length byte.
std::optional<std::string> BindingOidText(std::span<const uint8_t> message, const OidTriple& t) {
  ByteCursor cursor(message);
  if (!cursor.seek(t.lengthIndex) || !cursor.readByte()) return std::nullopt;
  const auto bytes = cursor.readBytes(t.length);
  if (!bytes) return std::nullopt;
  return SNMPMessage::convertOIDDataToString(*bytes);
}

uint64_t ValueOffset(const OidTriple& t) { return uint64_t{t.length} + t.lengthIndex + 1; }

// With no binding the callers' zeroed triple puts the value at offset 1.
OidTriple FirstOrZero(std::span<const uint8_t> message) {
  return SNMPMessage::extractFirstOIDPositionAndLengthFromMessage(message).value_or(OidTriple{});
}

}  // namespace

std::vector<OidTriple> SNMPMessage::extractAllOIDPositionAndLengthFromMessage(
    std::span<const uint8_t> message) {
  std::vector<OidTriple> triples;
  const ByteCursor cursor(message);
  for (size_t i = 0; i < message.size(); ++i) {
    if (auto t = TripleAt(cursor, i)) triples.push_back(*t);
  }
  return triples;
}

std::optional<OidTriple> SNMPMessage::extractFirstOIDPositionAndLengthFromMessage(
    std::span<const uint8_t> message) {
  const ByteCursor cursor(message);
  for (size_t i = 0; i < message.size(); ++i) {
    if (auto t = TripleAt(cursor, i)) return t;
  }
  return std::nullopt;
}

void SNMPMessage::extractOIDPositionAndLengthFromMessage(std::span<const uint8_t> message,
                                                         uint8_t* oidPositionIndex,
                                                         uint8_t* oidLengthIndex,
                                                         uint64_t* oidLengthValue) {
  if (oidPositionIndex == nullptr || oidLengthIndex == nullptr || oidLengthValue == nullptr) return;
  const auto first = extractFirstOIDPositionAndLengthFromMessage(message);
  // Cut to eight bits, a later binding's offset would point into the wrong
  // bytes; reporting no binding is the honest answer in that width.
  if (!first || first->lengthIndex > 0xFF) return;
  *oidPositionIndex = static_cast<uint8_t>(first->position);
  *oidLengthIndex = static_cast<uint8_t>(first->lengthIndex);
  *oidLengthValue = first->length;
}

std::optional<std::string> SNMPMessage::convertOIDDataToString(std::span<const uint8_t> oidData) {
  ByteCursor cursor(oidData);
  const auto first = cursor.readByte();
  if (!first) return std::nullopt;
  std::string text = *first == 0x2B ? "1.3" : "0.0";
  while (!cursor.atEnd()) {
    // Arcs longer than five bytes keep their low 32 bits like shorter ones.
    uint32_t arc = 0;
    for (;;) {
      const auto b = cursor.readByte();
      if (!b) return std::nullopt;  // the identifier ends inside an arc
      arc = (arc << 7) | (*b & 0x7F);
      if ((*b & 0x80) == 0) break;
    }
    text += '.';
    text += Decimal(arc);
  }
  return text;
}

std::optional<std::string> SNMPMessage::extractValueStringFromMessage(
    std::span<const uint8_t> message, uint64_t valueTypeIndex, uint8_t* type, int32_t rtnChar) {
  if (type == nullptr) return std::nullopt;
  return ValueText(message, valueTypeIndex, type, rtnChar, Form::kTyped);
}

std::optional<std::string> SNMPMessage::extractValueStringFromMessage(
    std::span<const uint8_t> message, uint64_t valueTypeIndex) {
  uint8_t ignored = 0;
  return ValueText(message, valueTypeIndex, &ignored, 0, Form::kPlain);
}

std::optional<std::vector<uint8_t>> SNMPMessage::extractValueDataFromMessage(
    std::span<const uint8_t> message, uint64_t valueTypeIndex) {
  if (message.empty() || valueTypeIndex == 0) return std::nullopt;
  ByteCursor cursor(message);
  if (!cursor.seek(valueTypeIndex) || !cursor.readByte()) return std::nullopt;  // the tag
  const auto length = cursor.readByte();
  if (!length) return std::nullopt;
  const auto content = cursor.readBytes(*length);
  if (!content) return std::nullopt;
  return std::vector<uint8_t>(content->begin(), content->end());
}

bool SNMPMessage::extractDataFromMsg(std::span<const uint8_t> message, const char* community,
                                     std::vector<uint8_t>* contents) {
  if (message.empty() || community == nullptr || contents == nullptr) return false;
  auto value = extractValueDataFromMessage(message, ValueOffset(FirstOrZero(message)));
  if (!value) return false;
  *contents = std::move(*value);
  return true;
}

bool SNMPMessage::extractStringFromMsg(std::span<const uint8_t> message, const char* community,
                                       std::string* contents) {
  if (message.empty() || community == nullptr || contents == nullptr) return false;
  auto value = extractValueStringFromMessage(message, ValueOffset(FirstOrZero(message)));
  if (!value) return false;
  *contents = std::move(*value);
  return true;
}

bool SNMPMessage::extractStringFromMsg(std::span<const uint8_t> message, const char* community,
                                       std::string* nextOID, std::string* contents) {
  if (message.empty() || community == nullptr || nextOID == nullptr || contents == nullptr) {
    return false;
  }
  const OidTriple first = FirstOrZero(message);
  auto oid = BindingOidText(message, first);
  if (!oid) return false;
  *nextOID = std::move(*oid);
  auto value = extractValueStringFromMessage(message, ValueOffset(first));
  if (!value) return false;
  *contents = std::move(*value);
  return true;
}

void SNMPMessage::extractAllStringsFromMsg(std::span<const uint8_t> message, const char* community,
                                           std::vector<std::string>* oids,
                                           std::vector<std::string>* contents) {
  if (message.empty() || community == nullptr || oids == nullptr || contents == nullptr) return;
  for (const OidTriple& t : extractAllOIDPositionAndLengthFromMessage(message)) {
    oids->push_back(BindingOidText(message, t).value_or(std::string()));
    contents->push_back(extractValueStringFromMessage(message, ValueOffset(t)).value_or(std::string()));
  }
}

void SNMPMessage::extractSysIDFromMsg(std::span<const uint8_t> message, std::string* sysID) {
  if (message.empty() || sysID == nullptr) return;
  *sysID = extractValueStringFromMessage(message, ValueOffset(FirstOrZero(message)))
               .value_or(std::string());
}

}  // namespace helper
