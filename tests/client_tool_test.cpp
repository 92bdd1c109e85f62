// SPDX-License-Identifier: MIT
// helper-client against a real helper-service that it starts on demand.
#include "client/client_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "base/unique_fd.h"
#include "common/protocol.h"
#include "platform/socket_path.h"
#include "test_support.h"

namespace helper {
namespace {

using test::ClientPath;
using test::RunResult;
using test::ScratchDir;

TEST(StringEncodeTest, WritesUpperCaseHexPairs) {
  char out[16];
  EXPECT_EQ(TVCStringEncode("abc", out, 3), 6);
  EXPECT_STREQ(out, "616263");
  EXPECT_EQ(TVCStringEncode("\x00\xFF\x0A", out, 3), 6);
  EXPECT_STREQ(out, "00FF0A");
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(TVCStringEncode("abc", out, 0), 0);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(TVCStringEncode("abc", out, -4), 0);
  EXPECT_EQ(TVCStringEncode(nullptr, out, 3), 0);
  EXPECT_EQ(TVCStringEncode("abc", nullptr, 3), 0);
}

TEST(EscapeForTerminalTest, ControlsAreEscapedAndTheLineStaysOne) {
  using namespace std::string_literals;
  const struct {
    const char* title;
    std::string text;
    std::string shown;
  } cases[] = {
      {"a title, a colour and a second line",
       "\x1B]0;owned\x07\x1B[31mPrinter\nsecond line",
       "\\x1B]0;owned\\x07\\x1B[31mPrinter\\x0Asecond line"},
      {"carriage return, NUL and DEL", "a\rb\0c\x7F"s, "a\\x0Db\\x00c\\x7F"},
      {"tab is kept", "Name\tRoom 2", "Name\tRoom 2"},
      {"C1 controls, CSI and NEL, as their UTF-8 bytes", "x\xC2\x9B" "31my\xC2\x85z",
       "x\\xC2\\x9B" "31my\\xC2\\x85z"},
      {"text in UTF-8 is untouched", "B\xC3\xBCro \xE2\x80\x94 \xE5\x8D\xB0 \xF0\x9F\x96\xA8 \xC2\xA0",
       "B\xC3\xBCro \xE2\x80\x94 \xE5\x8D\xB0 \xF0\x9F\x96\xA8 \xC2\xA0"},
      {"bytes that are no UTF-8", "a\x9B" "b\xC3", "a\\x9B" "b\\xC3"},
      {"a backslash cannot pass for an escape", "C:\\x1B", "C:\\\\x1B"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string shown = EscapeForTerminal(c.text);
    EXPECT_EQ(shown, c.shown);
    for (const char ch : shown) {
      const auto byte = static_cast<unsigned char>(ch);
      EXPECT_TRUE(byte == '\t' || (byte >= 0x20 && byte != 0x7F)) << "byte " << int{byte};
    }
  }
}

std::string Hex(const std::string& text) {
  std::string out(2 * text.size() + 1, '\0');
  TVCStringEncode(text.data(), out.data(), static_cast<int32_t>(text.size()));
  out.pop_back();
  return out;
}

// Each test gets its own runtime directory, hence its own service, which is
// stopped at the end.
class ClientToolTest : public ::testing::Test {
 protected:
  void SetUp() override { ::chmod(runtime_.path().c_str(), 0700); }
  void TearDown() override {
    for (pid_t pid : ServicePids()) ::kill(pid, SIGKILL);
  }

  RunResult Client(const std::vector<std::string>& args, const std::string& program = ClientPath()) {
    return test::Run(program, args, {"XDG_RUNTIME_DIR=" + runtime_.path()});
  }

  // Services whose environment names our runtime directory.
  std::set<pid_t> ServicePids() { return test::ServicesOf(runtime_.path()); }

  // A service started by hand is usable once its socket is there.
  void WaitForSocket() const {
    for (int i = 0; i < 1000 && ::access(SocketPath().c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string SocketPath() const {
    return runtime_.path() + "/" + std::string(kServiceName) + ".sock";
  }

  ScratchDir runtime_;
  ScratchDir work_;
};

TEST_F(ClientToolTest, StartsTheServiceOnceAndPrintsEachReplyAsOneLine) {
  const std::string file = work_.File("probe");
  RunResult r = Client({"IsFilePathWritable_XPC", file});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "IsFilePathWritable_XPC=TRUE\n");
  EXPECT_EQ(r.err, "");
  const std::set<pid_t> first = ServicePids();
  ASSERT_EQ(first.size(), 1u);
  // Started from our directory, it holds on to none.
  ASSERT_NE(std::filesystem::current_path(), "/");
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*first.begin()) + "/cwd"), "/");

  r = Client({"WriteDictionaryToPlistFile_XPC", "file://" + work_.File("p.plist"), "<dict/>"});
  EXPECT_EQ(r.out, "WriteDictionaryToPlistFile_XPC=TRUE\n");
  EXPECT_EQ(test::ReadFile(work_.File("p.plist")), "<dict/>");
  r = Client({"CancelFileWrite_XPC", work_.File("never-made")});
  EXPECT_EQ(r.out, "CancelFileWrite_XPC=FALSE\n");
  EXPECT_EQ(ServicePids(), first) << "later calls reuse the running service";
}

TEST_F(ClientToolTest, PrintsTheSnmpReplyAsHexAndHonoursThePrintSwitch) {
  // A cancel file in a directory that does not exist: the GET answers FALSE.
  RunResult r = Client({"PdeSnmpGet_XPC", "2", "NULL", work_.File("no/such"), "100", "3", "0"});
  EXPECT_EQ(r.out, Hex("PdeSnmpGet_XPC=FALSE") + "\n");
  EXPECT_EQ(r.out.size(), 41u);

  r = Client({"SendMagicPacket_XPC", "127.0.0.1", "00:11:22:33:44:55", "NULL", "OFF"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  r = Client({"SendMagicPacket_XPC", "127.0.0.1", "00:11:22:33:44:55", "NULL", "off"});
  EXPECT_EQ(r.out.rfind("SendMagicPacket_XPC=", 0), 0u) << r.out;
  r = Client({"PdeGetIpAddress_XPC", "x._ipp._tcp"});
  EXPECT_EQ(r.out, "pdeGetIpAddress_XPC=FALSE\n");
}

TEST_F(ClientToolTest, UsageErrorsMakeNoCall) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usage_on_stderr;
  };
  const Case cases[] = {
      {{}, 2, true},
      {{"IsFilePathWritable_XPC"}, 2, true},
      {{"SendMagicPacket_XPC", "127.0.0.1", "00:11:22:33:44:55"}, 2, true},
      {{"PdeSnmpGet_XPC", "2", "NULL", "/tmp/c", "100", "3"}, 2, true},
      {{"pdeGetIpAddress_XPC", "x"}, 0, false},  // not an operation: nothing printed
      // A mistyped option is no operation name.
      {{"--self-chek"}, 2, true},
      {{"--text", "--verbose", "IsFilePathWritable_XPC", "/tmp/x"}, 2, true},
      {{"-v"}, 2, true},
      {{"--", "IsFilePathWritable_XPC", "/tmp/x"}, 2, true},
  };
  for (const Case& c : cases) {
    const RunResult r = Client(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find("usage:") != std::string::npos, c.usage_on_stderr) << r.err;
  }
  EXPECT_TRUE(ServicePids().empty());
  const test::RunResult help = Client({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(Client({"-h"}).out, help.out);
  for (const char* option : {" -h ", "--help", "--version", "--self-check", "--text"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(Client({"--version"}).out.rfind("helper-client ", 0), 0u);
}

TEST_F(ClientToolTest, NoServiceToStartEndsWithOneLineOnStderr) {
  // A client alone in a directory finds no service beside it, unless one is
  // installed where every client looks last.
  if (::access(HELPER_INSTALLED_SERVICE_PATH, X_OK) == 0) {
    GTEST_SKIP() << "a helper-service is installed at " << HELPER_INSTALLED_SERVICE_PATH;
  }
  const std::string lonely = work_.File("helper-client");
  std::filesystem::copy_file(ClientPath(), lonely);
  ::chmod(lonely.c_str(), 0755);
  const RunResult r = Client({"IsFilePathWritable_XPC", "/tmp/x"}, lonely);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// The start lock, held as by a process that is no client starting a service,
// while nobody listens: the client gives up, as it does when a service it
// started never listens, and says why.
TEST_F(ClientToolTest, AStartLockThatStaysHeldEndsTheWaitWithOneLine) {
  const std::string lock_path = runtime_.path() + "/" + std::string(kServiceName) + ".lock";
  const UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  // The guard only catches a hang; the client gives up long before it.
  const RunResult r =
      test::Run(ClientPath(), {"IsFilePathWritable_XPC", work_.File("x")},
                {"XDG_RUNTIME_DIR=" + runtime_.path()}, 40);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(lock_path), std::string::npos) << r.err;
  EXPECT_TRUE(ServicePids().empty());

  // A service started by hand meanwhile gives up too, rather than linger.
  const RunResult service =
      test::Run(test::ServicePath(), {}, {"XDG_RUNTIME_DIR=" + runtime_.path()}, 40);
  EXPECT_EQ(service.status, 1);
  EXPECT_EQ(std::count(service.err.begin(), service.err.end(), '\n'), 1) << service.err;
  EXPECT_NE(service.err.find(lock_path), std::string::npos) << service.err;
}

TEST_F(ClientToolTest, RacingClientsShareOneServiceAndAStaleSocketIsReplaced) {
  // A socket file that nobody listens on, as a killed service leaves it.
  {
    sockaddr_un addr;
    ASSERT_TRUE(FillSocketAddress(SocketPath(), &addr));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  std::vector<std::thread> clients;
  std::vector<RunResult> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    clients.emplace_back([&, i] { results[i] = Client({"IsFilePathWritable_XPC", work_.File("r")}); });
  }
  for (std::thread& t : clients) t.join();
  for (const RunResult& r : results) EXPECT_EQ(r.out, "IsFilePathWritable_XPC=TRUE\n") << r.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // losers exit
  EXPECT_EQ(ServicePids().size(), 1u);
}

TEST_F(ClientToolTest, AKilledServiceEndsTheWaitAndTheNextClientStartsAFreshOne) {
  ASSERT_EQ(Client({"IsFilePathWritable_XPC", work_.File("x")}).status, 0);
  const std::set<pid_t> before = ServicePids();
  ASSERT_EQ(before.size(), 1u);
  // A GET towards a silent address waits its full 5 s; kill the service meanwhile.
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(*before.begin(), SIGKILL);
  });
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = Client({"PdeSnmpGet_XPC", "2", "NULL", work_.File("c"), "5000", "3", "0",
                              "a", "b", "c", "public", "e", "f", "127.0.0.9", "1.3.6.1.2.1.1.1.0"});
  killer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("lost"), std::string::npos) << r.err;

  EXPECT_EQ(Client({"IsFilePathWritable_XPC", work_.File("y")}).out, "IsFilePathWritable_XPC=TRUE\n");
  const std::set<pid_t> after = ServicePids();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(*after.begin(), *before.begin());
}

// Starts a program in the background with our runtime directory; returns its pid.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& runtime) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Waits (boundedly) for a child to exit; true when it did.
bool Exited(pid_t pid, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

TEST_F(ClientToolTest, AnIdleServiceEndsAndTakesItsSocketAlong) {
  const pid_t service = Spawn({test::ServicePath(), "--idle-exit", "1"}, runtime_.path());
  WaitForSocket();
  EXPECT_EQ(Client({"IsFilePathWritable_XPC", work_.File("x")}).out, "IsFilePathWritable_XPC=TRUE\n");
  EXPECT_EQ(ServicePids(), std::set<pid_t>{service}) << "the client used the running service";
  EXPECT_TRUE(Exited(service, std::chrono::seconds(30)));
  EXPECT_NE(::access(SocketPath().c_str(), F_OK), 0);
}

TEST_F(ClientToolTest, ServesASocketHandedOverBySystemd) {
  if (::access("/usr/bin/systemd-socket-activate", X_OK) != 0) GTEST_SKIP() << "no systemd-socket-activate";
  const pid_t activator = Spawn({"/usr/bin/systemd-socket-activate", "-l", SocketPath(), "-E",
                                 "XDG_RUNTIME_DIR=" + runtime_.path(), test::ServicePath(),
                                 "--idle-exit", "1"},
                                runtime_.path());
  WaitForSocket();
  EXPECT_EQ(Client({"IsFilePathWritable_XPC", work_.File("x")}).out, "IsFilePathWritable_XPC=TRUE\n");
  EXPECT_EQ(Client({"CancelFileWrite_XPC", work_.File("x")}).out, "CancelFileWrite_XPC=FALSE\n");
  // The activator became the service: one process, the one systemd would own.
  EXPECT_EQ(ServicePids(), std::set<pid_t>{activator});
  EXPECT_TRUE(Exited(activator, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace helper
