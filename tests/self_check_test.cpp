// SPDX-License-Identifier: MIT
// helper-client --self-check where nothing can be started: every check has
// its line, the problems name their fix, and the status says so.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "client/self_check.h"
#include "test_support.h"

namespace helper {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(SelfCheckTest, AClientWithoutItsServiceSaysWhatIsMissingAndFails) {
  // A copy of the client alone: no service beside it or in ../libexec.
  const test::ScratchDir dir;
  const test::ScratchDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  std::filesystem::copy_file(test::ClientPath(), dir.File("helper-client"));

  const test::RunResult run =
      test::Run(dir.File("helper-client"), {"--self-check"},
                {"XDG_RUNTIME_DIR=" + runtime.path(), "XDG_CONFIG_HOME=" + dir.path()});
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 8u) << run.out;
  if (lines[1].rfind("ok: ", 0) == 0) GTEST_SKIP() << "a helper-service is installed: " << lines[1];
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(lines[0], "ok: socket directory " + runtime.path());
  EXPECT_EQ(lines[1].rfind("PROBLEM: helper-service not found", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("; fix: install helper-service"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].rfind("PROBLEM: the service does not answer: cannot find helper-service", 0), 0u)
      << lines[2];
  EXPECT_EQ(lines[6], "ok: SNMP settings " + dir.path() +
                          "/printer-helper/snmp.conf: none (no such file)");
  EXPECT_EQ(lines[7].rfind("ok: SNMP settings /etc/printer-helper/snmp.conf: ", 0), 0u) << lines[7];
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.rfind("ok: ", 0) == 0 || line.find("; fix: ") != std::string::npos) << line;
  }
}

// Each settings file the service would read, in the order it reads them,
// with what became of it; a refusal with its reason and a fix.
TEST(SelfCheckTest, EachSettingsFileIsNamedWithWhatBecameOfIt) {
  const test::ScratchDir dir;
  snmp_settings::SettingsPaths paths;
  paths.user = dir.File("user.conf");
  paths.administrator = dir.File("admin.conf");
  paths.user_uid = ::geteuid();
  paths.administrator_uid = ::geteuid();
  test::WriteFile(paths.administrator,
                  "[192.0.2.0/24]\nversion = 2c\n[192.0.2.10]\nversion = 1\n");
  ::chmod(paths.administrator.c_str(), 0644);

  const auto report = [&paths](bool* all_well) {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = ::open_memstream(&text, &size);
    *all_well = CheckSnmpSettingsFiles(out, paths);
    std::fclose(out);
    const std::string lines(text, size);
    std::free(text);
    return lines;
  };
  bool all_well = false;
  EXPECT_EQ(report(&all_well), "ok: SNMP settings " + paths.user +
                                   ": none (no such file)\n"
                                   "ok: SNMP settings " + paths.administrator +
                                   ": read, 2 sections\n");
  EXPECT_TRUE(all_well);

  test::WriteFile(paths.user, "[192.0.2.10]\nversion = 3\nuser = monitor\nlevel = authNoPriv\n"
                              "auth = SHA\nauth-passphrase = HushHushHush\n");
  ::chmod(paths.user.c_str(), 0644);
  const std::string refused = report(&all_well);
  EXPECT_EQ(refused, "PROBLEM: SNMP settings refused, every GET answers -9780: " + paths.user +
                         ":6: holds a secret, and the file can be read by group or others (mode "
                         "0644; chmod 600 it); fix: mend the file as printer-helper-snmp.conf(5) "
                         "says, or remove it\n"
                         "ok: SNMP settings " + paths.administrator + ": read, 2 sections\n");
  EXPECT_FALSE(all_well);
}

TEST(SelfCheckTest, ADaemonThatDoesNotAnswerIsStartedTheWayThisSystemStartsIt) {
  const Daemon avahi = {"avahi-daemon", "/usr/sbin/avahi-daemon", "avahi-daemon --daemonize"};
  const struct {
    const char* title;
    DaemonFacts facts;
    const char* fix;
  } cases[] = {
      {"installed, systemd", {true, true, true}, "as root: systemctl start avahi-daemon"},
      {"installed, another init", {true, false, true}, "as root: /etc/init.d/avahi-daemon start"},
      {"installed, no init system",
       {true, false, false},
       "as root: avahi-daemon --daemonize (systemd does not run here)"},
      {"missing, systemd",
       {false, true, false},
       "as root: apt install avahi-daemon, then systemctl start avahi-daemon"},
      {"missing, no systemd",
       {false, false, false},
       "as root: apt install avahi-daemon, then /etc/init.d/avahi-daemon start"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DaemonFix(avahi, c.facts), c.fix) << c.title;
  }
}

}  // namespace
}  // namespace helper
