// SPDX-License-Identifier: MIT
// The SNMPv3 message with the User-based Security Model: the header, the USM
// security parameters and the scoped PDU, authenticated and encrypted as the
// message's flags say. Building it (as the GET sends it, or as an agent
// answers) and reading it back, every received byte through ByteCursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "XPCService/MIB/snmp_security.h"
#include "XPCService/MIB/usm_keys.h"

namespace helper::snmp::v3 {

inline constexpr uint8_t kFlagAuth = 0x01;
inline constexpr uint8_t kFlagPriv = 0x02;
inline constexpr uint8_t kFlagReportable = 0x04;
inline constexpr int64_t kSecurityModelUsm = 3;
// The largest message we take, and so announce in msgMaxSize: a UDP
// datagram's payload over IPv4.
inline constexpr size_t kMaxMessageSize = 65507;

inline constexpr uint8_t kGetRequestPdu = 0xA0;
inline constexpr uint8_t kGetResponsePdu = 0xA2;
inline constexpr uint8_t kReportPdu = 0xA8;

// The flags a security level puts on a message (without kFlagReportable).
uint8_t FlagsFor(SecurityLevel level);

// What goes into one message besides its keys.
struct Outgoing {
  int32_t msg_id = 0;
  uint8_t flags = 0;
  std::span<const uint8_t> engine_id;  // the authoritative engine's
  uint32_t boots = 0;
  uint32_t time = 0;
  std::string_view user_name;
  std::span<const uint8_t> context_engine_id;
  std::string_view context_name;
  std::span<const uint8_t> pdu;  // one whole PDU record
  uint64_t salt = 0;             // the privacy salt; DES uses its low 32 bits
};

// The encoded message, its digest and encryption made with `keys` where the
// flags ask for them; empty when that cannot be done.
std::vector<uint8_t> Build(const Outgoing& message, AuthProtocol auth, PrivProtocol priv,
                           const usm::UserKeys& keys);

// A GetRequest PDU with no bindings, as engine discovery sends it.
std::vector<uint8_t> EmptyGetRequestPdu(int32_t request_id);

// A received message's header and security parameters, read but not yet
// checked. The spans point into the datagram.
struct Header {
  int64_t msg_id = 0;
  int64_t max_size = 0;
  uint8_t flags = 0;
  std::span<const uint8_t> engine_id;
  uint32_t boots = 0;
  uint32_t time = 0;
  std::span<const uint8_t> user_name;
  std::span<const uint8_t> auth_params;
  std::span<const uint8_t> priv_params;
  size_t auth_params_offset = 0;  // where auth_params starts in the datagram
  // The scoped PDU record when the message is in clear, else the content of
  // the encryptedPDU OCTET STRING.
  std::span<const uint8_t> data;
  bool encrypted = false;
};

// nullopt when the bytes are no v3 message of the USM.
std::optional<Header> ReadHeader(std::span<const uint8_t> datagram);

// Whether msgAuthenticationParameters holds the MAC of the datagram.
bool DigestVerifies(std::span<const uint8_t> datagram, const Header& header, AuthProtocol auth,
                    std::span<const uint8_t> auth_key);

// The scoped PDU of an encrypted message in clear (padding and all);
// nullopt for a decryption error.
std::optional<std::vector<uint8_t>> Decrypt(const Header& header, PrivProtocol priv,
                                            std::span<const uint8_t> priv_key);

struct ScopedPdu {
  std::span<const uint8_t> context_engine_id;
  std::span<const uint8_t> context_name;
  std::span<const uint8_t> pdu;  // the whole PDU record
};
// Bytes after the scoped PDU (DES padding) are ignored.
std::optional<ScopedPdu> ReadScopedPdu(std::span<const uint8_t> bytes);

// The usmStats counters an agent reports with.
enum class Report : uint8_t {
  kUnsupportedSecLevels = 1,
  kNotInTimeWindows = 2,
  kUnknownUserNames = 3,
  kUnknownEngineIds = 4,
  kWrongDigests = 5,
  kDecryptionErrors = 6,
  kOther = 0xFF,
};
// The counter a Report PDU's first binding names.
Report ReportIn(std::span<const uint8_t> pdu);
const char* ReportName(Report report);

}  // namespace helper::snmp::v3
