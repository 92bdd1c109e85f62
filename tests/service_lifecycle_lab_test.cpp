// SPDX-License-Identifier: MIT
// The service is the same well-behaved daemon whoever starts it: the client,
// the plug-in library (blocking, or pending from a thread that blocks every
// signal), nohup, systemd socket activation or a shell by hand. Each starter
// runs as an ordinary user in a hostile setting (every signal blocked,
// SIGTERM, SIGINT and SIGHUP ignored, mask 077, a leaked descriptor, a
// working directory of its own), from an installed tree whose service holds
// cap_net_raw as a permitted file capability, as the package installs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/unique_fd.h"
#include "common/protocol.h"
#include "test_support.h"

namespace helper {
namespace {

using test::WaitFor;

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
// Hang guards only: every wait below normally ends at once.
constexpr auto kHangGuard = std::chrono::seconds(10);

// An installed tree under a scratch prefix, laid out as the install rules
// lay it out (so the client and the library reach the service through
// "../"), owned by root and readable by all; the runtime directory and the
// sanitizer report directory belong to the ordinary user.
class Install {
 public:
  Install() {
    ::chmod(dir_.path().c_str(), 0755);
    for (const std::string& d : {Bin(), Lib(), Libexec()}) fs::create_directories(d);
    fs::copy_file(test::ClientPath(), Bin() + "/helper-client");
    fs::copy_file(HELPER_TEST_STARTER_PATH, Bin() + "/service-lifecycle-starter");
    fs::copy_file(HELPER_TEST_LIBRARY_PATH, Lib() + "/" HELPER_TEST_LIBRARY_SONAME);
    fs::copy_file(test::ServicePath(), Libexec() + "/helper-service");
    for (const std::string& own : {Runtime(), Reports()}) {
      ::mkdir(own.c_str(), 0700);
      EXPECT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
    }
    const std::unique_ptr<std::remove_pointer_t<cap_t>, int (*)(void*)> caps(
        ::cap_from_text("cap_net_raw+p"), ::cap_free);
    EXPECT_EQ(::cap_set_file(Service().c_str(), caps.get()), 0)
        << "setcap refused on " << Service() << ": " << std::strerror(errno);
    test::WriteFile(dir_.File("leaked"), "");
  }
  ~Install() {
    for (const pid_t pid : test::ServicesOf(Runtime())) ::kill(pid, SIGKILL);
    for (const auto& report : fs::directory_iterator(Reports())) {
      ADD_FAILURE() << "sanitizer report " << report.path() << ":\n"
                    << test::ReadFile(report.path());
    }
  }
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;

  std::string Bin() const { return dir_.File("bin"); }
  std::string Lib() const { return dir_.File(HELPER_TEST_LIBDIR); }
  std::string Libexec() const { return dir_.File(HELPER_TEST_LIBEXECDIR); }
  std::string Service() const { return Libexec() + "/helper-service"; }
  std::string Runtime() const { return dir_.File("runtime"); }
  std::string Reports() const { return dir_.File("reports"); }
  std::string Output() const { return dir_.File("output"); }
  std::string Leaked() const { return dir_.File("leaked"); }
  std::string Scratch() const { return dir_.path(); }

  std::vector<std::string> Environment() const {
    std::vector<std::string> env = test::SanitizerEnvironmentFor(Reports(), dir_.path());
    env.push_back("XDG_RUNTIME_DIR=" + Runtime());
    env.push_back("LD_LIBRARY_PATH=" + Lib());
    env.push_back("PATH=/usr/bin:/bin");
    return env;
  }

