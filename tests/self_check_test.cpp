// SPDX-License-Identifier: MIT
// helper-client --self-check: every check has its line, the problems name
// their fix, and what it says of the settings files and SNMP failures is
// the running service's own view, not the shell's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "XPCService/service_delegate.h"
#include "XPCService/service_exported.h"
#include "XPCService/snmp_failures.h"
#include "base/unique_fd.h"
#include "client/self_check.h"
#include "common/protocol.h"
#include "common/status_request.h"
#include "platform/sandbox.h"
#include "platform/socket_path.h"
#include "test_support.h"

namespace helper {
namespace {

constexpr char kPassphrase[] = "Quokka-Marmalade-5531";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(text)) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// What `print` writes to a stream.
template <typename Print>
std::string Printed(Print print) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = ::open_memstream(&text, &size);
  print(out);
  std::fclose(out);
  const std::string lines(text, size);
  std::free(text);
  return lines;
}

// A v3 section whose passphrases are secrets: a file of mode 0644 is refused.
void WriteV3Settings(const std::string& config_home, mode_t mode) {
  std::filesystem::create_directories(config_home + "/printer-helper");
  const std::string path = config_home + "/printer-helper/snmp.conf";
  test::WriteFile(path, std::string("[192.0.2.10]\nversion = 3\nuser = monitor\nlevel = authPriv\n"
                                    "auth = SHA\nauth-passphrase = ") +
                            kPassphrase + "\npriv = AES\npriv-passphrase = " + kPassphrase +
                            "-priv\n");
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Sets an environment variable for one scope, as the in-process service
// reads its settings paths from its own environment.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The status as the service answers it to a caller of `view`.
std::optional<std::string> StatusReplyFor(std::shared_ptr<const CallerView> view) {
  const TransportServer::CallHandler handler =
      CallHandlerFor(std::make_shared<MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61>(
          std::move(view)));
  return handler(std::string(kStatusSelector), std::nullopt);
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
  ASSERT_EQ(lines.size(), 6u) << run.out;
  if (lines[1].rfind("ok: ", 0) == 0) GTEST_SKIP() << "a helper-service is installed: " << lines[1];
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(lines[0], "ok: socket directory " + runtime.path());
  EXPECT_EQ(lines[1].rfind("PROBLEM: helper-service not found", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("; fix: install helper-service"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].rfind("PROBLEM: the service does not answer: cannot find helper-service", 0), 0u)
      << lines[2];
  // Without a service there is nobody whose settings files could be named.
  EXPECT_TRUE(LinesWith(run.out, "SNMP settings").empty()) << run.out;
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.rfind("ok: ", 0) == 0 || line.find("; fix: ") != std::string::npos) << line;
  }
}

