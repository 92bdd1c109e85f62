// SPDX-License-Identifier: MIT
// The SNMPv3 GET end to end inside the lab: helper-client, the service it
// starts, and the lab's v3 snmpd on 127.0.0.3:161 (tests/lab/snmpd-v3.conf),
// with net-snmp's snmpget as the oracle for every user and value. Also the
// answers that give no value (a wrong passphrase, an unknown user, an answer
// changed on its way) and an agent restarted between two GETs. Then the same against a second, independent v3 agent: the lab's
// pysnmp agent on 127.0.0.6:161 (tests/lab/printer_agent.py ... v3), whose
// users include both ways of extending a privacy key for AES-192 and AES-256.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "udp_relay.h"

namespace helper {
namespace {

using test::ClientPath;
using test::Run;
using test::RunResult;
using test::ScratchDir;

const std::string kV3Agent = "127.0.0.3";
const std::string kPysnmpV3Agent = "127.0.0.6";
// Where the tampering relay listens, in front of the v3 agent.
const std::string kRelay = "127.0.0.4";
const std::string kLabBase = "1.3.6.1.4.1.99999.1.";
const std::string kAuthPassphrase = "lab auth passphrase";
const std::string kPrivPassphrase = "lab priv passphrase";

struct User {
  std::string name;
  std::string level;
  std::string auth;  // snmpget's word, "" for none
  std::string priv;
};

std::string Lower(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '-') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// Every user of snmpd-v3.conf: each level, each auth and privacy pair, and
// the 3DES draft's key extension where it differs.
std::vector<User> AllUsers() {
  std::vector<User> users = {{"v3-none", "noAuthNoPriv", "", ""}};
  const char* auths[] = {"MD5", "SHA", "SHA-224", "SHA-256", "SHA-384", "SHA-512"};
  const char* privs[] = {"DES", "AES", "AES-192", "AES-256"};
  for (const char* a : auths) users.push_back({"v3-" + Lower(a), "authNoPriv", a, ""});
  for (const char* a : auths) {
    for (const char* p : privs) {
      users.push_back({"v3-" + Lower(a) + "-" + Lower(p), "authPriv", a, p});
    }
  }
  for (const char* a : {"MD5", "SHA"}) {
    for (const char* p : {"AES-192-C", "AES-256-C"}) {
      users.push_back({"v3-" + Lower(a) + "-" + Lower(p), "authPriv", a, p});
    }
  }
  return users;
}


// What the helper should answer for snmpget's "-Ov" line of a value.
std::string ExpectedReply(const std::string& line) {
  const size_t colon = line.find(": ");
  if (colon == std::string::npos) return "snmpget failed: " + line;
  const std::string type = line.substr(0, colon);
  std::string value = line.substr(colon + 2);
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  if (type == "INTEGER") return "PdeSnmpGet_XPC=TRUE:uResult.integer=" + value;
  if (type == "STRING" && value.size() >= 2) {
    return "PdeSnmpGet_XPC=TRUE:uResult.string=" + value.substr(1, value.size() - 2);
  }
  if (type == "OID") return "PdeSnmpGet_XPC=TRUE:uResult.string=" + value.substr(1);
  return "unexpected type " + type;
}

std::vector<std::string> SnmpgetSecurity(const User& user, const std::string& auth_passphrase) {
  std::vector<std::string> args = {"-v3", "-l", user.level, "-u", user.name};
  if (!user.auth.empty()) args.insert(args.end(), {"-a", user.auth, "-A", auth_passphrase});
  if (!user.priv.empty()) args.insert(args.end(), {"-x", user.priv, "-X", kPrivPassphrase});
  return args;
}

std::string Snmpget(const User& user, const std::string& oid,
                    const std::string& agent = kV3Agent) {
  std::vector<std::string> args = SnmpgetSecurity(user, kAuthPassphrase);
  args.insert(args.end(), {"-On", "-Ov", "-m", "", "-t", "2", "-r", "1", agent, oid});
  return Run("/usr/bin/snmpget", args).out;
}

class SnmpV3LabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HELPER_REQUIRE_LAB();
    // The service this test's clients start reads our settings file and no
    // other service answers them.
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1), 0);
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1), 0);
    std::filesystem::create_directories(config_.File("printer-helper"));
  }
  void TearDown() override {
    for (pid_t pid : test::ServicesOf(runtime_.path())) ::kill(pid, SIGKILL);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("XDG_CONFIG_HOME");
  }

  // The user's settings file with one section: `user` at `address`.
  void Configure(const std::string& address, const User& user,
                 const std::string& auth_passphrase = kAuthPassphrase) {
    std::string text = "[" + address + "]\nversion = 3\nuser = " + user.name +
                       "\nlevel = " + user.level + "\n";
    if (!user.auth.empty()) {
      text += "auth = " + user.auth + "\nauth-passphrase = " + auth_passphrase + "\n";
    }
    if (!user.priv.empty()) {
      text += "priv = " + user.priv + "\npriv-passphrase = " + kPrivPassphrase + "\n";
    }
    const std::string path = config_.File("printer-helper/snmp.conf");
    test::WriteFile(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }

  // One GET through helper-client; its decoded line.
  std::string Query(const std::string& address, const std::string& oid, const std::string& i_type,
                    int wait_ms = 2000) {
    const RunResult run =
        test::Run(ClientPath(), {"PdeSnmpGet_XPC", i_type, "0", cancel_.File("cancel"),
                           std::to_string(wait_ms), "3", "0", "a", "b", "c", "public", "e", "f",
                           address, oid});
    EXPECT_EQ(run.status, 0) << run.err;
    return test::DecodeHexLine(run.out);
  }

  ScratchDir runtime_;
  ScratchDir config_;
  ScratchDir cancel_;
};

