// SPDX-License-Identifier: MIT
// A forger on the path between the GET and the lab's v3 snmpd: a relay on
// 127.0.0.7:161 that forwards every datagram to 127.0.0.3:161 and back, and
// puts forged datagrams in front of the real ones, as anyone who sees the
// traffic can (the message id travels in clear). Each GET must still give
// the value snmpget reads from the agent itself, and what one forged
// datagram does must not outlast the GET it reached, in the same service.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "XPCService/MIB/snmp_message.h"
#include "XPCService/MIB/snmp_v3_message.h"
#include "snmp_test_bytes.h"
#include "test_support.h"
#include "udp_relay.h"

namespace helper {
namespace {

using test::Bytes;
using test::FromHex;

const std::string kAgent = "127.0.0.3";
// The forgers' addresses: each a printer of its own to the service, so that
// each starts with its engine unknown.
const std::string kForger = "127.0.0.7";
const char* const kMoreForgers[] = {"127.0.0.10", "127.0.0.11", "127.0.0.12"};
const std::string kOid = "1.3.6.1.4.1.99999.1.2.0";
const std::string kUser = "v3-sha256-aes";
const std::string kAuthPassphrase = "lab auth passphrase";
const std::string kPrivPassphrase = "lab priv passphrase";

enum class Forgery {
  kNone,
  kFlippedDigest,         // a copy of each authenticated answer, one digest bit flipped
  kUnauthenticatedReport, // usmStatsUnknownUserNames to each message, named by a made-up engine
  kGarbage,               // the message id, then bytes that are no scoped PDU
  kHugeEngineId,          // a discovery Report naming a 33,000-byte engine id
  kUnknownEngineReport,   // usmStatsUnknownEngineIDs to each request to a known engine
};

// A Report PDU naming usmStats counter `n`.
Bytes ReportPdu(uint8_t n) {
  test::Envelope e;
  e.pdu = snmp::v3::kReportPdu;
  const Bytes message = test::Message(
      test::Binding(Bytes{0x2B, 0x06, 0x01, 0x06, 0x03, 0x0F, 0x01, 0x01, n, 0x00},
                    FromHex("41 01 01")),
      e);
  const auto pdu = SNMPMessage::pduOfMessage(message);
  return Bytes(pdu->begin(), pdu->end());
}

Bytes Unauthenticated(int64_t msg_id, const Bytes& engine_id, const Bytes& pdu) {
  snmp::v3::Outgoing m;
  m.msg_id = static_cast<int32_t>(msg_id);
  m.engine_id = engine_id;
  m.boots = 1;
  m.time = 1;
  m.pdu = pdu;
  return snmp::v3::Build(m, snmp::AuthProtocol::kNone, snmp::PrivProtocol::kNone, {});
}

class Forger {
 public:
  explicit Forger(const std::string& address = kForger)
      : relay_(
            address, kAgent,
            [this](const Bytes& message, const test::UdpRelay::ToClient& to_client) {
              for (const Bytes& forged : BeforeRequest(message)) {
                if (to_client(forged)) ++forged_;
              }
            },
            [this](const Bytes& answer, const test::UdpRelay::ToClient& to_client) {
              for (const Bytes& forged : BeforeAnswer(answer)) {
                if (to_client(forged)) ++forged_;
              }
            }) {}
  bool ok() const { return relay_.ok(); }
  void Play(Forgery forgery) { forgery_ = forgery; }
  int forged() const { return forged_; }

 private:
  // What goes to the GET as soon as its message is seen.
  std::vector<Bytes> BeforeRequest(const Bytes& message) const {
    const auto header = snmp::v3::ReadHeader(message);
    if (!header) return {};
    const bool discovery = header->engine_id.empty();
    const Bytes engine(header->engine_id.begin(), header->engine_id.end());
    switch (forgery_.load()) {
      case Forgery::kUnauthenticatedReport:
        return {Unauthenticated(header->msg_id,
                                discovery ? FromHex("80001f8804666f72676564") : engine,
                                ReportPdu(3))};
      case Forgery::kGarbage:
        return {Unauthenticated(header->msg_id, engine, FromHex("FF FF FF FF"))};
      case Forgery::kHugeEngineId:
        if (!discovery) return {};
        return {Unauthenticated(header->msg_id, Bytes(33000, 0x80), ReportPdu(4))};
      case Forgery::kUnknownEngineReport:
        if (discovery) return {};
        return {Unauthenticated(header->msg_id, FromHex("80001f8804666f72676564"), ReportPdu(4))};
      case Forgery::kNone:
      case Forgery::kFlippedDigest:
        break;
    }
    return {};
  }

