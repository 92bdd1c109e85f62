// SPDX-License-Identifier: MIT
// The decoding face of SNMPMessage that the GET uses: the first binding of
// an answer read by the message's structure, the text of a value, and the
// text of an identifier. The pattern-scan operations, which find bindings by
// their bytes instead, are in snmp_pattern_scan.cpp. Every read goes through
// ByteCursor, so no length taken from the datagram can reach past its end.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include "XPCService/MIB/ber_record.h"
#include "XPCService/MIB/snmp_message.h"
#include "XPCService/MIB/snmp_value_text.h"
#include "base/byte_cursor.h"
#include "base/text_rules.h"

namespace helper {

namespace {

using ber::kTagCounter;
using ber::kTagGauge;
using ber::kTagInteger;
using ber::kTagIpAddress;
using ber::kTagNull;
using ber::kTagOctetString;
using ber::kTagOid;
using ber::kTagSequence;
using ber::kTagTimeTicks;
using ber::kTagUnsigned47;

// What the type out-parameter says for everything not marked otherwise.
constexpr uint8_t kTypeUnmarked = kTagNull;

// Big-endian into 32 bits; longer contents keep their low 32 bits.
uint32_t Accumulate(uint32_t start, std::span<const uint8_t> content) {
  for (const uint8_t b : content) start = (start << 8) | b;
  return start;
}

template <typename T>
std::string DecimalText(T v) {
  char buf[16];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

using ber::Enter;
using ber::ReadRecord;
using ber::Skip;

}  // namespace

namespace value_text {

std::optional<std::string> Render(Form form, uint8_t tag,
                                  std::optional<std::span<const uint8_t>> content, bool negative,
                                  uint8_t* type, int32_t rtnChar) {
  *type = kTypeUnmarked;
  switch (tag) {
    case kTagInteger:
      *type = kTagInteger;
      if (!content) return std::nullopt;
      return DecimalText(static_cast<int32_t>(Accumulate(negative ? ~0u : 0u, *content)));
    case kTagOctetString:
      *type = kTagOctetString;
      if (!content) return std::nullopt;
      if (form == Form::kPlain) return "    " + text::Hex(*content);
      if (rtnChar != 1 && text::IsValidUtf8(AsText(*content))) return std::string(AsText(*content));
      return text::Hex(*content);
    case kTagNull:
      return std::nullopt;
    case kTagOid:
      *type = kTagOid;
      if (!content) return std::nullopt;
      return SNMPMessage::convertOIDDataToString(*content);
    case kTagIpAddress: {
      if (!content || content->size() != 4) return std::nullopt;
      const std::span<const uint8_t> a = *content;
      return DecimalText(a[0]) + "." + DecimalText(a[1]) + "." + DecimalText(a[2]) + "." +
             DecimalText(a[3]);
    }
    case kTagCounter:
    case kTagGauge:
    case kTagTimeTicks:
    case kTagUnsigned47:
      if (form == Form::kPlain) return std::string();
      if (!content) return std::nullopt;
      return DecimalText(Accumulate(0, *content));
    default:
      return std::string();
  }
}

}  // namespace value_text

namespace {

// The version and the community in front of a community message's PDU, which
// are not examined; nullopt when the bytes are no such message.
std::optional<std::span<const uint8_t>> AfterCommunity(std::span<const uint8_t> message) {
  ByteCursor top(message);
  auto body = Enter(top, kTagSequence);
  if (!body || !Skip(*body, 2)) return std::nullopt;
  return ber::Rest(*body);
}

}  // namespace

std::optional<FirstBinding> SNMPMessage::readFirstBinding(std::span<const uint8_t> message) {
  const auto pdu = AfterCommunity(message);
  if (!pdu) return std::nullopt;
  return readFirstBindingOfPdu(*pdu);
}

std::optional<FirstBinding> SNMPMessage::readFirstBindingOfPdu(std::span<const uint8_t> bytes) {
  ByteCursor top(bytes);
  // The PDU of any type with its request id, error status and error index:
  // none of them is examined.
  auto pdu = Enter(top, 0);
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

std::optional<std::span<const uint8_t>> SNMPMessage::pduOfMessage(
    std::span<const uint8_t> message) {
  ByteCursor top(message);
  const auto whole = ReadRecord(top, false);
  if (!whole || whole->tag != kTagSequence) return std::nullopt;
  ByteCursor body(whole->content);
  if (!Skip(body, 2)) return std::nullopt;
  const size_t start = body.position();
  if (!ReadRecord(body, false)) return std::nullopt;
  return whole->content.subspan(start, body.position() - start);
}

std::optional<PduHeader> SNMPMessage::readPduHeader(std::span<const uint8_t> message) {
  const auto pdu = AfterCommunity(message);
  if (!pdu) return std::nullopt;
  return readPduHeaderOfPdu(*pdu);
}

std::optional<PduHeader> SNMPMessage::readPduHeaderOfPdu(std::span<const uint8_t> bytes) {
  ByteCursor top(bytes);
  const auto pdu = ReadRecord(top, true);
  if (!pdu) return std::nullopt;
  ByteCursor fields(pdu->content);
  const auto id = ReadRecord(fields, false);
  if (!id || id->tag != kTagInteger || id->content.empty() ||
      id->content.size() > sizeof(int64_t)) {
    return std::nullopt;
  }
  uint64_t value = (id->content.front() & 0x80) != 0 ? ~uint64_t{0} : 0;
  for (const uint8_t b : id->content) value = (value << 8) | b;
  return PduHeader{pdu->tag, static_cast<int64_t>(value)};
}

std::optional<std::string> SNMPMessage::bindingValueString(const FirstBinding& binding,
                                                           uint8_t* type, int32_t rtnChar) {
  if (type == nullptr) return std::nullopt;
  const bool negative = !binding.value.empty() && (binding.value.front() & 0x80) != 0;
  return value_text::Render(value_text::Form::kTyped, binding.tag, binding.value, negative, type,
                            rtnChar);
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
    // Two appends, not "." + text: GCC 12 warns falsely about the latter.
    text += '.';
    text += DecimalText(arc);
  }
  return text;
}

}  // namespace helper