TEST_F(SnmpV3LabTest, EveryUserGetsTheValuesSnmpgetGets) {
  const struct {
    std::string oid;
    std::string i_type;
  } objects[] = {{kLabBase + "1.0", "2"}, {kLabBase + "2.0", "4"}, {kLabBase + "4.0", "4"}};
  size_t n = 0;
  for (const User& user : AllUsers()) {
    SCOPED_TRACE(user.name);
    Configure(kV3Agent, user);
    // Each object for a few users, one for each of the others.
    for (size_t i = 0; i < std::size(objects); ++i) {
      if (n >= 3 && i != n % std::size(objects)) continue;
      const auto& object = objects[i];
      EXPECT_EQ(Query(kV3Agent, object.oid, object.i_type),
                ExpectedReply(Snmpget(user, object.oid)))
          << object.oid;
    }
    ++n;
  }
}

// The pysnmp agent's users (printer_agent.py): each level, DES and AES-128,
// and an MD5 and a SHA user for each AES-192/256 key extension, since
// their 16 and 20 byte keys must be extended.
std::vector<User> PysnmpUsers() {
  std::vector<User> users = {{"v3-none", "noAuthNoPriv", "", ""},
                             {"v3-sha256", "authNoPriv", "SHA-256", ""},
                             {"v3-md5-des", "authPriv", "MD5", "DES"},
                             {"v3-sha-des", "authPriv", "SHA", "DES"},
                             {"v3-sha-aes", "authPriv", "SHA", "AES"}};
  for (const char* a : {"MD5", "SHA"}) {
    for (const char* p : {"AES-192", "AES-256", "AES-192-C", "AES-256-C"}) {
      users.push_back({"v3-" + Lower(a) + "-" + Lower(p), "authPriv", a, p});
    }
  }
  return users;
}

TEST_F(SnmpV3LabTest, EveryPysnmpUserGetsTheAgentsValues) {
  const std::string descr =
      "Lab printer 9000 series, colour laser, duplex unit, two paper trays, firmware 4.12.7 build "
      "2026-11-30, network card 3.1 with IPv4 and IPv6, web server, IPP, LPD and raw port "
      "printing, page description";
  const struct {
    std::string oid;
    std::string i_type;
    std::string reply;
  } objects[] = {
      {"1.3.6.1.2.1.25.3.5.1.1.1", "2", "PdeSnmpGet_XPC=TRUE:uResult.integer=3"},
      {"1.3.6.1.2.1.1.2.0", "4", "PdeSnmpGet_XPC=TRUE:uResult.string=1.3.6.1.4.1.99999.2.1"},
      // Long enough for several cipher blocks.
      {"1.3.6.1.2.1.1.1.0", "4", "PdeSnmpGet_XPC=TRUE:uResult.string=" + descr},
  };
  for (const User& user : PysnmpUsers()) {
    SCOPED_TRACE(user.name);
    Configure(kPysnmpV3Agent, user);
    for (const auto& object : objects) {
      EXPECT_EQ(Query(kPysnmpV3Agent, object.oid, object.i_type), object.reply) << object.oid;
      // snmpget speaks every one of these users too; that it reads the same
      // shows the agent's users are what their names say.
      EXPECT_EQ(ExpectedReply(Snmpget(user, object.oid, kPysnmpV3Agent)), object.reply)
          << object.oid;
    }
  }
}

// Relays datagrams between its own address and the v3 agent, changing one
// bit of every authenticated answer (msgFlags has the auth bit) on its way
// back, as a peer on the path could.
class TamperingRelay {
 public:
  TamperingRelay()
      : relay_(kRelay, kV3Agent, nullptr,
               [this](test::Bytes& answer, const test::UdpRelay::ToClient&) {
                 if (Authenticated(answer)) {
                   answer.back() ^= 0x01;
                   ++tampered_;
                 }
               }) {}
  bool ok() const { return relay_.ok(); }
  int tampered() const { return tampered_; }

