// SPDX-License-Identifier: MIT
// Whether a received v3 message answers the GET's request: the checks an
// answer must pass, in the order the USM sets them (message id, user and
// engine, digest, time window, decryption, then the PDU).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "XPCService/MIB/snmp_security.h"
#include "XPCService/MIB/snmp_v3_message.h"
#include "XPCService/MIB/usm_engine_cache.h"
#include "XPCService/MIB/usm_keys.h"

namespace helper::snmp::v3 {

struct Expected {
  int64_t msg_id = 0;
  int64_t request_id = 0;
  const UsmUser* user = nullptr;
  const usm::UserKeys* keys = nullptr;
};

enum class AnswerKind : uint8_t {
  kNotOurs,   // not for this request (another message id, no v3 message): skipped
  kResponse,  // the GetResponse with the request id sent
  kReport,    // a Report to this request
  kRefused,   // for this request, but it fails a check: the GET ends
};

struct Answer {
  AnswerKind kind = AnswerKind::kNotOurs;
  Report report = Report::kOther;  // kReport
  bool authentic = false;          // the digest verified (kResponse, kReport)
  Header header;                   // spans into the datagram
  std::vector<uint8_t> pdu;        // the whole PDU record (kResponse, kReport)
  const char* why = "";            // kRefused
};

// `engine` is our notion of the sender's engine (empty id during
// discovery); an authentic message's boots and time update it.
Answer OpenAnswer(std::span<const uint8_t> datagram, const Expected& expected,
                  usm::EngineState* engine, usm::Clock::time_point now);

}  // namespace helper::snmp::v3
