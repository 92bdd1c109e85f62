// SPDX-License-Identifier: MIT
// The SNMP GET: one v1 GetRequest for one object to UDP port 161 of a printer,
// one wait for the answer, at most three non-blocking reads, and the value of
// the answer's first variable binding as an integer or as text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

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

namespace detail {

// Reads the first binding of a received datagram into `value` as the query
// does, with the decoded type in `type`; the result code of the query.
int32_t DecodeAnswer(std::span<const uint8_t> datagram, ValueBuffer& value, int32_t expected_type,
                     int32_t rtn_char_flag, uint8_t* type);

// PdeSnmpGet against another port, so tests can talk to an agent of their
// own. `decodedType` (may be null) receives the type this query decoded,
// which gtype may no longer hold by the time the caller looks.
int32_t PdeSnmpGetToPort(const ArgumentList& args, ValueBuffer& value, int32_t expectedType,
                         int32_t rtnCharFlag, uint16_t port, uint8_t* decodedType);

// The whole operation behind pdeSnmpGet_XPC: cancel file, watcher, settings,
// query and reply string, against `port`.
std::string PdeSnmpGetReply(MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61& service,
                            const RequestString& request, uint16_t port);

}  // namespace detail

}  // namespace helper