  // What goes to the GET just before the agent's answer.
  std::vector<Bytes> BeforeAnswer(const Bytes& answer) const {
    if (forgery_.load() != Forgery::kFlippedDigest) return {};
    const auto header = snmp::v3::ReadHeader(answer);
    if (!header || (header->flags & snmp::v3::kFlagAuth) == 0) return {};
    Bytes copy = answer;
    copy[header->auth_params_offset + 1] ^= 0x04;
    return {copy};
  }

  std::atomic<Forgery> forgery_{Forgery::kNone};
  std::atomic<int> forged_{0};
  // Last, so that its thread, which calls back into the forger, ends first.
  test::UdpRelay relay_;
};

class SnmpV3ForgerLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HELPER_REQUIRE_LAB();
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1), 0);
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1), 0);
    std::filesystem::create_directories(config_.File("printer-helper"));
    // The GET goes to a forger, which the settings name as the printer.
    const std::string path = config_.File("printer-helper/snmp.conf");
    std::string text;
    std::vector<std::string> addresses = {kForger};
    addresses.insert(addresses.end(), std::begin(kMoreForgers), std::end(kMoreForgers));
    for (const std::string& address : addresses) {
      text += "[" + address + "]\nversion = 3\nuser = " + kUser +
              "\nlevel = authPriv\nauth = SHA-256\nauth-passphrase = " + kAuthPassphrase +
              "\npriv = AES\npriv-passphrase = " + kPrivPassphrase + "\n\n";
    }
    test::WriteFile(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(forger_.ok());
    // The oracle: snmpget asks the agent itself.
    const test::RunResult run = test::Run(
        "/usr/bin/snmpget", {"-v3", "-l", "authPriv", "-u", kUser, "-a", "SHA-256", "-A",
                             kAuthPassphrase, "-x", "AES", "-X", kPrivPassphrase, "-On", "-Ov",
                             "-m", "", "-t", "2", "-r", "1", kAgent, kOid});
    const std::string prefix = "STRING: \"";
    ASSERT_EQ(run.out.rfind(prefix, 0), 0u) << run.out << run.err;
    const size_t end = run.out.rfind('"');
    expected_ = "PdeSnmpGet_XPC=TRUE:uResult.string=" +
                run.out.substr(prefix.size(), end - prefix.size());
  }
  void TearDown() override {
    for (pid_t pid : test::ServicesOf(runtime_.path())) ::kill(pid, SIGKILL);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("XDG_CONFIG_HOME");
  }

  std::string Query(const std::string& address = kForger) {
    const test::RunResult run =
        test::Run(test::ClientPath(),
                  {"PdeSnmpGet_XPC", "4", "0", cancel_.File("cancel"), "3000", "3", "0", "a", "b",
                   "c", "public", "e", "f", address, kOid});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    return test::DecodeHexLine(run.out);
  }

  test::ScratchDir runtime_;
  test::ScratchDir config_;
  test::ScratchDir cancel_;
  Forger forger_;
  std::string expected_;
};

// Each forgery from the first GET to its printer on (its discovery forged as
// well) and on the GET that follows, which knows the engine.
TEST_F(SnmpV3ForgerLabTest, ForgeriesBeforeTheAnswerStillGiveTheValue) {
  const struct {
    const char* title;
    Forgery forgery;
  } cases[] = {
      {"a copy of the answer with a digest bit flipped", Forgery::kFlippedDigest},
      {"an unauthenticated Report", Forgery::kUnauthenticatedReport},
      {"garbage with the message id", Forgery::kGarbage},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].title);
    Forger forger(kMoreForgers[i]);
    ASSERT_TRUE(forger.ok());
    forger.Play(cases[i].forgery);
    EXPECT_EQ(Query(kMoreForgers[i]), expected_) << "discovery";
    EXPECT_EQ(Query(kMoreForgers[i]), expected_) << "engine known";
    EXPECT_GT(forger.forged(), 0);
  }
}

// A discovery Report naming a 33,000-byte engine id, then a Report that the
// known engine is unknown: the GET they reach still finds the value, and so
// does the next one, in the same service.
TEST_F(SnmpV3ForgerLabTest, AForgedEngineCostsAtMostTheGetItReaches) {
  forger_.Play(Forgery::kHugeEngineId);
  EXPECT_EQ(Query(), expected_);
  EXPECT_GT(forger_.forged(), 0);
  const std::set<pid_t> service = test::ServicesOf(runtime_.path());
  ASSERT_EQ(service.size(), 1u);
  forger_.Play(Forgery::kNone);
  EXPECT_EQ(Query(), expected_);

  forger_.Play(Forgery::kUnknownEngineReport);
  const int before = forger_.forged();
  EXPECT_EQ(Query(), expected_);
  EXPECT_GT(forger_.forged(), before);
  forger_.Play(Forgery::kNone);
  EXPECT_EQ(Query(), expected_);
  EXPECT_EQ(test::ServicesOf(runtime_.path()), service);
}

}  // namespace
}  // namespace helper
