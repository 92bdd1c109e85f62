// SPDX-License-Identifier: MIT
// The SNMP GET: one v1 GetRequest for one object to UDP port 161 of a printer,
// reads until its answer or the end of the wait, and the value of the
// answer's first variable binding as an integer or as text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "XPCService/snmp_settings_file.h"
#include "common/protocol.h"
#include "common/request_string.h"

namespace helper {

class MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61;

inline constexpr uint16_t kSnmpPort = 161;

// Result codes of PdeSnmpGet.
inline constexpr int32_t kSnmpSuccess = 0;
inline constexpr int32_t kSnmpCancelled = -1;
inline constexpr int32_t kSnmpUnusableType = -50;
inline constexpr int32_t kSnmpNoAnswer = -9780;  // nothing built, sent or received
inline constexpr int32_t kSnmpUnexpectedNull = -30896;

// The only slots the query reads.
inline constexpr size_t kCommunitySlot = 3;
inline constexpr size_t kAddressSlot = 6;
inline constexpr size_t kOidSlot = 7;

// NUL-terminated UTF-8 texts, null where the request had no piece.
using ArgumentList = std::array<const char*, request::kArgumentSlots>;
// After success: a host-order int32 in the first 4 bytes (type 2), or a
// NUL-terminated UTF-8 text (types 4 and 6).
using ValueBuffer = std::array<uint8_t, 256>;

// Leaves the type of the stored value in gtype. An argument list without a
// community, address or object identifier answers kSnmpNoAnswer (after the
// cancel check, like any other request that cannot be built or sent).
int32_t PdeSnmpGet(const ArgumentList& args, ValueBuffer& value, int32_t expectedType,
                   int32_t rtnCharFlag);

// The settings a query reads, taken once when it starts; a later request
// that changes them does not reach a query already running.
struct SnmpSettings {
  int32_t wait_ms = 250;  // the one readiness wait; never negative
  uint16_t port = kSnmpPort;
  // The settings files that choose each printer's envelope; none by
  // default (every printer gets v1 with the request's community).
  snmp_settings::SettingsPaths files;
};

// gSnmpTimeout as a query uses it, aimed at `port`, with this process's
// settings files.
SnmpSettings CurrentSnmpSettings(uint16_t port = kSnmpPort);

// What one query found: its result code, the type it decoded (what it
// leaves in gtype and what its reply is made from), and the value as
// PdeSnmpGet stores it (meaningful only when `result` is kSnmpSuccess).
struct SnmpAnswer {
  int32_t result = kSnmpNoAnswer;
  uint8_t type = 5;
  ValueBuffer value{};
};

namespace detail {

// The encoded GetRequest for slots 3 and 7, or a result code (kSnmpCancelled
// when the cancel flag is set, kSnmpNoAnswer when no request can be built).
struct BuiltRequest {
  int32_t result = kSnmpNoAnswer;
  std::vector<uint8_t> bytes;
};
BuiltRequest BuildGetRequest(const ArgumentList& args, uint16_t request_id);
// The same for a community and an identifier, in a message of `version`
// (MIBConnection::kVersion1 or kVersion2c).
BuiltRequest BuildGetRequest(const char* community, const char* oid, uint16_t request_id,
                             uint8_t version);

// Sends the request to `address` and reads, until the wait ends, the first
// datagram from there that is a GetResponse with the request's id (others
// are skipped), at most kReceiveBufferSize bytes of it. `result` is
// kSnmpSuccess with the datagram, or the code of the failure; kSnmpCancelled
// also when the caller of the thread's call (CurrentCallerFd) hangs up.
inline constexpr size_t kReceiveBufferSize = 2000;
struct Exchanged {
  int32_t result = kSnmpNoAnswer;
  std::vector<uint8_t> datagram;
};
Exchanged ExchangeWithPrinter(const char* address, std::span<const uint8_t> request,
                              const SnmpSettings& settings);

// Reads the first binding of a received datagram as the query does.
SnmpAnswer DecodeAnswer(std::span<const uint8_t> datagram, int32_t expected_type,
                        int32_t rtn_char_flag);
// The same for a bare GetResponse PDU (the scoped PDU of a v3 answer).
SnmpAnswer DecodePduAnswer(std::span<const uint8_t> pdu, int32_t expected_type,
                           int32_t rtn_char_flag);

// Build, exchange and decode; publishes the decoded type in gtype.
SnmpAnswer QueryPrinter(const ArgumentList& args, int32_t expected_type, int32_t rtn_char_flag,
                        const SnmpSettings& settings);

// The reply string of a query's answer.
std::string ReplyFor(const SnmpAnswer& answer);

// The whole operation behind pdeSnmpGet_XPC: cancel file, watcher, settings,
// query and reply string, against `port`.
std::string PdeSnmpGetReply(MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61& service,
                            const RequestString& request, uint16_t port);

}  // namespace detail

}  // namespace helper
