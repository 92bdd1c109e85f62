// SPDX-License-Identifier: MIT
// The decoding face of SNMPMessage. Most operations do not parse the answer
// from the top down: bindings are found by the byte pattern 0x30 ?? 0x06,
// which is forgiving about everything around them but cannot see a binding
// whose length takes the long form. The GET reads its binding by the
// message's structure instead (readFirstBinding). Every read goes through
// ByteCursor, so no offset taken from the datagram can reach past its end.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "XPCService/MIB/snmp_message.h"
#include "base/byte_cursor.h"
#include "base/text_rules.h"

namespace helper {

namespace {

using ber::kTagInteger;
using ber::kTagNull;
using ber::kTagOctetString;
using ber::kTagOid;
using ber::kTagSequence;
using ber::kTagCounter;
using ber::kTagGauge;
using ber::kTagIpAddress;
using ber::kTagTimeTicks;
using ber::kTagUnsigned47;

// What the type out-parameter says for everything not marked otherwise.
constexpr uint8_t kTypeUnmarked = kTagNull;

// `prefix` then two upper-case digits per byte, built in one allocation at most.
std::string Hex(std::span<const uint8_t> bytes, std::string_view prefix = {}) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(prefix.size() + bytes.size() * 2, '\0');
  char* p = std::copy(prefix.begin(), prefix.end(), out.data());
  for (const uint8_t b : bytes) {
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 0x0F];
  }
  return out;
}

// Nearly every OCTET STRING an agent sends is ASCII, which is valid UTF-8
// without decoding a character; eight bytes are tested at a time.
bool IsValidUtf8(std::span<const uint8_t> bytes) {
  uint64_t seen = 0;
  size_t i = 0;
  for (; bytes.size() - i >= 8; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    seen |= word;
  }
  for (; i < bytes.size(); ++i) seen |= bytes[i];
  if ((seen & 0x8080808080808080u) == 0) return true;
  return text::IsValidUtf8(AsText(bytes));
}

// Big-endian into 32 bits; longer contents keep their low 32 bits.
uint32_t Accumulate(uint32_t start, std::span<const uint8_t> content) {
  for (const uint8_t b : content) start = (start << 8) | b;
  return start;
}

// to_chars rather than printf: the same digits, without the format parsing
// that dominated decoding a number.
template <typename T>
char* AppendDecimal(char* out, char* end, T v) {
  return std::to_chars(out, end, v).ptr;
}

// "%d" of one byte: at most three digits.
char* PutByteDecimal(char* out, uint8_t v) {
  if (v >= 100) *out++ = static_cast<char>('0' + v / 100);
  if (v >= 10) *out++ = static_cast<char>('0' + v / 10 % 10);
  *out++ = static_cast<char>('0' + v % 10);
  return out;
}

template <typename T>
std::optional<std::string> DecimalText(T v) {
  char buf[16];
  return std::optional<std::string>(std::in_place, buf, AppendDecimal(buf, buf + sizeof buf, v));
}

enum class Form { kTyped, kPlain };

// The text of one value from its tag and content (nullopt: the content could
// not be read). `negative` is the sign an INTEGER's accumulator starts from.
// The two value-to-text operations and the GET's reading share it; `form`
// picks the differences of the two-argument one.
template <Form form>
std::optional<std::string> RenderValue(uint8_t tag, std::optional<std::span<const uint8_t>> content,
                                       bool negative, uint8_t* type, int32_t rtnChar) {
  *type = kTypeUnmarked;
  switch (tag) {
    case kTagInteger:
      *type = kTagInteger;
      if (!content) return std::nullopt;
      return DecimalText(static_cast<int32_t>(Accumulate(negative ? ~0u : 0u, *content)));
    case kTagOctetString:
      *type = kTagOctetString;
      if (!content) return std::nullopt;
      if constexpr (form == Form::kPlain) return Hex(*content, "    ");
      if (rtnChar != 1 && IsValidUtf8(*content)) {
        return std::optional<std::string>(std::in_place, AsText(*content));
      }
      return Hex(*content);
    case kTagNull:
      return std::nullopt;
    case kTagOid:
      *type = kTagOid;
      if (!content) return std::nullopt;
      return SNMPMessage::convertOIDDataToString(*content);
    case kTagIpAddress: {
      if (!content || content->size() != 4) return std::nullopt;
      char buf[16];  // "255.255.255.255"
      char* p = buf;
      for (const uint8_t part : *content) {
        if (p != buf) *p++ = '.';
        p = PutByteDecimal(p, part);
      }
      return std::optional<std::string>(std::in_place, buf, p);
    }
    case kTagCounter:
    case kTagGauge:
    case kTagTimeTicks:
    case kTagUnsigned47:
      if constexpr (form == Form::kPlain) return std::string();
      if (!content) return std::nullopt;
      return DecimalText(Accumulate(0, *content));
    default:
      return std::string();
  }
}

