// SPDX-License-Identifier: MIT
// The v3 exchange against a scripted agent built on the message code's
// authoritative side: discovery, the request, the reports that end the GET
// at once, one resynchronisation after a restart, and the one wait that
// bounds it all. The lab's test holds the same against a real snmpd.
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

enum class Script {
  kAnswer,           // answers every request
  kReportWrongDigest,  // reports usmStatsWrongDigests to every request
  kRestarted,        // its boots have grown since discovery: notInTimeWindow once
  kSilent,           // answers discovery only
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
      const Bytes reply = Answer(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
      if (!reply.empty()) {
        ::sendto(sock_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 length);
      }
    }
  }

  Bytes Answer(std::span<const uint8_t> datagram) {
    const auto header = snmp::v3::ReadHeader(datagram);
    if (!header) return {};
    const auto clear =
        header->encrypted ? snmp::v3::Decrypt(*header, user_.priv, keys_.priv.bytes())
                          : std::optional<std::vector<uint8_t>>(
                                std::vector<uint8_t>(header->data.begin(), header->data.end()));
    const auto scoped = clear ? snmp::v3::ReadScopedPdu(*clear) : std::nullopt;
    const auto pdu = scoped ? SNMPMessage::readPduHeaderOfPdu(scoped->pdu) : std::nullopt;
    if (!pdu) return {};
    snmp::v3::Outgoing m;
    m.msg_id = static_cast<int32_t>(header->msg_id);
    m.engine_id = kEngine;
    m.boots = boots_;
    m.time = 500;
    m.context_engine_id = kEngine;
    m.salt = 77;
    if (header->engine_id.empty()) {
      ++discoveries_;
      const Bytes report = PduOf(snmp::v3::kReportPdu, pdu->requestId, Report::kUnknownEngineIds);
      m.pdu = report;
      return snmp::v3::Build(m, snmp::AuthProtocol::kNone, snmp::PrivProtocol::kNone, {});
    }
    ++requests_;
    if (!snmp::v3::DigestVerifies(datagram, *header, user_.auth, keys_.auth.bytes())) return {};
    m.user_name = user_.name;
    if (script_ == Script::kSilent) return {};
    if (script_ == Script::kReportWrongDigest) {
      const Bytes report = PduOf(snmp::v3::kReportPdu, pdu->requestId, Report::kWrongDigests);
      m.pdu = report;
      m.user_name = "";
      return snmp::v3::Build(m, snmp::AuthProtocol::kNone, snmp::PrivProtocol::kNone, {});
    }
    if (script_ == Script::kRestarted && header->boots != 2) {
      // Switched off and on after it was discovered: boots 2 from now on.
      boots_ = 2;
      m.boots = boots_;
      const Bytes report = PduOf(snmp::v3::kReportPdu, pdu->requestId, Report::kNotInTimeWindows);
      m.pdu = report;
      m.flags = snmp::v3::kFlagAuth;
      return snmp::v3::Build(m, user_.auth, user_.priv, keys_);
    }
    const Bytes response = PduOf(snmp::v3::kGetResponsePdu, pdu->requestId, std::nullopt);
    m.pdu = response;
    m.flags = snmp::v3::kFlagAuth | snmp::v3::kFlagPriv;
    return snmp::v3::Build(m, user_.auth, user_.priv, keys_);
  }

  const Script script_;
  snmp::UsmUser user_;
  snmp::usm::UserKeys keys_;
  UniqueFd sock_;
  uint16_t port_ = 0;
  uint32_t boots_ = 1;
  std::atomic<int> requests_{0};
  std::atomic<int> discoveries_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Got {
  detail::Exchanged exchanged;
  std::chrono::milliseconds took;
};

Got Get(const ScriptedV3Agent& agent, int wait_ms) {
  const Bytes pdu = PduOf(0xA0, 0x1234, std::nullopt);
  const snmp::UsmUser user = TestUser();
  SnmpSettings settings;
  settings.wait_ms = wait_ms;
  settings.port = agent.port();
  const auto start = std::chrono::steady_clock::now();
  Got got{detail::ExchangeV3WithPrinter("127.0.0.1", user, pdu, settings), {}};
  got.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return got;
}

TEST(SnmpV3ExchangeTest, DiscoversTheEngineThenAnswersWithTheResponsePdu) {
  ScriptedV3Agent agent(Script::kAnswer);
  for (int i = 0; i < 2; ++i) {  // the second GET finds the engine known
    const Got got = Get(agent, 5000);
    ASSERT_EQ(got.exchanged.result, kSnmpSuccess);
    const auto binding = SNMPMessage::readFirstBindingOfPdu(got.exchanged.datagram);
    ASSERT_TRUE(binding.has_value());
    EXPECT_EQ(test::ToHex(binding->value), "D6");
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

TEST(SnmpV3ExchangeTest, AWrongDigestReportEndsTheGetAtOnce) {
  ScriptedV3Agent agent(Script::kReportWrongDigest);
  const Got got = Get(agent, 5000);
  EXPECT_EQ(got.exchanged.result, kSnmpNoAnswer);
  EXPECT_LT(got.took, std::chrono::milliseconds(2500));
  // What was known of the engine may be what is wrong: the next GET starts
  // with discovery again.
  EXPECT_EQ(Get(agent, 5000).exchanged.result, kSnmpNoAnswer);
  EXPECT_EQ(agent.discoveries(), 2);
}

TEST(SnmpV3ExchangeTest, ARestartedAgentIsResynchronisedOnce) {
  ScriptedV3Agent agent(Script::kRestarted);
  const Got got = Get(agent, 5000);
  EXPECT_EQ(got.exchanged.result, kSnmpSuccess);
  EXPECT_EQ(agent.requests(), 2);
}

TEST(SnmpV3ExchangeTest, TheWaitBoundsDiscoveryAndRequestTogether) {
  ScriptedV3Agent agent(Script::kSilent);
  const Got got = Get(agent, 300);
  EXPECT_EQ(got.exchanged.result, kSnmpNoAnswer);
  EXPECT_GE(got.took, std::chrono::milliseconds(300));
  EXPECT_LT(got.took, std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace helper