// The service was started with one XDG_CONFIG_HOME, the shell that checks
// has another: the check names the file the service reads, as that service
// judges it at the time of the check.
TEST(SelfCheckTest, TheSettingsFilesShownAreTheRunningServicesNotTheShells) {
  const test::ScratchDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  const test::ScratchDir service_config;
  const test::ScratchDir shell_config;
  WriteV3Settings(service_config.path(), 0644);
  WriteV3Settings(shell_config.path(), 0600);
  const std::string service_file = service_config.path() + "/printer-helper/snmp.conf";

  const pid_t service = ::fork();
  if (service == 0) {
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", service_config.path().c_str(), 1);
    const std::string program = test::ServicePath();
    ::execl(program.c_str(), program.c_str(), "--idle-exit", "60", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(service, 0);
  const std::string socket = runtime.File(std::string(kServiceName) + ".sock");
  EXPECT_TRUE(test::WaitFor([&] { return ::access(socket.c_str(), F_OK) == 0; }));

  const auto check = [&] {
    return test::Run(test::ClientPath(), {"--self-check"},
                     {"XDG_RUNTIME_DIR=" + runtime.path(),
                      "XDG_CONFIG_HOME=" + shell_config.path()});
  };
  const test::RunResult refused = check();
  EXPECT_EQ(refused.status, 1) << refused.out;
  const std::vector<std::string> lines = LinesWith(refused.out, "SNMP settings");
  ASSERT_EQ(lines.size(), 2u) << refused.out;
  EXPECT_EQ(lines[0].rfind("PROBLEM: SNMP settings refused, every GET answers -9780: " +
                               service_file + ":",
                           0),
            0u)
      << lines[0];
  EXPECT_NE(lines[0].find("; fix: "), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind("ok: SNMP settings /etc/printer-helper/snmp.conf: ", 0), 0u) << lines[1];
  EXPECT_EQ(refused.out.find(shell_config.path()), std::string::npos) << refused.out;
  EXPECT_EQ(refused.out.find(kPassphrase), std::string::npos) << refused.out;

  // Mended, the same running service says so at the next check.
  ASSERT_EQ(::chmod(service_file.c_str(), 0600), 0);
  const test::RunResult mended = check();
  EXPECT_EQ(LinesWith(mended.out, "SNMP settings")[0],
            "ok: SNMP settings " + service_file + ": read, 1 section")
      << mended.out;
  EXPECT_EQ(mended.out.find(kPassphrase), std::string::npos) << mended.out;

  ::kill(service, SIGKILL);
  ::waitpid(service, nullptr, 0);
}

TEST(SelfCheckTest, TheServicesKeptFailuresAreShownAndNoSecretEver) {
  const test::ScratchDir config;
  WriteV3Settings(config.path(), 0600);
  const ScopedEnv config_home("XDG_CONFIG_HOME", config.path());
  ReportSnmpFailure("127.0.0.9:161", "monitor", "no answer within 250 ms");
  ReportSnmpFailure("127.0.0.10:161", "", "a reason\twith a tab\nand a line break");

  const std::optional<std::string> reply = StatusReplyFor(nullptr);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->find(kPassphrase), std::string::npos) << *reply;
  const std::optional<ServiceStatus> status = ParseServiceStatus(*reply);
  ASSERT_TRUE(status) << *reply;
  EXPECT_TRUE(status->sees_host_files && status->shares_network);
  ASSERT_GE(status->files.size(), 1u);
  EXPECT_EQ(status->files[0].path, config.path() + "/printer-helper/snmp.conf");
  EXPECT_EQ(status->files[0].state, StatusFile::State::kUsed);
  EXPECT_EQ(status->files[0].detail, "1");
  ASSERT_GE(status->failures.size(), 2u);
  const StatusFailure& last = status->failures.back();
  EXPECT_TRUE(std::regex_match(last.time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << last.time;

  bool all_well = false;
  const std::string shown = Printed([&](std::FILE* out) {
    all_well = ReportServiceStatus(out, *status, false);
  });
  // A failure is history: it is shown, but all is well.
  EXPECT_TRUE(all_well) << shown;
  const std::vector<std::string> lines = Lines(shown);
  ASSERT_GE(lines.size(), 3u) << shown;
  const std::string time = status->failures[status->failures.size() - 2].time;
  EXPECT_EQ(lines[lines.size() - 2],
            "failed: " + time + ", SNMP GET from 127.0.0.9:161 as user \"monitor\": "
            "no answer within 250 ms");
  EXPECT_EQ(lines.back(), "failed: " + last.time +
                              ", SNMP GET from 127.0.0.10:161: a reason\\x09with a tab\\x0Aand "
                              "a line break");

  // A printer's text is the caller's: what is kept of it is bounded.
  ReportSnmpFailure(std::string(100000, 'x'), "", "bad address");
  EXPECT_EQ(RecentSnmpFailures().back().printer, std::string(kSnmpFailureTextMax, 'x'));

  // Refused, the file fails the check; its passphrases stay unsaid.
  ASSERT_EQ(::chmod((config.path() + "/printer-helper/snmp.conf").c_str(), 0644), 0);
  const std::optional<std::string> refused_reply = StatusReplyFor(nullptr);
  ASSERT_TRUE(refused_reply);
  EXPECT_EQ(refused_reply->find(kPassphrase), std::string::npos) << *refused_reply;
  const std::optional<ServiceStatus> refused = ParseServiceStatus(*refused_reply);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->files[0].state, StatusFile::State::kRefused);
  const std::string refused_shown = Printed([&](std::FILE* out) {
    all_well = ReportServiceStatus(out, *refused, false);
  });
  EXPECT_FALSE(all_well) << refused_shown;
  EXPECT_EQ(refused_shown.rfind("PROBLEM: SNMP settings refused, every GET answers -9780: " +
                                    config.path() + "/printer-helper/snmp.conf:",
                                0),
            0u)
      << refused_shown;

  // A passphrase written under the wrong key (snmpget's -x for -X) is
  // refused without being quoted back.
  test::WriteFile(config.path() + "/printer-helper/snmp.conf",
                  std::string("[192.0.2.10]\nversion = 3\nuser = monitor\nlevel = authPriv\n"
                              "auth = SHA\nauth-passphrase = long enough\npriv = ") +
                      kPassphrase + "\n");
  ASSERT_EQ(::chmod((config.path() + "/printer-helper/snmp.conf").c_str(), 0600), 0);
  const std::optional<std::string> misplaced = StatusReplyFor(nullptr);
  ASSERT_TRUE(misplaced);
  EXPECT_NE(misplaced->find("\trefused\t"), std::string::npos) << *misplaced;
  EXPECT_EQ(misplaced->find(kPassphrase), std::string::npos) << *misplaced;
}

// A sandboxed caller hears what the service may do for it, and nothing of
// the host: no settings path, no failure of the host's printers.
TEST(SelfCheckTest, ASandboxedCallerGetsItsOwnViewOnly) {
  ReportSnmpFailure("127.0.0.11:161", "monitor", "kept for the host");
  const struct {
    const char* title;
    bool own_root;
    bool shares_network;
    const char* reply;
  } cases[] = {
      {"own files, no network", true, false, "status 1\ncaller\town-files\tno-network\n"},
      {"own files, the network", true, true, "status 1\ncaller\town-files\tnetwork\n"},
      {"host files, no network", false, false, "status 1\ncaller\thost-files\tno-network\n"},
  };
  for (const auto& c : cases) {
    UniqueFd root(c.own_root ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
    const auto view = std::make_shared<const CallerView>(std::move(root), c.shares_network);
    EXPECT_EQ(StatusReplyFor(view), c.reply) << c.title;
  }
}

TEST(SelfCheckTest, OnlyAWholeStatusReplyIsRead) {
  ServiceStatus status;
  status.files.push_back({StatusFile::Role::kUser, StatusFile::State::kAbsent,
                          "/home/a b/.config/printer-helper/snmp.conf", "no such file"});
  status.files.push_back({StatusFile::Role::kAdministrator, StatusFile::State::kUsed,
                          "/etc/printer-helper/snmp.conf", "2"});
  status.failures.push_back({"2027-01-04T19:55:00Z", "192.0.2.10:161", "", "timed out"});
  const std::string text = FormatServiceStatus(status);
  EXPECT_EQ(text,
            "status 1\n"
            "caller\thost-files\tnetwork\n"
            "file\tuser\tabsent\t/home/a b/.config/printer-helper/snmp.conf\tno such file\n"
            "file\tadministrator\tused\t/etc/printer-helper/snmp.conf\t2\n"
            "failure\t2027-01-04T19:55:00Z\t192.0.2.10:161\t\ttimed out\n");
  const std::optional<ServiceStatus> back = ParseServiceStatus(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(FormatServiceStatus(*back), text);
  // A later service may add records of new kinds.
  EXPECT_TRUE(ParseServiceStatus(text + "later\tkind\n"));

  const struct {
    const char* title;
    std::string text;
  } broken[] = {
      {"empty", ""},
      {"another version", "status 2\ncaller\thost-files\tnetwork\n"},
      {"no caller", "status 1\n"},
      {"unended line", "status 1\ncaller\thost-files\tnetwork"},
      {"caller twice", "status 1\ncaller\thost-files\tnetwork\ncaller\town-files\tnetwork\n"},
      {"unknown view", "status 1\ncaller\tsome-files\tnetwork\n"},
      {"file without detail", "status 1\ncaller\thost-files\tnetwork\nfile\tuser\tused\t/x\n"},
      {"unknown state", "status 1\ncaller\thost-files\tnetwork\nfile\tuser\tlost\t/x\t\n"},
      {"failure short", "status 1\ncaller\thost-files\tnetwork\nfailure\tT\tP\tU\n"},
  };
  for (const auto& b : broken) EXPECT_FALSE(ParseServiceStatus(b.text)) << b.title;

  EXPECT_EQ(StatusField("a\\b\tc\nd\x7f\x1b[31m"), "a\\\\b\\x09c\\x0Ad\\x7F\\x1B[31m");
}

TEST(SelfCheckTest, InsideASandboxItSaysWhatTheHostAndTheApplicationNeed) {
  ServiceStatus no_network;
  no_network.sees_host_files = false;
  no_network.shares_network = false;
  bool all_well = true;
  std::string shown = Printed([&](std::FILE* out) {
    all_well = ReportServiceStatus(out, no_network, true);
  });
  EXPECT_FALSE(all_well);
  EXPECT_EQ(shown,
            "ok: paths are opened in this sandbox's own view: what it does not show does not "
            "exist for a call, and what it shows read-only stays read-only\n"
            "PROBLEM: this sandbox does not share the service's network, so the SNMP GET, the "
            "ICMP probe, Wake-on-LAN and the DNS-SD lookup are turned off for it (they answer "
            "-9780, FALSE, -1 and FALSE, and send nothing); fix: give the application the "
            "network (Flatpak: --share=network, e.g. flatpak override --user --share=network "
            "APP-ID)\n");
  ServiceStatus network = no_network;
  network.shares_network = true;
  shown = Printed([&](std::FILE* out) { all_well = ReportServiceStatus(out, network, true); });
  EXPECT_TRUE(all_well) << shown;
  EXPECT_NE(shown.find("ok: this caller shares the service's network: the SNMP GET, the ICMP "
                       "probe, Wake-on-LAN and the DNS-SD lookup work for it\n"),
            std::string::npos)
      << shown;

  // Nothing listens for the sandbox: no socket at all, then one that nobody
  // serves. Nothing is started from inside.
  // The sandbox's root holds its /.flatpak-info and the runtime directory
  // that --filesystem=xdg-run/... fills.
  const test::ScratchDir root;
  test::WriteFile(root.File(".flatpak-info"), "[Application]\nname=org.example.Printing\n");
  const std::string runtime_path = root.path() + "/run/user/" + std::to_string(::geteuid());
  std::filesystem::create_directories(runtime_path);
  ::chmod(runtime_path.c_str(), 0700);
  const test::ScratchDir elsewhere;
  const ScopedEnv runtime_dir("XDG_RUNTIME_DIR", elsewhere.path());
  SelfCheckPlace place;
  place.connect.root = root.path();
  place.sandboxed = InsideSandbox(place.connect.root);
  ASSERT_TRUE(place.sandboxed);
  place.connect.autostart = false;
  const std::string name = std::string(kServiceName) + ".sock";
  const std::string socket = runtime_path + "/" + name;
  int status = 0;
  const std::vector<std::string> absent =
      Lines(Printed([&](std::FILE* out) { status = RunSelfCheck(out, place); }));
  EXPECT_EQ(status, 1);
  ASSERT_EQ(absent.size(), 2u);
  EXPECT_EQ(absent[0], "ok: socket directory " + runtime_path);
  EXPECT_EQ(absent[1], "PROBLEM: the host's service cannot be reached: no socket " + socket +
                           " in this sandbox; fix: on the host: systemctl --user enable --now "
                           "printer-helper.socket; and give the application the socket: "
                           "--filesystem=xdg-run/" + name +
                           " (e.g. flatpak override --user --filesystem=xdg-run/" + name +
                           " APP-ID)");

  sockaddr_un address;
  ASSERT_TRUE(FillSocketAddress(socket, &address));
  const UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::vector<std::string> unserved =
      Lines(Printed([&](std::FILE* out) { status = RunSelfCheck(out, place); }));
  EXPECT_EQ(status, 1);
  ASSERT_EQ(unserved.size(), 2u);
  EXPECT_EQ(unserved[1].rfind("PROBLEM: the host's service does not answer at " + socket, 0), 0u)
      << unserved[1];
  EXPECT_NE(unserved[1].find("; fix: on the host: systemctl --user enable --now "
                             "printer-helper.socket"),
            std::string::npos)
      << unserved[1];
  EXPECT_TRUE(test::ServicesOf(runtime_path).empty());
  EXPECT_TRUE(test::ServicesOf(elsewhere.path()).empty());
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
