// SPDX-License-Identifier: MIT
// The settings files end to end inside the lab: helper-client starts a
// service of this test's own, whose user settings file lives in a private
// XDG_CONFIG_HOME, and asks the lab's snmpd through it (a community that
// only v2c may use), a refused file, and a printer without a section whose
// request bytes are caught as they arrive. An administrator's file that a
// user may not read, with catchers where its printers would be; and the
// words of snmpget's -a, -x and -l, held against snmpget itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "XPCService/snmp_settings_file.h"
#include "base/unique_fd.h"
#include "scripted_agent.h"
#include "snmp_test_bytes.h"
#include "snmpget_words.h"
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

// A UDP socket on port 161 of `address`, where a printer would listen.
UniqueFd Catcher(const char* address) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(161);
  EXPECT_EQ(::inet_pton(AF_INET, address, &where.sin_addr), 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where), 0) << address;
  return fd;
}

// An administrator's /etc/printer-helper/snmp.conf, root's and 0600 as one
// would keep passphrases from other users, read by a user who is not root.
// /etc is an overlay in a mount namespace of this test's own, so the file
// is nowhere else.
class AdministratorsFileLabTest : public ::testing::Test {
 protected:
  static constexpr uid_t kUser = 64711;
  static constexpr char kProtected[] = "127.0.0.41";  // the file's v3 printer
  static constexpr char kOther[] = "127.0.0.42";      // a printer it does not name

  void SetUp() override {
    HELPER_REQUIRE_LAB();
    namespace fs = std::filesystem;
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const std::string layers = dir_.File("etc-layers");
    ASSERT_EQ(::mkdir(layers.c_str(), 0700), 0);
    ASSERT_EQ(::mount("etc-layers", layers.c_str(), "tmpfs", 0, "mode=0700"), 0);
    ASSERT_EQ(::mkdir((layers + "/upper").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((layers + "/work").c_str(), 0700), 0);
    const std::string options =
        "lowerdir=/etc,upperdir=" + layers + "/upper,workdir=" + layers + "/work";
    ASSERT_EQ(::mount("overlay", "/etc", "overlay", 0, options.c_str()), 0)
        << std::strerror(errno);
    mounted_ = true;
    // The directory may be there already (an administrator's, a package's):
    // what is written over it stays in the overlay.
    ASSERT_TRUE(::mkdir("/etc/printer-helper", 0755) == 0 || errno == EEXIST)
        << std::strerror(errno);
    test::WriteFile(snmp_settings::kAdministratorPath,
                    std::string("[") + kProtected +
                        "]\nversion = 3\nuser = monitor\nlevel = authPriv\nauth = SHA-256\n"
                        "auth-passphrase = correct horse battery staple\npriv = AES\n"
                        "priv-passphrase = another long secret\n");
    ASSERT_EQ(::chmod(snmp_settings::kAdministratorPath, 0600), 0);
    ASSERT_EQ(::chown(snmp_settings::kAdministratorPath, 0, 0), 0);

    // The programs and everything the user needs, where the user may reach.
    for (const char* name : {"bin", "reports"}) {
      ASSERT_EQ(::mkdir(dir_.File(name).c_str(), 0755), 0);
    }
    fs::copy_file(test::ClientPath(), dir_.File("bin/helper-client"));
    fs::copy_file(test::ServicePath(), dir_.File("bin/helper-service"));
    for (const char* name : {"home", "runtime"}) {
      ASSERT_EQ(::mkdir(dir_.File(name).c_str(), 0700), 0);
      ASSERT_EQ(::chown(dir_.File(name).c_str(), kUser, kUser), 0);
    }
    ASSERT_EQ(::chown(dir_.File("reports").c_str(), kUser, kUser), 0);
  }

  void TearDown() override {
    for (const pid_t service : test::ServicesOf(dir_.File("runtime"))) ::kill(service, SIGKILL);
    if (mounted_) {
      ::umount2("/etc", MNT_DETACH);
      ::umount2(dir_.File("etc-layers").c_str(), MNT_DETACH);
    }
    if (!std::filesystem::is_directory(dir_.File("reports"))) return;
    for (const auto& report : std::filesystem::directory_iterator(dir_.File("reports"))) {
      ADD_FAILURE() << "sanitizer report " << report.path() << ":\n"
                    << test::ReadFile(report.path());
    }
  }

  // helper-client run by the user, who is not root.
  RunResult AsUser(const std::vector<std::string>& words) {
    std::vector<std::string> args = {"--reuid=" + std::to_string(kUser),
                                     "--regid=" + std::to_string(kUser), "--clear-groups",
                                     "/usr/bin/env", "HOME=" + dir_.File("home"),
                                     "XDG_RUNTIME_DIR=" + dir_.File("runtime"),
                                     dir_.File("bin/helper-client")};
    args.insert(args.end(), words.begin(), words.end());
    return test::Run("/usr/bin/setpriv", args,
                     test::SanitizerEnvironmentFor(dir_.File("reports"), dir_.path()), 30);
  }

  std::string Get(const std::string& address) {
    const RunResult run =
        AsUser({"PdeSnmpGet_XPC", "2", "0", dir_.File("home/cancel"), "300", "3", "0", "a", "b",
                "c", "public", "e", "f", address, kIntegerOid});
    EXPECT_EQ(run.status, 0) << run.err;
    return test::DecodeHexLine(run.out);
  }

  ScratchDir dir_;
  bool mounted_ = false;
};

TEST_F(AdministratorsFileLabTest, AFileTheUserMayNotReadRefusesEveryGetAndSendsNothing) {
  ASSERT_NE(::access(snmp_settings::kAdministratorPath, R_OK), -1) << "root reads it";
  const UniqueFd protected_printer = Catcher(kProtected);
  const UniqueFd other_printer = Catcher(kOther);

  // Neither a clear-text v1 GET to the printer the file protects, nor one
  // to any other printer: the file cannot be judged, so nothing is sent.
  for (const char* address : {kProtected, kOther}) {
    EXPECT_EQ(Get(address), "PdeSnmpGet_XPC=FALSE:rtn_ExitValue=-9780") << address;
  }
  for (const int fd : {protected_printer.get(), other_printer.get()}) {
    pollfd heard{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&heard, 1, 500), 0) << "a datagram left for a printer";
  }

