// SPDX-License-Identifier: MIT
#include "XPCService/MIB/snmp_v3_answer.h"

#include <algorithm>
#include <optional>

#include "XPCService/MIB/snmp_message.h"

namespace helper::snmp::v3 {

namespace {

bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::span<const uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

Answer Discarded(Discard discard) {
  Answer answer;
  answer.discard = discard;
  return answer;
}

// The answer to a discovery: an unauthenticated Report that names the
// engine (RFC 3414 §4).
Answer OpenDiscoveryAnswer(const Header& header) {
  // RFC 3412 §7.2: the level of a Report to our noAuthNoPriv message.
  if ((header.flags & (kFlagAuth | kFlagPriv)) != 0) return Discarded(Discard::kSecurityLevel);
  // RFC 3412 §7.2: the scoped PDU.
  const std::optional<ScopedPdu> scoped = ReadScopedPdu(header.data);
  if (!scoped) return Discarded(Discard::kNoPdu);
  const std::optional<PduHeader> pdu = SNMPMessage::readPduHeaderOfPdu(scoped->pdu);
  if (!pdu) return Discarded(Discard::kNoPdu);
  if (pdu->tag != kReportPdu) return Discarded(Discard::kNotOurRequest);
  // RFC 3414 §4 with RFC 3411's SnmpEngineID: what we would send to and
  // localise keys for must be an engine id.
  if (header.engine_id.size() < kMinEngineIdLength ||
      header.engine_id.size() > kMaxEngineIdLength) {
    return Discarded(Discard::kEngineIdLength);
  }
  Answer answer;
  answer.kind = AnswerKind::kReport;
  answer.report = ReportIn(scoped->pdu);
  answer.header = header;
  answer.pdu.assign(scoped->pdu.begin(), scoped->pdu.end());
  return answer;
}

}  // namespace

const char* DiscardName(Discard discard) {
  switch (discard) {
    case Discard::kUnreadable: return "not a v3 message";
    case Discard::kOtherMessageId: return "another message id";
    case Discard::kSecurityLevel: return "another security level";
    case Discard::kOtherEngine: return "another engine";
    case Discard::kOtherUser: return "another user";
    case Discard::kWrongDigest: return "wrong digest";
    case Discard::kNotInTimeWindow: return "not in the time window";
    case Discard::kDecryption: return "cannot be decrypted";
    case Discard::kNoPdu: return "no readable PDU";
    case Discard::kNotOurRequest: return "not an answer to the request";
    case Discard::kEngineIdLength: return "engine id not 5 to 32 bytes";
  }
  return "unknown";
}

Answer OpenAnswer(std::span<const uint8_t> datagram, const Header& header,
                  const Expected& expected, usm::EngineState* engine,
                  usm::Clock::time_point now) {
  // RFC 3412 §7.2: privacy without authentication is no level.
  if ((header.flags & kFlagPriv) != 0 && (header.flags & kFlagAuth) == 0) {
    return Discarded(Discard::kSecurityLevel);
  }
  if (expected.user == nullptr) return OpenDiscoveryAnswer(header);

  const UsmUser& user = *expected.user;
  const uint8_t level_flags = FlagsFor(user.level);
  const bool authenticated = (header.flags & kFlagAuth) != 0;
  if (authenticated) {
    // §3.2 step 3: the engine we sent to, the only one we hold keys for.
    if (!SameBytes(header.engine_id, engine->engine_id)) return Discarded(Discard::kOtherEngine);
    // §3.2 step 4: the user we sent as.
    if (!SameBytes(header.user_name, AsBytes(user.name))) return Discarded(Discard::kOtherUser);
    // §3.2 step 5: no more than the user's level.
    if ((header.flags & ~level_flags & (kFlagAuth | kFlagPriv)) != 0) {
      return Discarded(Discard::kSecurityLevel);
    }
    // §3.2 step 6.
    if (!DigestVerifies(datagram, header, user.auth, expected.keys->auth.bytes())) {
      return Discarded(Discard::kWrongDigest);
    }
    // §3.2 step 7b: boots and time move our notion on, then the window.
    if (!engine->AcceptAuthentic(header.boots, header.time, now)) {
      return Discarded(Discard::kNotInTimeWindow);
    }
  }

  // §3.2 step 8.
  std::optional<std::vector<uint8_t>> clear;
  if (header.encrypted) {
    clear = Decrypt(header, user.priv, expected.keys->priv.bytes());
    if (!clear) return Discarded(Discard::kDecryption);
  }
  const std::span<const uint8_t> scoped_bytes = clear ? std::span<const uint8_t>(*clear)
                                                      : header.data;
  // RFC 3412 §7.2: the scoped PDU. Garbage under a wrong privacy key fails
  // here rather than in the cipher.
  const std::optional<ScopedPdu> scoped = ReadScopedPdu(scoped_bytes);
  const std::optional<PduHeader> pdu =
      scoped ? SNMPMessage::readPduHeaderOfPdu(scoped->pdu) : std::nullopt;
  if (!pdu) return Discarded(header.encrypted ? Discard::kDecryption : Discard::kNoPdu);

  Answer answer;
  answer.header = header;
  answer.authentic = authenticated;
  if (pdu->tag == kReportPdu) {
    // RFC 3412 §7.2: a Report is matched by its message id alone; an agent
    // that could not read our PDU cannot give its request id. Reports of
    // failures come unauthenticated, as the agent could not check us: the
    // exchange takes them as a reason, never as the answer.
    answer.kind = AnswerKind::kReport;
    answer.report = ReportIn(scoped->pdu);
    answer.pdu.assign(scoped->pdu.begin(), scoped->pdu.end());
    return answer;
  }
  // RFC 3412 §7.2: a response comes at the request's whole level.
  if ((header.flags & (kFlagAuth | kFlagPriv)) != level_flags) {
    return Discarded(Discard::kSecurityLevel);
  }
  if (!authenticated) {
    // §3.2 steps 3 and 4 for a noAuthNoPriv answer, which no digest binds
    // to the engine and user.
    if (!SameBytes(header.engine_id, engine->engine_id)) return Discarded(Discard::kOtherEngine);
    if (!SameBytes(header.user_name, AsBytes(user.name))) return Discarded(Discard::kOtherUser);
  }
  // RFC 3413 §3.1: the response to our request id, nothing else.
  if (pdu->tag != kGetResponsePdu || pdu->requestId != expected.request_id) {
    return Discarded(Discard::kNotOurRequest);
  }
  answer.kind = AnswerKind::kResponse;
  answer.pdu.assign(scoped->pdu.begin(), scoped->pdu.end());
  return answer;
}

Answer OpenAnswer(std::span<const uint8_t> datagram, const Expected& expected,
                  usm::EngineState* engine, usm::Clock::time_point now) {
  // RFC 3412 §7.2 with RFC 3414 §3.2 steps 1 and 2: version, header and
  // security parameters.
  const std::optional<Header> header = ReadHeader(datagram);
  if (!header) return Discarded(Discard::kUnreadable);
  // RFC 3412 §7.2: the message id of a message we sent.
  if (header->msg_id != expected.msg_id) return Discarded(Discard::kOtherMessageId);
  return OpenAnswer(datagram, *header, expected, engine, now);
}

}  // namespace helper::snmp::v3