// A value record found by its offset, its length in one byte.
template <Form form>
std::optional<std::string> ValueText(std::span<const uint8_t> message, uint64_t offset,
                                     uint8_t* type, int32_t rtnChar) {
  *type = kTypeUnmarked;
  if (message.empty() || offset == 0) return std::nullopt;
  const ByteCursor cursor(message);
  // Tag, length and at least one byte after them, even for empty content.
  const auto head = cursor.bytesAt(offset, 3);
  if (!head) return std::nullopt;
  const uint8_t tag = (*head)[0];
  // offset + 3 is within the message, so offset + 2 cannot wrap. An address
  // is always four bytes: its length byte is not consulted.
  const uint64_t length = tag == kTagIpAddress ? 4 : (*head)[1];
  // The sign of an INTEGER comes from the byte after the length, also when
  // the content is empty.
  const bool negative = ((*head)[2] & 0x80) != 0;
  return RenderValue<form>(tag, cursor.bytesAt(offset + 2, length), negative, type, rtnChar);
}

// One BER record of a message read by its structure: a one-byte tag and a
// length in the short form or the long form of up to four bytes. A
// constructed record's content is its children; its length is believed as
// far as the message goes, so a sequence that claims more than was received
// still gives the children that are there. Any other record must lie whole
// within its parent.
struct Record {
  uint8_t tag = 0;
  std::span<const uint8_t> content;
};

std::optional<Record> ReadRecord(ByteCursor& cursor, bool constructed) {
  const auto tag = cursor.readByte();
  const auto first = cursor.readByte();
  if (!tag || !first) return std::nullopt;
  uint64_t length = *first;
  if (*first & 0x80) {
    const size_t count = *first & 0x7F;
    // 0x80 is the indefinite form, which SNMP does not use.
    if (count == 0 || count > 4) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < count; ++i) {
      const auto b = cursor.readByte();
      if (!b) return std::nullopt;
      length = (length << 8) | *b;
    }
  }
  if (constructed) length = std::min<uint64_t>(length, cursor.remaining());
  const auto content = cursor.readBytes(length);
  if (!content) return std::nullopt;
  return Record{*tag, *content};
}

// The content of the next record when it has tag `tag` (any tag when 0).
std::optional<ByteCursor> Enter(ByteCursor& cursor, uint8_t tag) {
  const auto record = ReadRecord(cursor, true);
  if (!record || (tag != 0 && record->tag != tag)) return std::nullopt;
  return ByteCursor(record->content);
}

bool Skip(ByteCursor& cursor, int count) {
  for (int i = 0; i < count; ++i) {
    if (!ReadRecord(cursor, false)) return false;
  }
  return true;
}

// The scan looks at 16 starting offsets at a time, which needs their 16
// bytes and the two behind them.
constexpr size_t kBlock = 16;
constexpr size_t kWindow = kBlock + 2;

// Bit k is set when byte k of the window is 0x30 and byte k + 2 is 0x06.
uint32_t PatternMask(std::span<const uint8_t, kWindow> window) {
#if defined(__SSE2__)
  const auto load = [](const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  };
  const __m128i sequences = _mm_cmpeq_epi8(load(window.data()), _mm_set1_epi8(kTagSequence));
  const __m128i oids = _mm_cmpeq_epi8(load(window.data() + 2), _mm_set1_epi8(kTagOid));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(sequences, oids)));
#else
  uint32_t mask = 0;
  for (size_t k = 0; k < kBlock; ++k) {
    if (window[k] == kTagSequence && window[k + 2] == kTagOid) mask |= 1u << k;
  }
  return mask;
#endif
}

// The matches among the 16 starts from `base` on, for a message too short
// to give them their whole window: the zeros behind its end never match.
// Out of line, so that the scan does not set up the zeroed window for every
// block it looks at.
[[gnu::noinline]] uint32_t TailMatches(const ByteCursor& cursor, size_t base) {
  std::array<uint8_t, kWindow> padded{};
  if (const auto tail = cursor.bytesAt(base, cursor.size() - base)) {
    std::copy(tail->begin(), tail->end(), padded.begin());
  }
  return PatternMask(padded);
}

