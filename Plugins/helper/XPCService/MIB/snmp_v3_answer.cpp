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

Answer Refused(const char* why) {
  Answer answer;
  answer.kind = AnswerKind::kRefused;
  answer.why = why;
  return answer;
}

}  // namespace

Answer OpenAnswer(std::span<const uint8_t> datagram, const Expected& expected,
                  usm::EngineState* engine, usm::Clock::time_point now) {
  const std::optional<Header> header = ReadHeader(datagram);
  if (!header || header->msg_id != expected.msg_id) return {};
  const UsmUser& user = *expected.user;
  const uint8_t level_flags = FlagsFor(user.level);
  const bool authentic_message = (header->flags & kFlagAuth) != 0;

  // Privacy without authentication is no level; more than we asked for is
  // no answer of ours either.
  if ((header->flags & kFlagPriv) != 0 &&
      (!authentic_message || (level_flags & kFlagPriv) == 0)) {
    return Refused("its security level is not the request's");
  }
  if (authentic_message) {
    if ((level_flags & kFlagAuth) == 0) return Refused("its security level is not the request's");
    if (!SameBytes(header->user_name, {reinterpret_cast<const uint8_t*>(user.name.data()),
                                       user.name.size()})) {
      return Refused("it names another user");
    }
    if (!SameBytes(header->engine_id, engine->engine_id)) {
      return Refused("it comes from another engine");
    }
    if (!DigestVerifies(datagram, *header, user.auth, expected.keys->auth.bytes())) {
      return Refused("its digest is wrong");
    }
    if (!engine->AcceptAuthentic(header->boots, header->time, now)) {
      return Refused("it is not in the time window");
    }
  }

  std::optional<std::vector<uint8_t>> clear;
  if (header->encrypted) {
    clear = Decrypt(*header, user.priv, expected.keys->priv.bytes());
    if (!clear) return Refused("it cannot be decrypted");
  } else {
    clear.emplace(header->data.begin(), header->data.end());
  }
  const std::optional<ScopedPdu> scoped = ReadScopedPdu(*clear);
  if (!scoped) {
    return header->encrypted ? Refused("it cannot be decrypted") : Refused("it holds no PDU");
  }
  const std::optional<PduHeader> pdu = SNMPMessage::readPduHeaderOfPdu(scoped->pdu);
  if (!pdu) return Refused("it holds no PDU");

  Answer answer;
  answer.header = *header;
  answer.authentic = authentic_message;
  answer.pdu.assign(scoped->pdu.begin(), scoped->pdu.end());
  if (pdu->tag == kReportPdu) {
    // Reports of failures come without authentication, as the agent could
    // not check ours; a report is all such a message may carry.
    answer.kind = AnswerKind::kReport;
    answer.report = ReportIn(scoped->pdu);
    return answer;
  }
  // An answer must come at the request's whole level.
  if ((header->flags & (kFlagAuth | kFlagPriv)) != level_flags) {
    return Refused("its security level is not the request's");
  }
  if (pdu->tag != kGetResponsePdu || pdu->requestId != expected.request_id) return {};
  answer.kind = AnswerKind::kResponse;
  return answer;
}

}  // namespace helper::snmp::v3