  // Runs `argv` as the ordinary user from a hostile parent, output to
  // Output(); returns its pid.
  pid_t SpawnHostile(const std::vector<std::string>& argv) const {
    std::vector<std::string> words = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
                                      "--regid=" + std::to_string(kNobody), "--clear-groups"};
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char*> args, envp;
    for (const std::string& w : words) args.push_back(const_cast<char*>(w.c_str()));
    args.push_back(nullptr);
    const std::vector<std::string> env = Environment();
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const UniqueFd leaked(::open(Leaked().c_str(), O_RDONLY | O_CLOEXEC));
    const UniqueFd output(::open(Output().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    const UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const std::string cwd = Scratch();
    const pid_t pid = ::fork();
    if (pid == 0) {
      sigset_t all;
      ::sigfillset(&all);
      ::sigprocmask(SIG_SETMASK, &all, nullptr);
      for (const int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_IGN);
      ::umask(077);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::dup2(null.get(), 0);
      ::dup2(output.get(), 1);
      ::dup2(output.get(), 2);
      ::dup2(leaked.get(), 9);  // without close-on-exec, as a careless shell leaves it
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }

  // Runs a starter that ends by itself; its exit status, -1 on a hang.
  int RunHostile(const std::vector<std::string>& argv) const {
    return test::WaitExit(SpawnHostile(argv), kHangGuard);
  }

  test::RunResult Client(const std::vector<std::string>& words) const {
    std::vector<std::string> args = {"--reuid=" + std::to_string(kNobody),
                                     "--regid=" + std::to_string(kNobody), "--clear-groups",
                                     Bin() + "/helper-client"};
    args.insert(args.end(), words.begin(), words.end());
    return test::Run("/usr/bin/setpriv", args, Environment());
  }

  // The pid the service wrote into its lock file once it listened.
  pid_t LockOwner() const {
    const std::string pid = test::ReadFile(Runtime() + "/" + std::string(kServiceName) + ".lock");
    return pid.empty() ? -1 : static_cast<pid_t>(std::atol(pid.c_str()));
  }

 private:
  test::ScratchDir dir_;
};

std::string Link(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

// Everything the running service must have, however it was started.
void ExpectCleanService(pid_t pid, const Install& install) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // The main thread's mask. glibc blocks every signal for a moment while it
  // starts a thread (the service starts one after a connection), so the
  // settled value is awaited: a mask that stays blocked fails after the guard.
  std::string blocked;
  WaitFor([&] { return (blocked = test::StatusField(pid, "SigBlk")) == "0000000000000000"; });
  EXPECT_EQ(blocked, "0000000000000000");
  const uint64_t ignored = std::stoull(test::StatusField(pid, "SigIgn"), nullptr, 16);
  const uint64_t caught = std::stoull(test::StatusField(pid, "SigCgt"), nullptr, 16);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    const uint64_t bit = uint64_t{1} << (sig - 1);
    EXPECT_EQ((ignored | caught) & bit, 0u) << "no default action for " << ::strsignal(sig);
  }
  EXPECT_EQ(test::StatusField(pid, "Umask"), "0002");
  EXPECT_EQ(test::StatusField(pid, "Uid").substr(0, 5), "65534");
  EXPECT_EQ(test::StatusField(pid, "CapEff"), "0000000000000000");
  EXPECT_EQ(Link(proc + "/cwd"), "/");

  std::string cmdline = test::ReadFile(proc + "/cmdline");
  EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), fs::canonical(install.Service()).string());
  for (char& c : cmdline) c = c == '\0' ? ' ' : c;
  EXPECT_EQ(cmdline.find("/../"), std::string::npos) << cmdline;

  // Past the standard streams only what the service made or was handed as
  // its own: sockets (listener, ready pipe's successor) and its event
  // descriptors. The leaked file must not be among them.
  for (const auto& entry : fs::directory_iterator(proc + "/fd")) {
    if (std::stoi(entry.path().filename()) < 3) continue;
    const std::string target = Link(entry.path());
    if (target.empty()) continue;  // closed meanwhile: a connection that ended
    EXPECT_TRUE(target.rfind("socket:", 0) == 0 || target.rfind("anon_inode:", 0) == 0)
        << "descriptor " << entry.path().filename() << " -> " << target;
  }
}

// SIGTERM ends it (the hang guard is far below its 60 s idle exit).
void ExpectEndsOnSigterm(pid_t pid) {
  const UniqueFd watch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ASSERT_TRUE(watch.valid()) << std::strerror(errno);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  pollfd ended{watch.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, static_cast<int>(kHangGuard / std::chrono::milliseconds(1))), 1)
      << "still running after SIGTERM";
}

pid_t OnlyService(const Install& install) {
  const std::set<pid_t> services = test::ServicesOf(install.Runtime());
  EXPECT_EQ(services.size(), 1u);
  return services.size() == 1 ? *services.begin() : -1;
}

enum class Starter { kClient, kLibraryCall, kLibraryBegin, kNohup, kSocketActivation, kByHand };