// A binding starts at `i` when the bytes there read 0x30 ?? 0x06 and its
// identifier's length byte follows. The sequence length itself is ignored,
// so matches may sit inside any field and may overlap. The first match at
// `from` or after it; nullopt when there is none.
std::optional<OidTriple> FindBinding(const ByteCursor& cursor, size_t from) {
  // A match needs the three bytes after its 0x30.
  if (cursor.size() < 4) return std::nullopt;
  const size_t last = cursor.size() - 4;
  for (size_t base = from; base <= last; base += kBlock) {
    const auto window = cursor.bytesAt(base, kWindow);
    uint32_t mask = window ? PatternMask(window->first<kWindow>()) : TailMatches(cursor, base);
    // Starts past `last` have no length byte.
    if (last - base < kBlock - 1) mask &= (2u << (last - base)) - 1;
    if (mask == 0) continue;
    const size_t at = base + static_cast<size_t>(std::countr_zero(mask));
    const auto length = cursor.byteAt(uint64_t{at} + 3);
    if (!length) return std::nullopt;
    return OidTriple{at + 2, at + 3, *length};
  }
  return std::nullopt;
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

std::optional<FirstBinding> SNMPMessage::readFirstBinding(std::span<const uint8_t> message) {
  ByteCursor top(message);
  auto body = Enter(top, kTagSequence);
  // Version and community, then the PDU (of any type) with its request id,
  // error status and error index: none of them is examined.
  if (!body || !Skip(*body, 2)) return std::nullopt;
  auto pdu = Enter(*body, 0);
  if (!pdu || !Skip(*pdu, 3)) return std::nullopt;
  auto list = Enter(*pdu, kTagSequence);
  if (!list) return std::nullopt;
  auto binding = Enter(*list, kTagSequence);
  if (!binding) return std::nullopt;
  const auto oid = ReadRecord(*binding, false);
  if (!oid || oid->tag != kTagOid) return std::nullopt;
  const auto value = ReadRecord(*binding, false);
  if (!value) return std::nullopt;
  return FirstBinding{oid->content, value->tag, value->content};
}

std::optional<std::string> SNMPMessage::bindingValueString(const FirstBinding& binding,
                                                           uint8_t* type, int32_t rtnChar) {
  if (type == nullptr) return std::nullopt;
  const bool negative = !binding.value.empty() && (binding.value.front() & 0x80) != 0;
  return RenderValue<Form::kTyped>(binding.tag, binding.value, negative, type, rtnChar);
}

std::vector<OidTriple> SNMPMessage::extractAllOIDPositionAndLengthFromMessage(
    std::span<const uint8_t> message) {
  std::vector<OidTriple> triples;
  const ByteCursor cursor(message);
  for (auto t = FindBinding(cursor, 0); t; t = FindBinding(cursor, t->position - 1)) {
    // The search goes on at the start after this match's 0x30 (position - 2).
    triples.push_back(*t);
  }
  return triples;
}

std::optional<OidTriple> SNMPMessage::extractFirstOIDPositionAndLengthFromMessage(
    std::span<const uint8_t> message) {
  return FindBinding(ByteCursor(message), 0);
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
  std::optional<std::string> text(std::in_place, *first == 0x2B ? "1.3" : "0.0");
  // An arc byte adds at most four characters (a one-byte arc: "." and three
  // digits; longer arcs fewer per byte), so this is the only allocation.
  text->reserve(3 + 4 * cursor.remaining());
  while (!cursor.atEnd()) {
    // Arcs longer than five bytes keep their low 32 bits like shorter ones.
    uint32_t arc = 0;
    for (;;) {
      const auto b = cursor.readByte();
      if (!b) return std::nullopt;  // the identifier ends inside an arc
      arc = (arc << 7) | (*b & 0x7F);
      if ((*b & 0x80) == 0) break;
    }
    char buf[16] = {'.'};
    text->append(buf, AppendDecimal(buf + 1, buf + sizeof buf, arc));
  }
  return text;
}

std::optional<std::string> SNMPMessage::extractValueStringFromMessage(
    std::span<const uint8_t> message, uint64_t valueTypeIndex, uint8_t* type, int32_t rtnChar) {
  if (type == nullptr) return std::nullopt;
  return ValueText<Form::kTyped>(message, valueTypeIndex, type, rtnChar);
}

std::optional<std::string> SNMPMessage::extractValueStringFromMessage(
    std::span<const uint8_t> message, uint64_t valueTypeIndex) {
  uint8_t ignored = 0;
  return ValueText<Form::kPlain>(message, valueTypeIndex, &ignored, 0);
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
