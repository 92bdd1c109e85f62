// SPDX-License-Identifier: MIT
// The pattern-scan operations of SNMPMessage. They do not parse an answer
// from the top down: bindings are found by the byte pattern 0x30 ?? 0x06,
// which is forgiving about everything around them but cannot see a binding
// whose length takes the long form, and a value is read at an offset with
// its length in one byte. The GET does not use them (it reads its binding by
// the message's structure, snmp_decoder.cpp); they are the rest of the
// class's decoding interface. Every read goes through ByteCursor.
#include <cstdint>
#include <utility>

#include "XPCService/MIB/snmp_message.h"
#include "XPCService/MIB/snmp_value_text.h"
#include "base/byte_cursor.h"

namespace helper {

namespace {

using value_text::Form;

// A value record found by its offset, its length in one byte.
std::optional<std::string> ValueText(Form form, std::span<const uint8_t> message, uint64_t offset,
                                     uint8_t* type, int32_t rtnChar) {
  *type = ber::kTagNull;
  if (message.empty() || offset == 0) return std::nullopt;
  const ByteCursor cursor(message);
  // Tag, length and at least one byte after them, even for empty content.
  const auto head = cursor.bytesAt(offset, 3);
  if (!head) return std::nullopt;
  const uint8_t tag = (*head)[0];
  // offset + 3 is within the message, so offset + 2 cannot wrap. An address
  // is always four bytes: its length byte is not consulted.
  const uint64_t length = tag == ber::kTagIpAddress ? 4 : (*head)[1];
  // The sign of an INTEGER comes from the byte after the length, also when
  // the content is empty.
  const bool negative = ((*head)[2] & 0x80) != 0;
  return value_text::Render(form, tag, cursor.bytesAt(offset + 2, length), negative, type,
                            rtnChar);
}

// A binding starts at `i` when the bytes there read 0x30 ?? 0x06 and its
// identifier's length byte follows. The sequence length itself is ignored,
// so matches may sit inside any field and may overlap. The first match at
// `from` or after it; nullopt when there is none.
std::optional<OidTriple> FindBinding(const ByteCursor& cursor, size_t from) {
  for (size_t i = from; cursor.size() >= 4 && i <= cursor.size() - 4; ++i) {
    const auto window = cursor.bytesAt(i, 4);
    if (!window) return std::nullopt;
    if ((*window)[0] == ber::kTagSequence && (*window)[2] == ber::kTagOid) {
      return OidTriple{i + 2, i + 3, (*window)[3]};
    }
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

std::vector<OidTriple> SNMPMessage::extractAllOIDPositionAndLengthFromMessage(
    std::span<const uint8_t> message) {
  std::vector<OidTriple> triples;
  const ByteCursor cursor(message);
  // The search goes on at the start after each match's 0x30 (position - 2).
  for (auto t = FindBinding(cursor, 0); t; t = FindBinding(cursor, t->position - 1)) {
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

std::optional<std::string> SNMPMessage::extractValueStringFromMessage(
    std::span<const uint8_t> message, uint64_t valueTypeIndex, uint8_t* type, int32_t rtnChar) {
  if (type == nullptr) return std::nullopt;
  return ValueText(Form::kTyped, message, valueTypeIndex, type, rtnChar);
}

std::optional<std::string> SNMPMessage::extractValueStringFromMessage(
    std::span<const uint8_t> message, uint64_t valueTypeIndex) {
  uint8_t ignored = 0;
  return ValueText(Form::kPlain, message, valueTypeIndex, &ignored, 0);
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
