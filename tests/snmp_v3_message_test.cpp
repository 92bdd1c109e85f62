// SPDX-License-Identifier: MIT
// The v3 message both ways, and the checks an answer must pass: a table of
// answers, each damaged in one place, that the GET must not take.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "XPCService/MIB/snmp_message.h"
#include "XPCService/MIB/snmp_v3_answer.h"
#include "XPCService/MIB/snmp_v3_message.h"
#include "XPCService/MIB/usm_keys.h"
#include "snmp_test_bytes.h"

namespace helper::snmp::v3 {
namespace {

using test::Bytes;
using test::BytesOf;
using test::FromHex;
using test::ToHex;

const Bytes kEngine = FromHex("80001f8880e9bd0c1d12667a5100000000");
constexpr int32_t kMsgId = 0x1234567;
constexpr int32_t kRequestId = 4321;

// The PDU of a v1 message: a GetResponse for the lab's first object.
Bytes ResponsePdu(int32_t request_id, const Bytes& value) {
  test::Envelope e;
  e.requestId = {static_cast<uint8_t>(request_id >> 8), static_cast<uint8_t>(request_id)};
  const Bytes message = test::Message(test::Binding(test::kLabOid, value), e);
  const auto pdu = SNMPMessage::pduOfMessage(message);
  return Bytes(pdu->begin(), pdu->end());
}

struct Fixture {
  UsmUser user;
  usm::UserKeys keys;
  usm::EngineState engine;
  usm::Clock::time_point now = usm::Clock::now();

  Fixture(AuthProtocol auth, PrivProtocol priv) {
    user.name = "monitor";
    user.level =
        priv == PrivProtocol::kNone ? SecurityLevel::kAuthNoPriv : SecurityLevel::kAuthPriv;
    user.auth = auth;
    user.priv = priv;
    user.auth_passphrase = SecretBytes(BytesOf("auth passphrase"));
    user.priv_passphrase = SecretBytes(BytesOf("priv passphrase"));
    std::string why;
    EXPECT_TRUE(usm::DeriveUserKeys(user, kEngine, &keys, &why)) << why;
    engine.engine_id = kEngine;
    engine.boots = 7;
    engine.time = 1000;
    engine.latest_received = 1000;
    engine.learnt = now;
  }

  // What the agent sends back, at the user's level.
  Bytes Answer(const Bytes& pdu, uint32_t boots = 7, uint32_t time = 1001,
               int32_t msg_id = kMsgId) const {
    Outgoing m;
    m.msg_id = msg_id;
    m.flags = FlagsFor(user.level);
    m.engine_id = kEngine;
    m.boots = boots;
    m.time = time;
    m.user_name = user.name;
    m.context_engine_id = kEngine;
    m.pdu = pdu;
    m.salt = 0x0102030405060708;
    return Build(m, user.auth, user.priv, keys);
  }

  v3::Answer Open(const Bytes& datagram) {
    const Expected expected{kMsgId, kRequestId, &user, &keys};
    return OpenAnswer(datagram, expected, &engine, now);
  }
};

TEST(SnmpV3MessageTest, AnAnswerAtEachLevelOpensToItsPdu) {
  const Bytes pdu = ResponsePdu(kRequestId, FromHex("02 01 2A"));
  for (const auto& [auth, priv] : {std::pair{AuthProtocol::kMd5, PrivProtocol::kNone},
                                  std::pair{AuthProtocol::kSha1, PrivProtocol::kDes},
                                  std::pair{AuthProtocol::kSha256, PrivProtocol::kAes128},
                                  std::pair{AuthProtocol::kMd5, PrivProtocol::kAes256},
                                  std::pair{AuthProtocol::kSha512, PrivProtocol::kAes192Cisco}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(auth)) + "/" +
                 std::to_string(static_cast<int>(priv)));
    Fixture f(auth, priv);
    const Bytes datagram = f.Answer(pdu);
    ASSERT_FALSE(datagram.empty());
    const auto header = ReadHeader(datagram);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->auth_params.size(), usm::MacLength(auth));
    EXPECT_EQ(header->encrypted, priv != PrivProtocol::kNone);
    const v3::Answer answer = f.Open(datagram);
    ASSERT_EQ(answer.kind, AnswerKind::kResponse) << answer.why;
    EXPECT_EQ(ToHex(answer.pdu), ToHex(pdu));
    // The plug-in's decoder reads it as it reads a v1 answer.
    const auto binding = SNMPMessage::readFirstBindingOfPdu(answer.pdu);
    ASSERT_TRUE(binding.has_value());
    EXPECT_EQ(ToHex(binding->value), "2A");
  }
}

struct DamageCase {
  const char* title;
  // Where the bit is flipped, given the datagram's header.
  size_t (*offset)(const Header& h, const Bytes& datagram);
  AnswerKind kind;
};

