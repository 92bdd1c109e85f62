// SPDX-License-Identifier: MIT
// Feeds one datagram to the v3 message reader as the GET reads an answer:
// header and security parameters, the digest check and the decryption with
// fixed keys (the seeds are sealed with them, so mutations of the encrypted
// part reach the PDU reader), then the PDU. Each step also runs on its own,
// whatever the one before said, so that a failed digest does not hide the
// decryption and the PDU from the fuzzer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "XPCService/MIB/snmp_message.h"
#include "XPCService/MIB/snmp_v3_answer.h"
#include "XPCService/MIB/snmp_v3_message.h"
#include "XPCService/MIB/usm_keys.h"
#include "base/byte_cursor.h"

namespace {

using namespace helper::snmp;

// The engine, user and passphrases the seeds in corpus/snmp_v3_message_fuzz
// were made with.
const std::vector<uint8_t> kEngine = {0x80, 0x00, 0x1f, 0x88, 0x80, 0xe9, 0xbd, 0x0c, 0x1d,
                                      0x12, 0x66, 0x7a, 0x51, 0x00, 0x00, 0x00, 0x00};
constexpr int64_t kMsgId = 0x1234567;
constexpr int64_t kRequestId = 4321;

struct FixedUser {
  UsmUser user;
  usm::UserKeys keys;

  FixedUser(AuthProtocol auth, PrivProtocol priv) {
    user.name = "fuzz";
    user.level = SecurityLevel::kAuthPriv;
    user.auth = auth;
    user.priv = priv;
    const std::string a = "fuzz auth passphrase";
    const std::string p = "fuzz priv passphrase";
    user.auth_passphrase = SecretBytes(std::vector<uint8_t>(a.begin(), a.end()));
    user.priv_passphrase = SecretBytes(std::vector<uint8_t>(p.begin(), p.end()));
    std::string why;
    if (!usm::DeriveUserKeys(user, kEngine, &keys, &why)) __builtin_trap();
  }
};

void Read(std::span<const uint8_t> datagram, const FixedUser& fixed) {
  const auto header = v3::ReadHeader(datagram);
  if (header) {
    v3::DigestVerifies(datagram, *header, fixed.user.auth, fixed.keys.auth.bytes());
    if (header->encrypted) {
      if (const auto clear = v3::Decrypt(*header, fixed.user.priv, fixed.keys.priv.bytes())) {
        if (const auto scoped = v3::ReadScopedPdu(*clear)) {
          helper::SNMPMessage::readFirstBindingOfPdu(scoped->pdu);
          v3::ReportIn(scoped->pdu);
        }
      }
    } else if (const auto scoped = v3::ReadScopedPdu(header->data)) {
      helper::SNMPMessage::readFirstBindingOfPdu(scoped->pdu);
    }
  }
  usm::EngineState engine;
  engine.engine_id = kEngine;
  engine.boots = 7;
  engine.time = 1000;
  engine.confirmed = true;
  const v3::Expected expected{kMsgId, kRequestId, &fixed.user, &fixed.keys};
  const v3::Answer answer = v3::OpenAnswer(datagram, expected, &engine, usm::Clock::now());
  if (answer.kind == v3::AnswerKind::kResponse || answer.kind == v3::AnswerKind::kReport) {
    // What the GET hands its decoder.
    helper::SNMPMessage::readFirstBindingOfPdu(answer.pdu);
  }
  v3::DiscardName(answer.discard);
  // The same datagram as the answer to an engine discovery.
  usm::EngineState unknown;
  const v3::Expected discovery{kMsgId, kRequestId, nullptr, nullptr};
  const v3::Answer found = v3::OpenAnswer(datagram, discovery, &unknown, usm::Clock::now());
  if (found.kind == v3::AnswerKind::kReport &&
      (found.header.engine_id.size() < v3::kMinEngineIdLength ||
       found.header.engine_id.size() > v3::kMaxEngineIdLength)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const FixedUser aes(AuthProtocol::kSha256, PrivProtocol::kAes128);
  static const FixedUser des(AuthProtocol::kMd5, PrivProtocol::kDes);
  const std::span<const uint8_t> datagram(data, size);
  Read(datagram, aes);
  Read(datagram, des);
  return 0;
}
