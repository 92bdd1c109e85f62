// SPDX-License-Identifier: MIT
// The settings files end to end inside the lab: helper-client starts a
// service of this test's own, whose user settings file lives in a private
// XDG_CONFIG_HOME, and asks the lab's snmpd through it (a community that
// only v2c may use), a refused file, and a printer without a section whose
// request bytes are caught as they arrive.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "scripted_agent.h"
#include "snmp_test_bytes.h"
#include "test_support.h"

namespace helper {
namespace {

using test::Bytes;
using test::ClientPath;
using test::RunResult;
using test::ScratchDir;

const std::string kIntegerOid = "1.3.6.1.4.1.99999.1.1.0";
// Nothing in the lab answers there; a test binds it to catch a request.
constexpr char kCatcherAddress[] = "127.0.0.5";

// A service of the test's own, started with the test's settings, and
// ended with the test.
class SnmpSettingsLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::InLab()) GTEST_SKIP() << "needs the lab";
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(config_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((config_ + "/printer-helper").c_str(), 0700), 0);
  }
  void TearDown() override {
    for (const pid_t service : test::ServicesOf(runtime_)) ::kill(service, SIGKILL);
  }

  void WriteSettings(const std::string& contents, mode_t mode) {
    test::WriteFile(settings_, contents);
    ASSERT_EQ(::chmod(settings_.c_str(), mode), 0);
  }

  RunResult Client(const std::vector<std::string>& args) {
    return test::Run(ClientPath(), args,
                     {"XDG_RUNTIME_DIR=" + runtime_, "XDG_CONFIG_HOME=" + config_});
  }

  // The decoded reply of one GET, "PdeSnmpGet_XPC=" included.
  std::string Get(const std::string& address, const std::string& oid,
                  const std::string& community = "public", const std::string& timeout = "1000",
                  const std::string& i_type = "2") {
    const RunResult run =
        Client({"PdeSnmpGet_XPC", i_type, "0", dir_.File("cancel"), timeout, "3", "0", "a", "b",
                "c", community, "e", "f", address, oid});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string text = test::DecodeHexLine(run.out);
    return text.empty() ? "not one hex line: " + run.out : text;
  }

  ScratchDir dir_;
  const std::string runtime_ = dir_.File("runtime");
  const std::string config_ = dir_.File("config");
  const std::string settings_ = config_ + "/printer-helper/snmp.conf";
};

RunResult Snmpget(const std::string& version, const std::string& community,
                  const std::string& oid) {
  return test::Run("/usr/bin/snmpget", {"-v", version, "-c", community, "-On", "-Ov", "-m", "",
                                        "-t", "1", "-r", "0", "127.0.0.1", oid});
}

TEST_F(SnmpSettingsLabTest, AV2cCommunityFromTheSettingsReachesTheAgent) {
  // The lab's own check: the community works with v2c and not with v1.
  const RunResult v2c = Snmpget("2c", "lab-v2c-only", kIntegerOid);
  ASSERT_EQ(v2c.out, "INTEGER: -42\n") << v2c.err;
  ASSERT_NE(Snmpget("1", "lab-v2c-only", kIntegerOid).status, 0);

  // Without settings the request's community goes out in a v1 message,
  // which this community cannot use.
  EXPECT_EQ(Get("127.0.0.1", kIntegerOid, "lab-v2c-only"),
            "PdeSnmpGet_XPC=FALSE:rtn_ExitValue=-9780");

  // The settings replace the request's community and speak v2c; the next
  // GET sees the file without a restart.
  WriteSettings("[127.0.0.0/8]\nversion = 2c\ncommunity = lab-v2c-only\n", 0600);
  EXPECT_EQ(Get("127.0.0.1", kIntegerOid, "wrong"), "PdeSnmpGet_XPC=TRUE:uResult.integer=-42");
  EXPECT_EQ(Get("127.0.0.1", "1.3.6.1.4.1.99999.1.2.0", "wrong", "1000", "4"),
            "PdeSnmpGet_XPC=TRUE:uResult.string=Lab printer");
  // An object the agent does not have: v2c's noSuchObject answers as any
  // other type the GET cannot use.
  EXPECT_EQ(Get("127.0.0.1", "1.3.6.1.4.1.99999.1.99.0", "wrong"),
            "PdeSnmpGet_XPC=FALSE:rtn_ExitValue=-30896");
  EXPECT_EQ(Get("127.0.0.1", "1.3.6.1.4.1.99999.1.99.0", "wrong", "1000", "4"),
            "PdeSnmpGet_XPC=FALSE:rtn_ExitValue=-50");
}

TEST_F(SnmpSettingsLabTest, ARefusedFileAnswersAtOnceAndTheSelfCheckNamesIt) {
  WriteSettings("[192.0.2.10]\nversion = 3\nuser = monitor\nlevel = authNoPriv\nauth = SHA\n"
                "auth-passphrase = correct horse battery # and staple\n",
                0644);
  // Also for a printer the file does not name, and well before the wait
  // ends: nothing is sent.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Get("127.0.0.1", kIntegerOid, "public", "20000"),
            "PdeSnmpGet_XPC=FALSE:rtn_ExitValue=-9780");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  const RunResult check = Client({"--self-check"});
  EXPECT_EQ(check.status, 1) << check.out;
  EXPECT_NE(check.out.find("PROBLEM: SNMP settings refused, every GET answers -9780: " +
                           settings_ +
                           ":6: holds a secret, and the file can be read by group or others "
                           "(mode 0644; chmod 600 it)"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(check.out.find("correct horse"), std::string::npos);

  ASSERT_EQ(::chmod(settings_.c_str(), 0600), 0);
  EXPECT_EQ(Get("127.0.0.1", kIntegerOid), "PdeSnmpGet_XPC=TRUE:uResult.integer=-42");
}

// The request bytes of a printer without a section, as the printer gets
// them: the v1 GetRequest of old, byte for byte.
TEST_F(SnmpSettingsLabTest, APrinterWithoutASectionGetsTodaysRequest) {
  WriteSettings("[192.0.2.0/24]\nversion = 2c\ncommunity = elsewhere\n", 0600);
  const UniqueFd catcher(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(161);
  ASSERT_EQ(::inet_pton(AF_INET, kCatcherAddress, &address.sin_addr), 1);
  ASSERT_EQ(::bind(catcher.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  EXPECT_EQ(Get(kCatcherAddress, kIntegerOid, "public", "300"),
            "PdeSnmpGet_XPC=FALSE:rtn_ExitValue=-9780");
  pollfd ready{catcher.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 5000), 1);
  Bytes sent(2000);
  const ssize_t n = ::recv(catcher.get(), sent.data(), sent.size(), MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  sent.resize(static_cast<size_t>(n));

  const auto id = test::FindRequestId(sent);
  ASSERT_TRUE(id.has_value()) << test::ToHex(sent);
  test::Envelope e;
  e.pdu = 0xA0;
  e.requestId = Bytes(sent.begin() + static_cast<ptrdiff_t>(id->id.content),
                      sent.begin() + static_cast<ptrdiff_t>(id->id.content + id->id.length));
  EXPECT_EQ(test::ToHex(sent),
            test::ToHex(test::Message(test::Binding(test::kLabOid, test::Tlv(0x05, {})), e)));
}

}  // namespace
}  // namespace helper