TEST(ServiceLifecycleLabTest, EveryStartGivesACleanServiceThatSigtermEnds) {
  HELPER_REQUIRE_LAB();
  const struct {
    Starter starter;
    const char* title;
  } starts[] = {
      {Starter::kClient, "helper-client's autostart"},
      {Starter::kLibraryCall, "the library's blocking call"},
      {Starter::kLibraryBegin, "printer_helper_begin from a thread with every signal blocked"},
      {Starter::kNohup, "helper-client under nohup"},
      {Starter::kSocketActivation, "systemd-socket-activate"},
      {Starter::kByHand, "by hand"},
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start.title);
    const Install install;
    const std::string probe = install.Runtime() + "/probe";
    const std::string client = install.Bin() + "/helper-client";
    const std::string starter = install.Bin() + "/service-lifecycle-starter";
    pid_t service = -1;
    pid_t child = -1;  // a service that is our own child
    switch (start.starter) {
      case Starter::kClient: {
        // The first call of a fresh service creates a file: its mode is the
        // service's own, not that of the starter's mask (077).
        const std::string plist = install.Runtime() + "/first.plist";
        ASSERT_EQ(install.RunHostile({client, "WriteDictionaryToPlistFile_XPC", "file://" + plist,
                                      "<plist/>"}),
                  0);
        EXPECT_EQ(test::ReadFile(install.Output()), "WriteDictionaryToPlistFile_XPC=TRUE\n");
        struct stat st {};
        ASSERT_EQ(::stat(plist.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0664u);
        service = OnlyService(install);
        break;
      }
      case Starter::kLibraryCall:
      case Starter::kLibraryBegin:
        ASSERT_EQ(install.RunHostile({starter,
                                      start.starter == Starter::kLibraryCall ? "call" : "begin",
                                      probe}),
                  0)
            << test::ReadFile(install.Output());
        EXPECT_EQ(test::ReadFile(install.Output()), "TRUE\n");
        service = OnlyService(install);
        break;
      case Starter::kNohup:
        ASSERT_EQ(install.RunHostile({"/usr/bin/nohup", client, "IsFilePathWritable_XPC", probe}), 0)
            << test::ReadFile(install.Output());
        EXPECT_EQ(test::ReadFile(install.Output()), "IsFilePathWritable_XPC=TRUE\n");
        service = OnlyService(install);
        break;
      case Starter::kSocketActivation: {
        const std::string socket = install.Runtime() + "/" + std::string(kServiceName) + ".sock";
        std::vector<std::string> argv = {"/usr/bin/systemd-socket-activate", "--listen=" + socket};
        // It hands the service no environment but what it is told to.
        for (const std::string& e : install.Environment()) {
          argv.push_back("--setenv=" + e.substr(0, e.find('=')));
        }
        argv.push_back(install.Service());
        child = install.SpawnHostile(argv);
        ASSERT_TRUE(WaitFor([&] { return fs::exists(socket); }))
            << test::ReadFile(install.Output());
        const test::RunResult run = install.Client({"IsFilePathWritable_XPC", probe});
        EXPECT_EQ(run.out, "IsFilePathWritable_XPC=TRUE\n") << run.err;
        service = OnlyService(install);
        EXPECT_EQ(service, child);  // activated, not autostarted beside it
        EXPECT_EQ(install.LockOwner(), -1);
        break;
      }
      case Starter::kByHand:
        child = install.SpawnHostile({install.Service()});
        ASSERT_TRUE(WaitFor([&] { return install.LockOwner() == child; }))
            << test::ReadFile(install.Output());
        service = child;
        break;
    }
    ASSERT_GT(service, 0);
    ExpectCleanService(service, install);
    ExpectEndsOnSigterm(service);
    if (child > 0) {
      int status = 0;
      EXPECT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }

    // The next call starts a new service, whatever the old one left behind.
    const test::RunResult next = install.Client({"IsFilePathWritable_XPC", probe});
    EXPECT_EQ(next.out, "IsFilePathWritable_XPC=TRUE\n") << next.err;
    const pid_t successor = OnlyService(install);
    EXPECT_NE(successor, service);
    if (successor > 0) ExpectCleanService(successor, install);
  }
}

}  // namespace
}  // namespace helper
