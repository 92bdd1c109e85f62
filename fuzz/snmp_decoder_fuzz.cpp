// SPDX-License-Identifier: MIT
// Feeds one datagram to every decoder operation. Besides the sanitizers'
// bounds checks it traps when a text handed out is not valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "XPCService/MIB/snmp_message.h"
#include "XPCService/snmp_get.h"
#include "base/text_rules.h"

namespace {

void CheckText(const std::string& text) {
  if (!helper::text::IsValidUtf8(text)) __builtin_trap();
}

void CheckText(const std::optional<std::string>& text) {
  if (text) CheckText(*text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using helper::SNMPMessage;
  const std::span<const uint8_t> message(data, size);

  // The first eight bytes, when there are that many, also pick a value
  // offset anywhere in 64 bits, so huge and wrapping offsets get tried.
  uint64_t anyOffset = 0;
  if (size >= sizeof anyOffset) std::memcpy(&anyOffset, data, sizeof anyOffset);

  for (const auto& t : SNMPMessage::extractAllOIDPositionAndLengthFromMessage(message)) {
    if (t.lengthIndex >= size || t.position + 1 != t.lengthIndex) __builtin_trap();
  }
  uint8_t position = 0;
  uint8_t lengthIndex = 0;
  uint64_t length = 0;
  SNMPMessage::extractOIDPositionAndLengthFromMessage(message, &position, &lengthIndex, &length);
  const uint64_t valueOffset = length + lengthIndex + 1;

  CheckText(SNMPMessage::convertOIDDataToString(message));
  for (const uint64_t offset : {valueOffset, anyOffset, uint64_t{1}, uint64_t{size - 1}}) {
    for (const int32_t rtnChar : {0, 1}) {
      uint8_t type = 0;
      CheckText(SNMPMessage::extractValueStringFromMessage(message, offset, &type, rtnChar));
    }
    CheckText(SNMPMessage::extractValueStringFromMessage(message, offset));
    const auto bytes = SNMPMessage::extractValueDataFromMessage(message, offset);
    if (bytes && bytes->size() > size) __builtin_trap();
  }

  // The GET's own reading, by the message's structure.
  if (const auto binding = SNMPMessage::readFirstBinding(message)) {
    const auto inside = [&](std::span<const uint8_t> part) {
      return part.empty() || (part.data() >= data && part.data() + part.size() <= data + size);
    };
    if (!inside(binding->oid) || !inside(binding->value)) __builtin_trap();
    for (const int32_t rtnChar : {0, 1}) {
      uint8_t type = 0;
      CheckText(SNMPMessage::bindingValueString(*binding, &type, rtnChar));
    }
  }
  for (const int32_t expected : {2, 4}) {
    for (const int32_t rtnChar : {0, 1, 2}) {
      const helper::SnmpAnswer answer = helper::detail::DecodeAnswer(message, expected, rtnChar);
      // A text answer is one NUL-terminated text inside the value buffer.
      if (answer.result == helper::kSnmpSuccess && answer.type != 2 &&
          ::memchr(answer.value.data(), 0, answer.value.size()) == nullptr) {
        __builtin_trap();
      }
      CheckText(helper::detail::ReplyFor(answer));
    }
  }

  std::vector<uint8_t> contents;
  SNMPMessage::extractDataFromMsg(message, "public", &contents);
  std::string text;
  SNMPMessage::extractStringFromMsg(message, "public", &text);
  CheckText(text);
  std::string nextOID;
  std::string value;
  SNMPMessage::extractStringFromMsg(message, "public", &nextOID, &value);
  CheckText(nextOID);
  CheckText(value);
  std::vector<std::string> oids;
  std::vector<std::string> values;
  SNMPMessage::extractAllStringsFromMsg(message, "public", &oids, &values);
  if (oids.size() != values.size()) __builtin_trap();
  for (const auto& s : oids) CheckText(s);
  for (const auto& s : values) CheckText(s);
  std::string sysID;
  SNMPMessage::extractSysIDFromMsg(message, &sysID);
  CheckText(sysID);
  return 0;
}
