// SPDX-License-Identifier: MIT
// The v3 message both ways, and the checks an answer must pass: tables of
// answers, each wrong in one place, that the GET must discard, each with the
// name of the check it fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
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
    engine.confirmed = true;
  }

  // What the agent sends back, at the user's level.
  Bytes Answer(const Bytes& pdu, uint32_t boots = 7, uint32_t time = 1001,
               int32_t msg_id = kMsgId) const {
    return AnswerAs(pdu, FlagsFor(user.level), user.name, kEngine, boots, time, msg_id);
  }
  Bytes AnswerAs(const Bytes& pdu, uint8_t flags, const std::string& name, const Bytes& engine_id,
                 uint32_t boots = 7, uint32_t time = 1001, int32_t msg_id = kMsgId) const {
    Outgoing m;
    m.msg_id = msg_id;
    m.flags = flags;
    m.engine_id = engine_id;
    m.boots = boots;
    m.time = time;
    m.user_name = name;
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
    ASSERT_EQ(answer.kind, AnswerKind::kResponse) << DiscardName(answer.discard);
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
  Discard discard;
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
      // The digest covers the whole message, and is checked first.
      {"the digest", InDigest, Discard::kWrongDigest},
      {"the encrypted part", InEncryptedPart, Discard::kWrongDigest},
      {"the time", InTime, Discard::kWrongDigest},
      {"the message id", InMessageId, Discard::kOtherMessageId},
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
    EXPECT_EQ(answer.kind, AnswerKind::kDiscarded);
    EXPECT_STREQ(DiscardName(answer.discard), DiscardName(c.discard));
  }
}

// `message` with its msgFlags (the one-byte OCTET STRING of the header)
// replaced; the builder itself writes no flags that are no level.
Bytes WithFlags(Bytes message, uint8_t flags) {
  const Bytes mark = FromHex("04 01 03");
  const auto at = std::search(message.begin(), message.end(), mark.begin(), mark.end());
  if (at != message.end()) at[2] = flags;
  return message;
}

