// SPDX-License-Identifier: MIT
// Encodes the input as an object identifier text, alone and inside a whole
// request, and checks what the encoder promises about its output.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "XPCService/MIB/mib_connection.h"
#include "XPCService/MIB/snmp_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using helper::SNMPMessage;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::array<uint8_t, SNMPMessage::kOidBufferSize> buffer{};
  const uint64_t count = SNMPMessage::copyOid(text, buffer);
  if (count > SNMPMessage::kMaxOidBytes) __builtin_trap();
  SNMPMessage::getVarbindOIDLength(text);

  // The builder takes a C string: cut at the first zero byte, as a caller would.
  const std::string oid(text.substr(0, text.find('\0')));
  helper::MIBConnection connection;
  if (!connection.requestGenericWithSingleResponse("public", nullptr, oid.c_str(), 0x1234)) {
    __builtin_trap();
  }
  const auto& message = connection.msg().data();
  if (!message.empty()) {
    if (!connection.msg().isSnmpValid()) __builtin_trap();
    // The identifier is written as the last binding's record, right before 05 00.
    if (count == 0 || message.size() < count + 2) __builtin_trap();
    if (message[message.size() - 2] != 0x05 || message.back() != 0x00) __builtin_trap();
  }
  return 0;
}
