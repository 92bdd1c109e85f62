// SPDX-License-Identifier: MIT
// Whether a received v3 message answers one message the GET sent: the
// checks of RFC 3412 §7.2 and RFC 3414 §3.2 in their order (message id,
// level, engine, user, digest, time window, decryption, then the PDU). A
// message that fails one is discarded with the name of that check; the GET
// counts it and waits on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "XPCService/MIB/snmp_security.h"
#include "XPCService/MIB/snmp_v3_message.h"
#include "XPCService/MIB/usm_engine_cache.h"
#include "XPCService/MIB/usm_keys.h"

namespace helper::snmp::v3 {

// The message a datagram may answer. Without a user it is an engine
// discovery, whose answer is an unauthenticated Report naming the engine.
struct Expected {
  int64_t msg_id = 0;
  int64_t request_id = 0;
  const UsmUser* user = nullptr;
  const usm::UserKeys* keys = nullptr;
};

// The check a discarded datagram failed.
enum class Discard : uint8_t {
  kUnreadable,      // no v3 message of the USM
  kOtherMessageId,  // answers no message of ours
  kSecurityLevel,   // flags that are no level, or not the level it must have
  kOtherEngine,     // authenticated by another engine than the one asked
  kOtherUser,
  kWrongDigest,
  kNotInTimeWindow,
  kDecryption,
  kNoPdu,            // no scoped PDU to read in clear
  kNotOurRequest,    // a PDU that is neither our response nor a report
  kEngineIdLength,   // a discovery's engine id outside 5 to 32 bytes
};
inline constexpr size_t kDiscardKinds = 11;
const char* DiscardName(Discard discard);

// An engine id is 5 to 32 bytes (SnmpEngineID, RFC 3411).
inline constexpr size_t kMinEngineIdLength = 5;
inline constexpr size_t kMaxEngineIdLength = 32;

enum class AnswerKind : uint8_t {
  kDiscarded,  // fails a check: `discard` says which
  kResponse,   // the GetResponse with the request id, at the request's level
  kReport,     // a Report to the message, authenticated or not
};

struct Answer {
  AnswerKind kind = AnswerKind::kDiscarded;
  Discard discard = Discard::kUnreadable;  // kDiscarded
  Report report = Report::kOther;          // kReport
  bool authentic = false;                  // the digest verified
  Header header;                           // spans into the datagram
  std::vector<uint8_t> pdu;                // the whole PDU record (kResponse, kReport)
};

// `header` is the datagram's, already read and of the expected message id.
// `engine` is our notion of the engine the message went to (empty id for a
// discovery); an authentic message's boots and time update it.
Answer OpenAnswer(std::span<const uint8_t> datagram, const Header& header,
                  const Expected& expected, usm::EngineState* engine,
                  usm::Clock::time_point now);

// The same from the bytes alone: kUnreadable or kOtherMessageId first.
Answer OpenAnswer(std::span<const uint8_t> datagram, const Expected& expected,
                  usm::EngineState* engine, usm::Clock::time_point now);

}  // namespace helper::snmp::v3