 private:
  // msgFlags: the one byte of "04 01 xx" after the two integers of the
  // header, found by its pattern in the message's first bytes.
  static bool Authenticated(const test::Bytes& m) {
    for (size_t i = 0; i + 2 < m.size() && i < 40; ++i) {
      if (m[i] == 0x04 && m[i + 1] == 0x01) return (m[i + 2] & 0x01) != 0;
    }
    return false;
  }

  std::atomic<int> tampered_{0};
  // Last, so that its thread, which calls back into this one, ends first.
  test::UdpRelay relay_;
};

// A wrong passphrase and an unknown user are answered by unauthenticated
// Reports, which anyone on the path could send, and an answer changed on
// its way fails its digest: each GET waits on for an authentic answer until
// its wait ends, and none of them costs the next GET its engine.
TEST_F(SnmpV3LabTest, RefusalsGiveNoValueAndLeaveTheEngineKnown) {
  constexpr int kWaitMs = 700;
  const User good = {"v3-sha256-aes", "authPriv", "SHA-256", "AES"};
  const std::string oid = kLabBase + "2.0";
  const std::string value = "PdeSnmpGet_XPC=TRUE:uResult.string=Lab printer";
  Configure(kV3Agent, good);
  ASSERT_EQ(Query(kV3Agent, oid, "4"), value);

  TamperingRelay relay;
  ASSERT_TRUE(relay.ok());
  const struct {
    const char* title;
    std::string address;
    User user;
    std::string auth_passphrase;
  } cases[] = {
      {"a wrong passphrase", kV3Agent, good, "not the lab's passphrase"},
      {"an unknown user", kV3Agent, {"v3-nobody", "authPriv", "SHA-256", "AES"}, kAuthPassphrase},
      {"an answer changed on its way", kRelay, good, kAuthPassphrase},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Configure(c.address, c.user, c.auth_passphrase);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Query(c.address, oid, "4", kWaitMs), "PdeSnmpGet_XPC=FALSE:rtn_ExitValue=-9780");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kWaitMs));
    Configure(kV3Agent, good);
    EXPECT_EQ(Query(kV3Agent, oid, "4"), value);
  }
  EXPECT_GT(relay.tampered(), 0);
}

// snmpEngineBoots.0 as snmpget reads it.
long EngineBoots() {
  const User user = {"v3-sha", "authNoPriv", "SHA", ""};
  const std::string line = Snmpget(user, "1.3.6.1.6.3.10.2.1.2.0");
  const size_t colon = line.find(": ");
  return colon == std::string::npos ? -1 : std::strtol(line.c_str() + colon + 2, nullptr, 10);
}

TEST_F(SnmpV3LabTest, AnAgentRestartedBetweenTwoGetsStillAnswers) {
  const User user = {"v3-md5-aes256", "authPriv", "MD5", "AES-256"};
  const std::string oid = kLabBase + "1.0";
  Configure(kV3Agent, user);
  ASSERT_EQ(Query(kV3Agent, oid, "2"), "PdeSnmpGet_XPC=TRUE:uResult.integer=-42");
  const std::set<pid_t> services = test::ServicesOf(runtime_.path());
  const long boots = EngineBoots();

  const std::string agent = std::string(HELPER_LAB_DIR) + "/v3-agent";
  const RunResult restart = test::Run(agent, {"restart"});
  ASSERT_EQ(restart.status, 0) << restart.err;
  ASSERT_GT(EngineBoots(), boots);

  EXPECT_EQ(Query(kV3Agent, oid, "2"), "PdeSnmpGet_XPC=TRUE:uResult.integer=-42");
  // The same service, which still held the engine's old boots.
  EXPECT_EQ(test::ServicesOf(runtime_.path()), services);
}

// Whether the process maps a libcrypto.
bool MapsLibcrypto(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libcrypto.so") != std::string::npos) return true;
  }
  return false;
}

// A service start (part of a first call) does not load libcrypto; the first
// SNMPv3 GET does, and that GET still answers.
TEST_F(SnmpV3LabTest, LibcryptoIsLoadedByTheFirstV3GetNotByTheStart) {
  const std::string oid = kLabBase + "1.0";
  ASSERT_EQ(Query("127.0.0.1", oid, "2"), "PdeSnmpGet_XPC=TRUE:uResult.integer=-42");
  const std::set<pid_t> services = test::ServicesOf(runtime_.path());
  ASSERT_EQ(services.size(), 1u);
  const pid_t service = *services.begin();
  EXPECT_FALSE(MapsLibcrypto(service));

  Configure(kV3Agent, {"v3-sha256-aes", "authPriv", "SHA-256", "AES"});
  EXPECT_EQ(Query(kV3Agent, oid, "2"), "PdeSnmpGet_XPC=TRUE:uResult.integer=-42");
  EXPECT_TRUE(MapsLibcrypto(service));
}

}  // namespace
}  // namespace helper