TEST(SnmpV3MessageTest, AnswersFailingACheckAreDiscardedWithItsName) {
  Fixture f(AuthProtocol::kSha1, PrivProtocol::kDes);
  const Bytes pdu = ResponsePdu(kRequestId, FromHex("05 00"));
  Fixture other(AuthProtocol::kSha1, PrivProtocol::kDes);
  other.user.priv_passphrase = SecretBytes(BytesOf("not the same one"));
  std::string why;
  ASSERT_TRUE(usm::DeriveUserKeys(other.user, kEngine, &other.keys, &why));
  const struct {
    const char* title;
    Bytes datagram;
    Discard discard;
  } cases[] = {
      {"garbage", FromHex("30 03 02 01 03"), Discard::kUnreadable},
      {"version 1", test::Message(test::Binding(test::kLabOid, FromHex("05 00")), test::Envelope{}),
       Discard::kUnreadable},
      {"privacy without authentication", WithFlags(f.Answer(pdu), kFlagPriv),
       Discard::kSecurityLevel},
      {"another engine", f.AnswerAs(pdu, kFlagAuth | kFlagPriv, "monitor", FromHex("8000000001")),
       Discard::kOtherEngine},
      {"another user", f.AnswerAs(pdu, kFlagAuth | kFlagPriv, "someone", kEngine),
       Discard::kOtherUser},
      {"a response in clear to an authPriv request", f.AnswerAs(pdu, 0, "monitor", kEngine),
       Discard::kSecurityLevel},
      {"a response without privacy", f.AnswerAs(pdu, kFlagAuth, "monitor", kEngine),
       Discard::kSecurityLevel},
      // Older than the window allows: a replay.
      {"an old time", f.Answer(pdu, 7, 1000 - 151), Discard::kNotInTimeWindow},
      {"lower boots", f.Answer(pdu, 6, 5000), Discard::kNotInTimeWindow},
      // The digest holds, the decryption fails.
      {"another privacy key", other.Answer(pdu), Discard::kDecryption},
      {"another request id", f.Answer(ResponsePdu(kRequestId + 1, FromHex("05 00"))),
       Discard::kNotOurRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const v3::Answer answer = f.Open(c.datagram);
    EXPECT_EQ(answer.kind, AnswerKind::kDiscarded);
    EXPECT_STREQ(DiscardName(answer.discard), DiscardName(c.discard));
  }
  EXPECT_EQ(f.engine.boots, 7u);
  // An answer from a reboot we have not heard of does.
  EXPECT_EQ(f.Open(f.Answer(pdu, 8, 3)).kind, AnswerKind::kResponse);
  EXPECT_EQ(f.engine.boots, 8u);
  EXPECT_EQ(f.engine.time, 3u);
}

// Boots and time that no authenticated message gave (a discovery Report's)
// are no floor: an authentic answer with lower boots still counts.
TEST(SnmpV3MessageTest, AnUnconfirmedEngineTakesTheFirstAuthenticBootsAndTime) {
  Fixture f(AuthProtocol::kSha256, PrivProtocol::kAes128);
  f.engine.boots = usm::kMaxEngineCount;
  f.engine.time = 999999;
  f.engine.latest_received = 0;
  f.engine.confirmed = false;
  EXPECT_EQ(f.Open(f.Answer(ResponsePdu(kRequestId, FromHex("05 00")), 3, 40)).kind,
            AnswerKind::kResponse);
  EXPECT_EQ(f.engine.boots, 3u);
  EXPECT_EQ(f.engine.time, 40u);
  EXPECT_TRUE(f.engine.confirmed);
}

// A noAuthNoPriv answer: nothing binds it to the engine or the user but
// what it says, so both are checked against the request's.
TEST(SnmpV3MessageTest, AnAnswerInClearMustNameTheEngineAndUser) {
  Fixture f(AuthProtocol::kMd5, PrivProtocol::kNone);
  f.user.level = SecurityLevel::kNoAuthNoPriv;
  const Bytes pdu = ResponsePdu(kRequestId, FromHex("02 01 2A"));
  EXPECT_EQ(f.Open(f.AnswerAs(pdu, 0, "monitor", kEngine)).kind, AnswerKind::kResponse);
  EXPECT_EQ(f.Open(f.AnswerAs(pdu, 0, "monitor", FromHex("8000000002"))).discard,
            Discard::kOtherEngine);
  EXPECT_EQ(f.Open(f.AnswerAs(pdu, 0, "other", kEngine)).discard, Discard::kOtherUser);
  // More than the user's level.
  EXPECT_EQ(f.Open(f.AnswerAs(pdu, kFlagAuth, "monitor", kEngine)).discard,
            Discard::kSecurityLevel);
}

Bytes ReportPdu(Report report) {
  test::Envelope e;
  e.pdu = kReportPdu;
  e.requestId = {0x10, 0xE1};
  const Bytes v1 = test::Message(
      test::Binding(Bytes{0x2B, 0x06, 0x01, 0x06, 0x03, 0x0F, 0x01, 0x01,
                          static_cast<uint8_t>(report), 0x00},
                    FromHex("41 01 03")),
      e);
  const auto pdu = SNMPMessage::pduOfMessage(v1);
  return Bytes(pdu->begin(), pdu->end());
}

// The answer to a discovery names an engine id we would send to and
// localise keys for: 5 to 32 bytes, in an unauthenticated Report.
TEST(SnmpV3MessageTest, ADiscoveryReportNamesAnEngineIdOfFiveToThirtyTwoBytes) {
  Fixture f(AuthProtocol::kMd5, PrivProtocol::kNone);
  const Bytes report = ReportPdu(Report::kUnknownEngineIds);
  const struct {
    const char* title;
    Bytes datagram;
    std::optional<Discard> discard;
  } cases[] = {
      {"5 bytes", f.AnswerAs(report, 0, "", Bytes(5, 0x80)), std::nullopt},
      {"32 bytes", f.AnswerAs(report, 0, "", Bytes(32, 0x80)), std::nullopt},
      {"none", f.AnswerAs(report, 0, "", {}), Discard::kEngineIdLength},
      {"4 bytes", f.AnswerAs(report, 0, "", Bytes(4, 0x80)), Discard::kEngineIdLength},
      {"33 bytes", f.AnswerAs(report, 0, "", Bytes(33, 0x80)), Discard::kEngineIdLength},
      {"33,000 bytes", f.AnswerAs(report, 0, "", Bytes(33000, 0x80)), Discard::kEngineIdLength},
      {"a response", f.AnswerAs(ResponsePdu(kRequestId, FromHex("05 00")), 0, "", kEngine),
       Discard::kNotOurRequest},
      {"authenticated", f.AnswerAs(report, kFlagAuth, "monitor", kEngine),
       Discard::kSecurityLevel},
  };
  const Expected discovery{kMsgId, kRequestId, nullptr, nullptr};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    usm::EngineState unknown;
    const v3::Answer answer = OpenAnswer(c.datagram, discovery, &unknown, f.now);
    if (c.discard) {
      EXPECT_EQ(answer.kind, AnswerKind::kDiscarded);
      EXPECT_STREQ(DiscardName(answer.discard), DiscardName(*c.discard));
    } else {
      EXPECT_EQ(answer.kind, AnswerKind::kReport);
      EXPECT_EQ(answer.report, Report::kUnknownEngineIds);
    }
  }
}

TEST(SnmpV3MessageTest, ReportsNameTheirCounter) {
  Fixture f(AuthProtocol::kMd5, PrivProtocol::kNone);
  // usmStatsWrongDigests.0 = 3, sent without authentication.
  const v3::Answer answer = f.Open(f.AnswerAs(ReportPdu(Report::kWrongDigests), 0, "", kEngine));
  ASSERT_EQ(answer.kind, AnswerKind::kReport);
  EXPECT_EQ(answer.report, Report::kWrongDigests);
  EXPECT_FALSE(answer.authentic);
  // The same authenticated by the engine that holds our keys.
  const v3::Answer authentic =
      f.Open(f.AnswerAs(ReportPdu(Report::kNotInTimeWindows), kFlagAuth, "monitor", kEngine));
  ASSERT_EQ(authentic.kind, AnswerKind::kReport);
  EXPECT_EQ(authentic.report, Report::kNotInTimeWindows);
  EXPECT_TRUE(authentic.authentic);
}

}  // namespace
}  // namespace helper::snmp::v3
