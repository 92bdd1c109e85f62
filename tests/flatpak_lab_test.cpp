// SPDX-License-Identifier: MIT
// A real Flatpak app (tests/lab/flatpak-app: helper-client in a runtime made
// of this machine's programs) calls the host's service through the socket it
// was given, and gets what its own permissions allow: files in its own view,
// the network only with --share=network, and never a service of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "platform/socket_path.h"
#include "test_support.h"

#ifndef HELPER_LAB_DIR
#error "HELPER_LAB_DIR names tests/lab"
#endif

namespace helper {
namespace {

using test::RunResult;

constexpr const char* kAppId = "org.printhelper.LabApp";

std::string SocketName() { return SocketFileName(HELPER_SERVICE_NAME); }
std::string RuntimeDir() { return "/run/user/" + std::to_string(::geteuid()); }
std::string SocketPath() { return RuntimeDir() + "/" + SocketName(); }

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool ServiceListens() {
  sockaddr_un addr;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return FillSocketAddress(SocketPath(), &addr) &&
         ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// The app, installed once for the whole suite into a home of its own, and
// the host's service it calls. flatpak's xdg-run/ shows the caller's
// $XDG_RUNTIME_DIR/NAME at /run/user/UID/NAME, so the host side must use that
// very directory: this process gets a private /run/user (a mount namespace
// of its own), so the lab's other tests and their services are not touched
// and nothing of the app's runs outlives the suite.
class FlatpakLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::InLab()) return;
    setup_error_ = new std::string;
    if (::access("/usr/bin/flatpak", X_OK) != 0) {
      // As a lab that cannot be made: a skip, but a failure in CI.
      const char* ci = std::getenv("CI");
      if (ci == nullptr || std::string(ci) != "true") missing_flatpak_ = true;
      *setup_error_ = "flatpak missing (Debian package flatpak)";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("helper-flatpak", "/run/user", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
        ::mkdir(RuntimeDir().c_str(), 0700) != 0) {
      *setup_error_ = std::string("no private /run/user: ") + std::strerror(errno);
      return;
    }
    ::setenv("XDG_RUNTIME_DIR", RuntimeDir().c_str(), 1);
    dir_ = new test::ScratchDir;
    home_ = dir_->File("home");
    const RunResult made =
        test::Run(HELPER_LAB_DIR "/flatpak-app",
                  {"make", dir_->path(), test::ClientPath(), test::ServicePath()}, {}, 120);
    if (made.status != 0) *setup_error_ = "flatpak-app make failed: " + made.err;
  }

  static void TearDownTestSuite() {
    StopHostService();
    delete dir_;
    dir_ = nullptr;
    delete setup_error_;
    setup_error_ = nullptr;
  }

  void SetUp() override {
    HELPER_REQUIRE_LAB();
    if (missing_flatpak_) GTEST_SKIP() << *setup_error_;
    ASSERT_TRUE(setup_error_ && setup_error_->empty()) << (setup_error_ ? *setup_error_ : "");
    data_ = home_ + "/.var/app/" + kAppId + "/data";
    hidden_ = home_ + "/host-only";
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(hidden_);
  }

  // The host's service, started as the host's own client starts it.
  static void StartHostService() {
    if (ServiceListens()) return;
    const RunResult run = test::Run(test::ClientPath(), {"IsFilePathWritable_XPC", "/"},
                                    {"HOME=" + home_});
    ASSERT_TRUE(ServiceListens()) << run.err;
  }

  static void StopHostService() {
    if (dir_ == nullptr) return;
    const std::string lock = RuntimeDir() + "/" + HELPER_SERVICE_NAME + ".lock";
    const pid_t pid = static_cast<pid_t>(std::atol(test::ReadFile(lock).c_str()));
    if (pid > 0 && ::kill(pid, SIGTERM) == 0) {
      test::WaitFor([pid] { return ::kill(pid, 0) != 0; });
    }
    ::unlink(SocketPath().c_str());
  }

  // One `flatpak run` of the app: helper-client `words`.
  static RunResult RunApp(const std::vector<std::string>& options,
                          const std::vector<std::string>& words) {
    std::vector<std::string> args = {"run", dir_->path()};
    args.insert(args.end(), options.begin(), options.end());
#ifdef HELPER_ASAN
    // The leak checker stops the world with ptrace, which the sandbox's
    // seccomp filter refuses; the client's leaks are checked outside.
    args.push_back("--env=ASAN_OPTIONS=detect_leaks=0");
#endif
    args.push_back("--");
    args.insert(args.end(), words.begin(), words.end());
    return test::Run(HELPER_LAB_DIR "/flatpak-app", args, {}, 60);
  }

  static std::string SocketOption() { return "--filesystem=xdg-run/" + SocketName(); }