size_t InDigest(const Header& h, const Bytes&) { return h.auth_params_offset + 3; }
size_t InEncryptedPart(const Header& h, const Bytes& d) {
  return static_cast<size_t>(h.data.data() - d.data()) + h.data.size() / 2;
}
// Boots and time stand right before the user name's record.
size_t InTime(const Header& h, const Bytes& d) {
  return static_cast<size_t>(h.user_name.data() - d.data()) - 3;
}
size_t InMessageId(const Header&, const Bytes& d) {
  const Bytes id = FromHex("02 04 01 23 45 67");
  return static_cast<size_t>(std::search(d.begin(), d.end(), id.begin(), id.end()) - d.begin()) +
         5;
}

TEST(SnmpV3MessageTest, AnAnswerWithAFlippedBitIsNeverTaken) {
  const DamageCase cases[] = {
      {"the digest", InDigest, AnswerKind::kRefused},
      {"the encrypted part", InEncryptedPart, AnswerKind::kRefused},
      {"the time", InTime, AnswerKind::kRefused},
      // Another message id is some other exchange's answer: passed over.
      {"the message id", InMessageId, AnswerKind::kNotOurs},
  };
  Fixture f(AuthProtocol::kSha256, PrivProtocol::kAes128);
  const Bytes good = f.Answer(ResponsePdu(kRequestId, FromHex("02 01 2A")));
  const auto header = ReadHeader(good);
  ASSERT_TRUE(header.has_value());
  ASSERT_EQ(f.Open(good).kind, AnswerKind::kResponse);
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.title);
    Bytes bad = good;
    const size_t at = c.offset(*header, good);
    ASSERT_LT(at, bad.size());
    bad[at] ^= 0x01;
    const v3::Answer answer = f.Open(bad);
    EXPECT_EQ(answer.kind, c.kind) << answer.why;
  }
}

TEST(SnmpV3MessageTest, AuthenticAnswersFailingALaterCheckAreRefused) {
  Fixture f(AuthProtocol::kSha1, PrivProtocol::kDes);
  // Older than the window allows: a replay.
  EXPECT_EQ(f.Open(f.Answer(ResponsePdu(kRequestId, FromHex("05 00")), 7, 1000 - 151)).kind,
            AnswerKind::kRefused);
  // Boots lower than we know.
  EXPECT_EQ(f.Open(f.Answer(ResponsePdu(kRequestId, FromHex("05 00")), 6, 5000)).kind,
            AnswerKind::kRefused);
  // Sealed under another privacy key: the digest holds, the decryption fails.
  Fixture other(AuthProtocol::kSha1, PrivProtocol::kDes);
  other.user.priv_passphrase = SecretBytes(BytesOf("not the same one"));
  std::string why;
  ASSERT_TRUE(usm::DeriveUserKeys(other.user, kEngine, &other.keys, &why));
  const v3::Answer answer = f.Open(other.Answer(ResponsePdu(kRequestId, FromHex("05 00"))));
  EXPECT_EQ(answer.kind, AnswerKind::kRefused);
  EXPECT_STREQ(answer.why, "it cannot be decrypted");
  // Another request id: not the answer, passed over.
  EXPECT_EQ(f.Open(f.Answer(ResponsePdu(kRequestId + 1, FromHex("05 00")))).kind,
            AnswerKind::kNotOurs);
  // An answer from a reboot we have not heard of moves our notion on.
  EXPECT_EQ(f.Open(f.Answer(ResponsePdu(kRequestId, FromHex("05 00")), 8, 3)).kind,
            AnswerKind::kResponse);
  EXPECT_EQ(f.engine.boots, 8u);
  EXPECT_EQ(f.engine.time, 3u);
}

TEST(SnmpV3MessageTest, ReportsNameTheirCounter) {
  Fixture f(AuthProtocol::kMd5, PrivProtocol::kNone);
  // usmStatsWrongDigests.0 = 3, sent without authentication.
  test::Envelope e;
  e.pdu = kReportPdu;
  e.requestId = {0x10, 0xE1};
  const Bytes v1 = test::Message(
      test::Binding(FromHex("2B 06 01 06 03 0F 01 01 05 00"), FromHex("41 01 03")), e);
  const auto pdu = SNMPMessage::pduOfMessage(v1);
  Outgoing m;
  m.msg_id = kMsgId;
  m.flags = 0;
  m.engine_id = kEngine;
  m.pdu = *pdu;
  const v3::Answer answer = f.Open(Build(m, AuthProtocol::kNone, PrivProtocol::kNone, {}));
  ASSERT_EQ(answer.kind, AnswerKind::kReport);
  EXPECT_EQ(answer.report, Report::kWrongDigests);
  EXPECT_FALSE(answer.authentic);
}

}  // namespace
}  // namespace helper::snmp::v3
