// SPDX-License-Identifier: MIT
// helper-client --self-check where nothing can be started: every check has
// its line, the problems name their fix, and the status says so.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

  const test::RunResult run = test::Run(dir.File("helper-client"), {"--self-check"},
                                              {"XDG_RUNTIME_DIR=" + runtime.path()});
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 6u) << run.out;
  if (lines[1].rfind("ok: ", 0) == 0) GTEST_SKIP() << "a helper-service is installed: " << lines[1];
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(lines[0], "ok: socket directory " + runtime.path());
  EXPECT_EQ(lines[1].rfind("PROBLEM: helper-service not found", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("; fix: install helper-service"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].rfind("PROBLEM: the service does not answer: cannot find helper-service", 0), 0u)
      << lines[2];
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.rfind("ok: ", 0) == 0 || line.find("; fix: ") != std::string::npos) << line;
  }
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