  static inline std::string* setup_error_ = nullptr;
  static inline bool missing_flatpak_ = false;
  static inline test::ScratchDir* dir_ = nullptr;
  static inline std::string home_;
  std::string data_;    // the app's own data directory: in its view, writable
  std::string hidden_;  // a host directory the app's view does not hold
};

struct Expected {
  const char* title;
  std::vector<std::string> words;
  std::string with_network;  // what helper-client prints with --share=network
  std::string without;       // ... and without
};

// The seven calls, each as the app's permissions must answer it. Paths are
// the host's; the app's own data directory is shown to it at the same path.
TEST_F(FlatpakLabTest, EachCallAnswersAsTheAppsPermissionsAllow) {
  StartHostService();
  const char* lab_addr = std::getenv("HELPER_LAB_ADDR");
  ASSERT_NE(lab_addr, nullptr);
  test::WriteFile(data_ + "/own.cancel", "");
  test::WriteFile(hidden_ + "/hidden.cancel", "");
  const std::vector<Expected> calls = {
      {"path test in the app's own view", {"IsFilePathWritable_XPC", data_ + "/probe"},
       "IsFilePathWritable_XPC=TRUE\n", "IsFilePathWritable_XPC=TRUE\n"},
      {"path test of a host directory the app does not see",
       {"IsFilePathWritable_XPC", hidden_ + "/probe"},
       "IsFilePathWritable_XPC=FALSE\n", "IsFilePathWritable_XPC=FALSE\n"},
      {"URL write into the app's own view",
       {"WriteDictionaryToPlistFile_XPC", "file://" + data_ + "/own.plist", "<plist/>"},
       "WriteDictionaryToPlistFile_XPC=TRUE\n", "WriteDictionaryToPlistFile_XPC=TRUE\n"},
      {"URL write to a host directory the app does not see",
       {"WriteDictionaryToPlistFile_XPC", "file://" + hidden_ + "/escape.plist", "<plist/>"},
       "WriteDictionaryToPlistFile_XPC=FALSE\n", "WriteDictionaryToPlistFile_XPC=FALSE\n"},
      {"cancel file in the app's own view", {"CancelFileWrite_XPC", data_ + "/own.cancel"},
       "CancelFileWrite_XPC=TRUE\n", "CancelFileWrite_XPC=TRUE\n"},
      {"cancel file in a host directory the app does not see",
       {"CancelFileWrite_XPC", hidden_ + "/hidden.cancel"},
       "CancelFileWrite_XPC=FALSE\n", "CancelFileWrite_XPC=FALSE\n"},
      {"ICMP probe of the lab's loopback", {"SendEchoAndRecvReply_XPC", "127.0.0.1", "2000"},
       "SendEchoAndRecvReply_XPC=TRUE\n", "SendEchoAndRecvReply_XPC=FALSE\n"},
      {"SNMP GET against the lab's snmpd",
       {"--text", "PdeSnmpGet_XPC", "4", "0", data_ + "/get.cancel", "1000", "0", "0", "a", "b",
        "c", "public", "e", "f", "127.0.0.1", "1.3.6.1.4.1.99999.1.2.0"},
       "PdeSnmpGet_XPC=TRUE:uResult.string=Lab printer\n",
       "PdeSnmpGet_XPC=FALSE:rtn_ExitValue=-9780\n"},
      {"Wake-on-LAN to the lab's peer",
       {"SendMagicPacket_XPC", "192.0.2.2", "00:11:22:aa:bb:cc", "NULL"},
       "SendMagicPacket_XPC=0\n", "SendMagicPacket_XPC=-1\n"},
      {"DNS-SD lookup of a lab printer", {"PdeGetIpAddress_XPC", "LabPrinter._ipp._tcp.local"},
       "pdeGetIpAddress_XPC=TRUE:uResult.string=" + std::string(lab_addr) + "\n",
       "pdeGetIpAddress_XPC=FALSE\n"},
  };
  for (const bool network : {true, false}) {
    std::vector<std::string> options = {SocketOption()};
    if (network) options.push_back("--share=network");
    std::filesystem::remove(data_ + "/own.plist");
    for (const Expected& call : calls) {
      SCOPED_TRACE(std::string(call.title) + (network ? ", with network" : ", without network"));
      const RunResult run = RunApp(options, call.words);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, network ? call.with_network : call.without) << run.err;
    }
    SCOPED_TRACE(network ? "with network" : "without network");
    // What the host sees of the writes: the app's own file, nothing in the
    // directory it was not shown, and only its own cancel file grown.
    EXPECT_EQ(test::ReadFile(data_ + "/own.plist"), "<plist/>");
    EXPECT_FALSE(Exists(hidden_ + "/probe"));
    EXPECT_FALSE(Exists(hidden_ + "/escape.plist"));
    EXPECT_EQ(test::ReadFile(hidden_ + "/hidden.cancel"), "");
  }
  EXPECT_EQ(test::ReadFile(data_ + "/own.cancel"), std::string(2, '\x01'));
}

// Without the host's service, or without the socket, the app says what is
// missing and starts none of its own, although one lies beside its client.
TEST_F(FlatpakLabTest, WithoutTheHostsServiceNothingStartsInTheSandbox) {
  const struct {
    const char* title;
    bool host_service;
    bool socket;
  } cases[] = {
      {"the host's service is not running", false, true},
      {"the app was not given the socket", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    if (c.host_service) {
      StartHostService();
    } else {
      StopHostService();
    }
    std::vector<std::string> options = {"--share=network"};
    if (c.socket) options.push_back(SocketOption());
    const RunResult run = RunApp(options, {"IsFilePathWritable_XPC", data_ + "/probe"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("systemctl --user enable --now printer-helper.socket"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(SocketOption()), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_EQ(ServiceListens(), c.host_service);
  }
}

}  // namespace
}  // namespace helper
