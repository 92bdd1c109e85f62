// SPDX-License-Identifier: MIT
// The v3 exchange against a scripted agent built on the message code's
// authoritative side: discovery, the request, forgeries before the answer
// (discarded, counted, the wait going on), unauthenticated Reports as the
// reason given at the end of the wait, authentic Reports that end it, one
// resynchronisation after a restart, a printer reset with a new engine, and
// what the process keeps of an engine. The lab's tests hold the same against
// a real snmpd.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "XPCService/MIB/snmp_message.h"
#include "XPCService/MIB/snmp_v3_message.h"
#include "XPCService/MIB/usm_keys.h"
#include "XPCService/snmp_failures.h"
#include "XPCService/snmp_v3_exchange.h"
#include "base/unique_fd.h"
#include "snmp_test_bytes.h"

namespace helper {
namespace {

using snmp::v3::Report;
using test::Bytes;
using test::BytesOf;
using test::FromHex;

const Bytes kEngine = FromHex("80001f888000112233445566");
// The engine id of the same agent after a reset that gave it a new one.
const Bytes kNewEngine = FromHex("80001f888000aabbccddeeff");

enum class Script {
  kAnswer,             // answers every request
  kForgeriesFirst,     // what a forger on the path sends, then the answer
  kReportWrongDigest,  // reports usmStatsWrongDigests, unauthenticated, to every request
  kAuthenticReport,    // reports usmStatsDecryptionErrors, authenticated
  kTamperedOnly,       // two copies of the answer, each with a digest bit flipped
  kRestarted,          // its boots have grown since discovery: notInTimeWindow once
  kRestartedReplayed,  // the same, and a copy of that Report comes again before the answer
  kSilent,             // answers discovery only
  kEngineFlood,        // four made-up engines before its own to each discovery
};

snmp::UsmUser TestUser() {
  snmp::UsmUser user;
  user.name = "monitor";
  user.level = snmp::SecurityLevel::kAuthPriv;
  user.auth = snmp::AuthProtocol::kSha1;
  user.priv = snmp::PrivProtocol::kAes256;  // a key that must be extended
  user.auth_passphrase = snmp::SecretBytes(BytesOf("auth passphrase"));
  user.priv_passphrase = snmp::SecretBytes(BytesOf("priv passphrase"));
  return user;
}

// A report PDU naming usmStats counter `n`, or a GetResponse with -42.
Bytes PduOf(uint8_t tag, int64_t request_id, std::optional<Report> report) {
  test::Envelope e;
  e.pdu = tag;
  e.requestId = {static_cast<uint8_t>(request_id >> 24), static_cast<uint8_t>(request_id >> 16),
                 static_cast<uint8_t>(request_id >> 8), static_cast<uint8_t>(request_id)};
  const Bytes binding =
      report ? test::Binding(Bytes{0x2B, 0x06, 0x01, 0x06, 0x03, 0x0F, 0x01, 0x01,
                                   static_cast<uint8_t>(*report), 0x00},
                             FromHex("41 01 01"))
             : test::Binding(test::kLabOid, FromHex("02 01 D6"));
  const Bytes message = test::Message(binding, e);
  const auto pdu = SNMPMessage::pduOfMessage(message);
  return Bytes(pdu->begin(), pdu->end());
}

class ScriptedV3Agent {
 public:
  explicit ScriptedV3Agent(Script script) : script_(script), user_(TestUser()) {
    std::string why;
    EXPECT_TRUE(snmp::usm::DeriveUserKeys(user_, kEngine, &keys_, &why)) << why;
    EXPECT_TRUE(snmp::usm::DeriveUserKeys(user_, kNewEngine, &new_keys_, &why)) << why;
    sock_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    EXPECT_EQ(::bind(sock_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedV3Agent() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return port_; }
  int requests() const { return requests_; }
  int discoveries() const { return discoveries_; }
  int datagrams() const { return datagrams_; }
  void Play(Script script) { script_ = script; }
  // Reset with a new engine id, as a printer whose configuration was wiped.
  void Reset() { new_engine_ = true; }

 private:
  void Serve() {
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
      pollfd fd{sock_.get(), POLLIN, 0};
      if (::poll(&fd, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(sock_.get(), buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) continue;
      for (const Bytes& reply :
           Answer(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)))) {
        ::sendto(sock_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 length);
      }
    }
  }

  std::vector<Bytes> Answer(std::span<const uint8_t> datagram) {
    const Bytes& engine_id = new_engine_ ? kNewEngine : kEngine;
    const snmp::usm::UserKeys& keys = new_engine_ ? new_keys_ : keys_;
    ++datagrams_;
    const auto header = snmp::v3::ReadHeader(datagram);
    if (!header) return {};
    const Script script = script_;
    snmp::v3::Outgoing m;
    m.msg_id = static_cast<int32_t>(header->msg_id);
    m.engine_id = engine_id;
    m.boots = boots_;
    m.time = 500;
    m.context_engine_id = engine_id;
    m.salt = 77;
    const auto unauthenticated = [&m](Report report, int64_t request_id, Bytes engine) {
      const Bytes pdu = PduOf(snmp::v3::kReportPdu, request_id, report);
      snmp::v3::Outgoing r = m;
      r.pdu = pdu;
      r.flags = 0;
      r.user_name = "";
      r.engine_id = engine;
      return snmp::v3::Build(r, snmp::AuthProtocol::kNone, snmp::PrivProtocol::kNone, {});
    };
    if (header->engine_id.empty()) {
      const auto scoped = snmp::v3::ReadScopedPdu(header->data);
      const auto pdu = scoped ? SNMPMessage::readPduHeaderOfPdu(scoped->pdu) : std::nullopt;
      if (!pdu) return {};
      ++discoveries_;
      std::vector<Bytes> replies;
      if (script == Script::kForgeriesFirst) {
        // Engine ids no engine has, and one that is no engine of this agent.
        replies.push_back(unauthenticated(Report::kUnknownEngineIds, pdu->requestId, Bytes(4, 1)));
        replies.push_back(
            unauthenticated(Report::kUnknownEngineIds, pdu->requestId, Bytes(33000, 2)));
        replies.push_back(
            unauthenticated(Report::kUnknownEngineIds, pdu->requestId, FromHex("8000000099")));
      }
      if (script == Script::kEngineFlood) {
        for (uint8_t e = 0; e < 4; ++e) {
          const Bytes made_up = test::Cat({FromHex("8000000001020304050607"), Bytes{e}});
          replies.push_back(unauthenticated(Report::kUnknownEngineIds, pdu->requestId, made_up));
        }
      }
      replies.push_back(unauthenticated(Report::kUnknownEngineIds, pdu->requestId, engine_id));
      return replies;
    }
    if (!std::equal(header->engine_id.begin(), header->engine_id.end(), engine_id.begin(),
                    engine_id.end())) {
      // Not (or no longer) this agent's engine.
      return {unauthenticated(Report::kUnknownEngineIds, 0, engine_id)};
    }
    ++requests_;
    if (!snmp::v3::DigestVerifies(datagram, *header, user_.auth, keys.auth.bytes())) return {};
    const auto clear = snmp::v3::Decrypt(*header, user_.priv, keys.priv.bytes());
    const auto scoped = clear ? snmp::v3::ReadScopedPdu(*clear) : std::nullopt;
    const auto pdu = scoped ? SNMPMessage::readPduHeaderOfPdu(scoped->pdu) : std::nullopt;
    if (!pdu) return {};
    m.user_name = user_.name;
    const auto authentic = [&](uint8_t flags, const Bytes& pdu_bytes) {
      snmp::v3::Outgoing a = m;
      a.pdu = pdu_bytes;
      a.flags = flags;
      return snmp::v3::Build(a, user_.auth, user_.priv, keys);
    };
    const Bytes response = authentic(snmp::v3::kFlagAuth | snmp::v3::kFlagPriv,
                                     PduOf(snmp::v3::kGetResponsePdu, pdu->requestId, std::nullopt));
    const auto flipped = [&response] {
      Bytes copy = response;
      const auto h = snmp::v3::ReadHeader(copy);
      copy[h->auth_params_offset] ^= 0x01;
      return copy;
    };
    switch (script) {
      case Script::kSilent:
        return {};
      case Script::kReportWrongDigest:
        return {unauthenticated(Report::kWrongDigests, pdu->requestId, engine_id)};
      case Script::kAuthenticReport:
        return {authentic(snmp::v3::kFlagAuth,
                          PduOf(snmp::v3::kReportPdu, pdu->requestId, Report::kDecryptionErrors))};
      case Script::kTamperedOnly:
        return {flipped(), flipped()};
      case Script::kRestarted:
      case Script::kRestartedReplayed:
        if (header->boots != 2) {
          // Switched off and on after it was discovered: boots 2 from now on.
          boots_ = 2;
          m.boots = boots_;
          time_report_ = authentic(snmp::v3::kFlagAuth, PduOf(snmp::v3::kReportPdu, pdu->requestId,
                                                               Report::kNotInTimeWindows));
          return {time_report_};
        }
        if (script == Script::kRestartedReplayed) return {time_report_, response};
        return {response};
      case Script::kForgeriesFirst: {
        snmp::v3::Outgoing garbage = m;
        const Bytes junk = FromHex("30 05 04 00 04 00 FF");
        garbage.pdu = junk;
        snmp::v3::Outgoing stale = m;
        stale.msg_id = m.msg_id ^ 1;
        stale.user_name = user_.name;
        const Bytes stale_pdu = PduOf(snmp::v3::kGetResponsePdu, pdu->requestId, std::nullopt);
        stale.pdu = stale_pdu;
        stale.flags = snmp::v3::kFlagAuth | snmp::v3::kFlagPriv;
        return {flipped(), snmp::v3::Build(stale, user_.auth, user_.priv, keys),
                snmp::v3::Build(garbage, snmp::AuthProtocol::kNone, snmp::PrivProtocol::kNone, {}),
                unauthenticated(Report::kWrongDigests, pdu->requestId, engine_id),
                unauthenticated(Report::kUnknownEngineIds, pdu->requestId, FromHex("8000000099")),
                FromHex("30 03 02 01 03"), response};
      }
      case Script::kEngineFlood:
      case Script::kAnswer:
        break;
    }
    return {response};
  }

  std::atomic<Script> script_;
  snmp::UsmUser user_;
  snmp::usm::UserKeys keys_;
  snmp::usm::UserKeys new_keys_;
  std::atomic<bool> new_engine_{false};
  UniqueFd sock_;
  uint16_t port_ = 0;
  uint32_t boots_ = 1;
  Bytes time_report_;  // the last notInTimeWindow Report sent
  std::atomic<int> requests_{0};
  std::atomic<int> discoveries_{0};
  std::atomic<int> datagrams_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Got {
  detail::Exchanged exchanged;
  std::chrono::milliseconds took;
};

Got Get(const ScriptedV3Agent& agent, int wait_ms, const snmp::UsmUser& user = TestUser()) {
  const Bytes pdu = PduOf(0xA0, 0x1234, std::nullopt);
  SnmpSettings settings;
  settings.wait_ms = wait_ms;
  settings.port = agent.port();
  const auto start = std::chrono::steady_clock::now();
  Got got{detail::ExchangeV3WithPrinter("127.0.0.1", user, pdu, settings), {}};
  got.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return got;
}

// The last failure reported for the agent's printer, "" when none.
std::string LastReason(const ScriptedV3Agent& agent) {
  const std::string printer = "127.0.0.1:" + std::to_string(agent.port());
  std::string reason;
  for (const SnmpFailure& f : RecentSnmpFailures()) {
    if (f.printer == printer) reason = f.reason;
  }
  return reason;
}

bool Answered(const Got& got) {
  if (got.exchanged.result != kSnmpSuccess) return false;
  const auto binding = SNMPMessage::readFirstBindingOfPdu(got.exchanged.datagram);
  return binding && test::ToHex(binding->value) == "D6";
}

TEST(SnmpV3ExchangeTest, DiscoversTheEngineThenAnswersWithTheResponsePdu) {
  ScriptedV3Agent agent(Script::kAnswer);
  for (int i = 0; i < 2; ++i) {  // the second GET finds the engine known
    EXPECT_TRUE(Answered(Get(agent, 5000)));
  }
  EXPECT_EQ(agent.requests(), 2);
  EXPECT_EQ(agent.discoveries(), 1);
}

// The engine and key cache is the process's: GETs of several threads to one
// printer discover, store and read it at the same time.
TEST(SnmpV3ExchangeTest, GetsOnSeveralThreadsShareTheEngineCache) {
  ScriptedV3Agent agent(Script::kAnswer);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (Get(agent, 5000).exchanged.result == kSnmpSuccess) ++answered;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(answered, 20);
}

// Before each real answer: discovery Reports with engine ids of 4 and 33,000
// bytes and of another engine; then a copy of the answer with a digest bit
// flipped, garbage with the message id, an answer to another message id,
// unauthenticated Reports (one of them unknownEngineIDs) and bytes that are
// no v3 message. None ends the GET, none stays with the process.
TEST(SnmpV3ExchangeTest, ForgeriesBeforeTheAnswerAreDiscardedAndTheAnswerTaken) {
  ScriptedV3Agent agent(Script::kForgeriesFirst);
  EXPECT_TRUE(Answered(Get(agent, 5000)));
  EXPECT_TRUE(Answered(Get(agent, 5000)));
  EXPECT_EQ(LastReason(agent), "");
  agent.Play(Script::kAnswer);
  EXPECT_TRUE(Answered(Get(agent, 5000)));
}

TEST(SnmpV3ExchangeTest, AnUnauthenticatedReportIsTheReasonAtTheEndOfTheWait) {
  ScriptedV3Agent agent(Script::kAnswer);
  ASSERT_TRUE(Answered(Get(agent, 5000)));
  agent.Play(Script::kReportWrongDigest);
  const Got got = Get(agent, 400);
  EXPECT_EQ(got.exchanged.result, kSnmpNoAnswer);
  // Anyone on the path could have sent it: the GET waited on for the answer.
  EXPECT_GE(got.took, std::chrono::milliseconds(390));
  EXPECT_EQ(LastReason(agent),
            "usmStatsWrongDigests (the last Report, unauthenticated): usually a wrong auth "
            "passphrase or auth protocol");
  // And the engine the process knew is still known.
  agent.Play(Script::kAnswer);
  EXPECT_TRUE(Answered(Get(agent, 5000)));
  EXPECT_EQ(agent.discoveries(), 1);
}

TEST(SnmpV3ExchangeTest, SilenceAfterDiscoveryGivesTheUsualCause) {
  ScriptedV3Agent agent(Script::kSilent);
  const Got got = Get(agent, 300);
  EXPECT_EQ(got.exchanged.result, kSnmpNoAnswer);
  // The wait bounds discovery and request together.
  EXPECT_GE(got.took, std::chrono::milliseconds(290));
  EXPECT_LT(got.took, std::chrono::milliseconds(3000));
  EXPECT_EQ(LastReason(agent),
            "no answer after the engine was found: usually a wrong priv passphrase or priv "
            "protocol (AES kind)");
  // Nothing authentic came: the engine was not kept.
  Get(agent, 300);
  EXPECT_EQ(agent.discoveries(), 2);
}

TEST(SnmpV3ExchangeTest, DiscardedDatagramsAreCountedInTheReason) {
  ScriptedV3Agent agent(Script::kTamperedOnly);
  EXPECT_EQ(Get(agent, 400).exchanged.result, kSnmpNoAnswer);
  EXPECT_EQ(LastReason(agent),
            "no answer after the engine was found: usually a wrong priv passphrase or priv "
            "protocol (AES kind); 2 datagrams discarded (wrong digest)");
}

// The engine that holds our keys refuses: that is worth believing, and the
// GET ends without waiting for an answer that will not come.
TEST(SnmpV3ExchangeTest, AnAuthenticatedReportEndsTheGetWithItsReason) {
  ScriptedV3Agent agent(Script::kAuthenticReport);
  const Got got = Get(agent, 20000);
  EXPECT_EQ(got.exchanged.result, kSnmpNoAnswer);
  EXPECT_LT(got.took, std::chrono::milliseconds(10000));
  EXPECT_EQ(LastReason(agent),
            "usmStatsDecryptionErrors (an authenticated Report): usually a wrong priv passphrase "
            "or priv protocol (AES kind)");
}

TEST(SnmpV3ExchangeTest, ARestartedAgentIsResynchronisedOnce) {
  ScriptedV3Agent agent(Script::kRestarted);
  EXPECT_TRUE(Answered(Get(agent, 5000)));
  EXPECT_EQ(agent.requests(), 2);
}

// A copy of the authentic notInTimeWindow Report, which anyone on the path
// can send again: the message it answered has been answered, so the copy
// is discarded and the answer to the request sent again is taken.
TEST(SnmpV3ExchangeTest, AReplayedReportToAnAnsweredMessageIsDiscarded) {
  ScriptedV3Agent agent(Script::kRestartedReplayed);
  EXPECT_TRUE(Answered(Get(agent, 5000)));
  EXPECT_EQ(agent.requests(), 2);
}

// Each discovery answered by made-up engines first, each request to one of
// them by unknownEngineIDs (which starts another discovery): the GET sends a
// few datagrams, waits out its wait, and leaves nothing behind.
TEST(SnmpV3ExchangeTest, AFloodOfMadeUpEnginesCostsAFewDatagramsAndOnlyItsGet) {
  ScriptedV3Agent agent(Script::kEngineFlood);
  const Got got = Get(agent, 400);
  EXPECT_EQ(got.exchanged.result, kSnmpNoAnswer);
  EXPECT_GE(got.took, std::chrono::milliseconds(390));
  EXPECT_LE(agent.datagrams(), 8);
  agent.Play(Script::kAnswer);
  const int before = agent.discoveries();
  EXPECT_TRUE(Answered(Get(agent, 5000)));
  EXPECT_EQ(agent.discoveries(), before + 1);
}

// The known engine id is gone: the agent reports unknownEngineIDs, and the
// same wait finds the new one, which the next GET then knows.
TEST(SnmpV3ExchangeTest, APrinterResetWithANewEngineIsFoundInTheSameWait) {
  ScriptedV3Agent agent(Script::kAnswer);
  ASSERT_TRUE(Answered(Get(agent, 5000)));
  agent.Reset();
  EXPECT_TRUE(Answered(Get(agent, 5000)));
  EXPECT_EQ(agent.discoveries(), 2);
  EXPECT_TRUE(Answered(Get(agent, 5000)));
  EXPECT_EQ(agent.discoveries(), 2);
}

// A message that cannot be sent (here one too large for a datagram) ends the
// GET with the reason, and the engine is looked for again next time.
TEST(SnmpV3ExchangeTest, AFailedSendForgetsTheEngine) {
  ScriptedV3Agent agent(Script::kAnswer);
  ASSERT_TRUE(Answered(Get(agent, 5000)));
  snmp::UsmUser huge = TestUser();
  huge.context.assign(70000, 'c');
  EXPECT_EQ(Get(agent, 5000, huge).exchanged.result, kSnmpNoAnswer);
  EXPECT_EQ(LastReason(agent), "the request could not be sent: Message too long");
  EXPECT_TRUE(Answered(Get(agent, 5000)));
  EXPECT_EQ(agent.discoveries(), 2);
}

}  // namespace
}  // namespace helper