  const RunResult check = AsUser({"--self-check"});
  EXPECT_EQ(check.status, 1) << check.out << check.err;
  EXPECT_NE(check.out.find(snmp_settings::kAdministratorPath), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("correct horse"), std::string::npos);
}

// snmpget's words, found by asking it: each word of the table is taken by
// snmpget exactly when the settings take it, and where taken, snmpget
// reaches the lab agent's user of the very protocol or level the settings
// make of it. Whether snmpget takes a word is asked of a Unix socket that
// does not exist, so that question sends nothing.
TEST(SnmpgetWordsLabTest, TheSettingsTakeSnmpgetsWordsWithItsMeaning) {
  HELPER_REQUIRE_LAB();
  const ScratchDir scratch;
  const std::vector<std::string> env = {"SNMPCONFPATH=" + scratch.path(),
                                        "SNMP_PERSISTENT_DIR=" + scratch.File("persistent"),
                                        "MIBS="};
  const auto snmpget = [&env](const std::string& agent, std::vector<std::string> args) {
    args.insert(args.begin(), "-v3");
    for (const char* word : {"-t", "1", "-r", "0", "-m", "", "-Ov"}) args.push_back(word);
    args.push_back(agent);
    args.push_back("1.3.6.1.2.1.1.1.0");
    return test::Run("/usr/bin/snmpget", args, env);
  };
  const std::vector<std::string> auth = {"-a", "SHA", "-A", "lab auth passphrase"};
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto lower_without_dashes = [](std::string name) {
    std::erase(name, '-');
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  };
  const std::string head = "[192.0.2.1]\nversion = 3\nuser = u\n";

  for (const test::SnmpgetWord& w : test::kSnmpgetWords) {
    const std::string word = w.word;
    const std::string title = std::string("-") + w.option + " '" + word + "'";
    // The word in each place the settings could take it: where "none" may
    // stand and where a protocol is needed.
    std::vector<std::string> args;
    std::vector<std::string> places;
    const std::string auth_lines = "auth = SHA\nauth-passphrase = 12345678\n";
    if (w.option == 'a') {
      args = {"-l", "authNoPriv", "-a", word, "-A", "lab auth passphrase"};
      places = {head + "level = noAuthNoPriv\nauth = " + word + "\n",
                head + "level = authNoPriv\nauth = " + word + "\nauth-passphrase = 12345678\n"};
    } else if (w.option == 'x') {
      args = with({"-l", "authPriv", "-x", word, "-X", "lab priv passphrase"}, auth);
      places = {head + "level = authNoPriv\n" + auth_lines + "priv = " + word + "\n",
                head + "level = authPriv\n" + auth_lines + "priv = " + word +
                    "\npriv-passphrase = 12345678\n"};
    } else {
      args = {"-l", word};
      const std::string level = head + "level = " + word + "\n";
      places = {level, level + auth_lines,
                level + auth_lines + "priv = DES\npriv-passphrase = 12345678\n"};
    }
    const RunResult asked = snmpget("unix:" + scratch.File("no-agent"), with({"-u", "u"}, args));
    const bool snmpget_takes = asked.err.find("Invalid") == std::string::npos;
    std::string reasons;
    bool we_take = false;
    for (const std::string& place : places) {
      const snmp_settings::SettingsFile file = snmp_settings::ParseSettings("s", place);
      we_take = we_take || file.state == snmp_settings::SettingsFile::State::kUsed;
      reasons += "\n" + file.reason;
    }
    EXPECT_EQ(we_take, snmpget_takes) << title << ": " << asked.err << reasons;
    if (!snmpget_takes || w.means == nullptr) continue;

    // What snmpget makes of the word, told by the lab agent's users.
    const std::string means = w.means;
    std::string user;
    if (w.option == 'a') {
      user = means == "none" ? "v3-sha" : "v3-" + lower_without_dashes(means);
    } else if (w.option == 'x') {
      user = means == "none" ? "v3-sha-aes" : "v3-sha-" + lower_without_dashes(means);
    } else {
      user = means == "noAuthNoPriv" ? "v3-none" : means == "authNoPriv" ? "v3-sha" : "v3-sha-aes";
      if (means != "noAuthNoPriv") args = with(args, auth);
      if (means == "authPriv") args = with(args, {"-x", "AES", "-X", "lab priv passphrase"});
    }
    const RunResult got = snmpget("127.0.0.3", with({"-u", user}, args));
    // A word for "none" where the level needs a protocol reaches nobody.
    EXPECT_EQ(got.status == 0 && got.out.starts_with("STRING:"), means != "none")
        << title << " as " << user << ": " << got.out << got.err;
  }
}

}  // namespace
}  // namespace helper
