// SPDX-License-Identifier: MIT
// helper-client --self-check inside the lab, where the service, the ICMP
// probe, the system bus and avahi-daemon all work, and no settings file is
// refused: eight lines, all fine. And inside a Flatpak-like sandbox, where
// it starts nothing and says what the host and the application need.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/protocol.h"
#include "test_support.h"

namespace helper {
namespace {

TEST(SelfCheckLabTest, AllIsWellWhereEverythingRuns) {
  HELPER_REQUIRE_LAB();
  const test::ScratchDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  const test::RunResult run =
      test::Run(test::ClientPath(), {"--self-check"},
                {"XDG_RUNTIME_DIR=" + runtime.path(), "XDG_CONFIG_HOME=" + runtime.path()});
  const std::string pid = test::ReadFile(runtime.File(std::string(kServiceName) + ".lock"));
  if (!pid.empty()) ::kill(std::atoi(pid.c_str()), SIGKILL);

  EXPECT_EQ(run.status, 0) << run.out << run.err;
  std::istringstream lines(run.out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_EQ(line.rfind("ok: ", 0), 0u) << line;
  }
  EXPECT_EQ(count, 8) << run.out;
  EXPECT_NE(run.out.find("ok: ICMP probe of 127.0.0.1 answered"), std::string::npos) << run.out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The client in a bubblewrap sandbox with a /.flatpak-info of its own,
// without the network, and with the host's `runtime` as its /run/user/UID,
// where --filesystem=xdg-run/... would show the host's socket.
std::string SandboxRuntime() { return "/run/user/" + std::to_string(::geteuid()); }

test::RunResult SelfCheckInSandbox(const std::string& runtime, const std::string& scratch) {
  const std::string info = scratch + "/flatpak-info";
  test::WriteFile(info, "[Application]\nname=org.example.Printing\n");
  const std::string client = std::filesystem::canonical(test::ClientPath());
  std::vector<std::string> args = {
      "--die-with-parent", "--unshare-net", "--tmpfs", "/", "--ro-bind", "/usr",
      "/usr", "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64",
      "--symlink", "usr/bin", "/bin", "--ro-bind", "/etc", "/etc", "--dev", "/dev",
      "--proc", "/proc", "--ro-bind", info, "/.flatpak-info", "--ro-bind", client,
      client, "--bind", runtime, SandboxRuntime(), "--setenv", "XDG_RUNTIME_DIR",
      SandboxRuntime()};
  const std::vector<std::string> sanitizer = test::SanitizerBindsForSandbox();
  args.insert(args.end(), sanitizer.begin(), sanitizer.end());
  args.insert(args.end(), {client, "--self-check"});
  return test::Run("/usr/bin/bwrap", args);
}

TEST(SelfCheckLabTest, InsideASandboxNothingIsStartedAndTheMissingPiecesAreNamed) {
  HELPER_REQUIRE_LAB();
  if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "no bubblewrap";
  const test::ScratchDir scratch;
  const test::ScratchDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  const std::string name = std::string(kServiceName) + ".sock";

  const test::RunResult alone = SelfCheckInSandbox(runtime.path(), scratch.path());
  EXPECT_EQ(alone.status, 1) << alone.out << alone.err;
  const std::vector<std::string> lines = Lines(alone.out);
  ASSERT_EQ(lines.size(), 2u) << alone.out << alone.err;
  EXPECT_EQ(lines[1], "PROBLEM: the host's service cannot be reached: no socket " +
                          SandboxRuntime() + "/" + name +
                          " in this sandbox; fix: on the host: systemctl --user enable --now "
                          "printer-helper.socket; and give the application the socket: "
                          "--filesystem=xdg-run/" + name +
                          " (e.g. flatpak override --user --filesystem=xdg-run/" + name +
                          " APP-ID)");
  EXPECT_TRUE(test::ServicesOf(runtime.path()).empty()) << "a service started from the sandbox";

  // The host's service, running: the sandbox reaches it through the socket.
  const pid_t service = ::fork();
  if (service == 0) {
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    const std::string program = test::ServicePath();
    ::execl(program.c_str(), program.c_str(), "--idle-exit", "60", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(service, 0);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{service};
  EXPECT_TRUE(test::WaitFor([&] { return ::access(runtime.File(name).c_str(), F_OK) == 0; }));
  const test::RunResult reached = SelfCheckInSandbox(runtime.path(), scratch.path());
  const std::vector<std::string> reached_lines = Lines(reached.out);
  ASSERT_GE(reached_lines.size(), 4u) << reached.out << reached.err;
  EXPECT_EQ(reached_lines[1], "ok: the host's service answers");
  EXPECT_NE(reached.out.find("the SNMP GET, the ICMP probe, Wake-on-LAN and the DNS-SD lookup"),
            std::string::npos)
      << reached.out;
}

}  // namespace
}  // namespace helper
