// SPDX-License-Identifier: MIT
// A client inside a sandbox calls the host's service as the sandbox shows it
// and never starts one; outside, the same options start it.
#include "platform/sandbox.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/unique_fd.h"
#include "platform/socket_path.h"
#include "platform/transport_client.h"
#include "test_support.h"

namespace helper {
namespace {

constexpr const char* kName = "org.example.SandboxTest";

// A socket listening at `path` (accepting nothing: a connect still
// succeeds), or an empty owner.
UniqueFd Listen(const std::string& path) {
  sockaddr_un addr;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!FillSocketAddress(path, &addr) ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 4) != 0) {
    return {};
  }
  return fd;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(SandboxTest, TheMarkerFileTellsASandbox) {
  test::ScratchDir root;
  EXPECT_FALSE(InsideSandbox(root.path()));
  ASSERT_EQ(::mkdir(root.File(".flatpak-info").c_str(), 0700), 0);  // any kind of file
  EXPECT_TRUE(InsideSandbox(root.path()));
  EXPECT_TRUE(InsideSandbox(root.path() + "/"));
  ASSERT_EQ(::rmdir(root.File(".flatpak-info").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", root.File(".flatpak-info").c_str()), 0);
  EXPECT_TRUE(InsideSandbox(root.path()));
}

// A sandbox's root with its runtime directory, a host runtime directory as
// XDG_RUNTIME_DIR, and a "service" that only leaves a trace when started.
class SandboxConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = root_.File("run/user/" + std::to_string(::geteuid()));
    std::filesystem::create_directories(runtime_);
    ASSERT_EQ(::chmod(runtime_.c_str(), 0700), 0);
    host_runtime_ = scratch_.File("host-runtime");
    ASSERT_EQ(::mkdir(host_runtime_.c_str(), 0700), 0);
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", host_runtime_.c_str(), 1), 0);
    trace_ = scratch_.File("started");
    options_.service_program = scratch_.File("fake-service");
    test::WriteFile(options_.service_program, "#!/bin/sh\n: > '" + trace_ + "'\n");
    ASSERT_EQ(::chmod(options_.service_program.c_str(), 0700), 0);
    options_.start_wait = std::chrono::seconds(2);
    options_.root = root_.path();
  }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

  void MakeSandbox() { test::WriteFile(root_.File(".flatpak-info"), "[Application]\n"); }
  std::string SandboxSocket() const { return runtime_ + "/" + SocketFileName(kName); }

  test::ScratchDir root_, scratch_;
  std::string runtime_, host_runtime_, trace_;
  ConnectOptions options_;
};

TEST_F(SandboxConnectTest, NothingIsStartedAndTheLineSaysWhatIsMissing) {
  MakeSandbox();
  // A service of the host's own view that the sandbox does not show.
  const UniqueFd elsewhere = Listen(host_runtime_ + "/" + SocketFileName(kName));
  ASSERT_TRUE(elsewhere);
  enum class Setup { kNoSocket, kNobodyListens, kOpenDirectory };
  const struct {
    const char* title;
    Setup setup;
    const char* reason;
  } cases[] = {
      {"the app was not given the socket", Setup::kNoSocket, "No such file"},
      {"a socket nobody listens on", Setup::kNobodyListens, "Connection refused"},
      {"a runtime directory open to others", Setup::kOpenDirectory, "0700"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ::unlink(SandboxSocket().c_str());
    ASSERT_EQ(::chmod(runtime_.c_str(), c.setup == Setup::kOpenDirectory ? 0755 : 0700), 0);
    if (c.setup == Setup::kNobodyListens) {
      ASSERT_TRUE(Listen(SandboxSocket()));  // closed at once, its file left
    }
    UniqueFd connection;
    std::string error;
    EXPECT_FALSE(ConnectToService(kName, &connection, &error, options_));
    EXPECT_FALSE(connection);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_NE(error.find("systemctl --user enable --now printer-helper.socket"), std::string::npos)
        << error;
    EXPECT_NE(error.find("--filesystem=xdg-run/" + SocketFileName(kName)), std::string::npos)
        << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_FALSE(Exists(trace_));
    EXPECT_FALSE(Exists(runtime_ + "/" + kName + ".lock"));
    EXPECT_FALSE(Exists(host_runtime_ + "/" + kName + ".lock"));
  }
}

TEST_F(SandboxConnectTest, TheHostsServiceAnswersInTheSandboxsRuntimeDirectory) {
  MakeSandbox();
  const UniqueFd host_service = Listen(SandboxSocket());
  ASSERT_TRUE(host_service);
  UniqueFd connection;
  std::string error;
  EXPECT_TRUE(ConnectToService(kName, &connection, &error, options_)) << error;
  EXPECT_TRUE(connection);
  EXPECT_FALSE(Exists(trace_));
}

// The same options outside a sandbox do start the service: the marker alone
// makes the difference.
TEST_F(SandboxConnectTest, OutsideASandboxTheServiceIsStarted) {
  UniqueFd connection;
  std::string error;
  EXPECT_FALSE(ConnectToService(kName, &connection, &error, options_));
  EXPECT_NE(error.find("ended without serving"), std::string::npos) << error;
  EXPECT_TRUE(Exists(trace_));
  EXPECT_TRUE(Exists(host_runtime_ + "/" + kName + ".lock"));
}

}  // namespace
}  // namespace helper
