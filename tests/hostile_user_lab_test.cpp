// SPDX-License-Identifier: MIT
// Two throwaway users on one machine set up like stock Debian: a victim who
// calls the service through the real helper-client, and a neighbour who
// prepares shared places to turn the victim's service against the victim or
// to silence it. Neither needs an entry in the password database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_rules.h"
#include "base/unique_fd.h"
#include "common/protocol.h"
#include "test_support.h"

namespace helper {
namespace {

constexpr uid_t kVictim = 64701;
constexpr uid_t kNeighbour = 64702;

// A kernel setting for the life of the object; the old value comes back
// however the test ends (the setting is the whole machine's).
class Sysctl {
 public:
  Sysctl(std::string path, const std::string& value)
      : path_(std::move(path)), saved_(test::ReadFile(path_)) {
    test::WriteFile(path_, value);
  }
  ~Sysctl() {
    if (!saved_.empty()) test::WriteFile(path_, saved_);
  }
  Sysctl(const Sysctl&) = delete;
  Sysctl& operator=(const Sysctl&) = delete;
  std::string now() const { return test::ReadFile(path_); }

 private:
  std::string path_;
  std::string saved_;
};

std::string Own(const std::string& path, uid_t uid, mode_t mode) {
  EXPECT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  if (mode != 0) {
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  return path;
}

std::string MakeDir(const std::string& path, uid_t uid, mode_t mode) {
  EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  return Own(path, uid, mode);
}

bool IsLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// What the test needs from the machine's /tmp, which its private /tmp hides:
// the build's programs when the tree lives there, a sanitizer's suppression
// file made with mktemp. Read before the mount, put back at the same paths
// after it, so that every path the test was given still holds.
class FilesUnderTmp {
 public:
  FilesUnderTmp() {
    std::vector<std::string> paths = {test::ClientPath(), test::ServicePath()};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      const char* options = std::getenv(name);
      const std::string value = options == nullptr ? "" : options;
      const size_t at = value.find("suppressions=");
      if (at == std::string::npos) continue;
      const size_t from = at + std::string_view("suppressions=").size();
      paths.push_back(value.substr(from, value.find(':', from) - from));
    }
    for (const std::string& path : paths) {
      struct stat st;
      if (path.rfind("/tmp/", 0) != 0 || ::stat(path.c_str(), &st) != 0) continue;
      kept_.push_back({path, test::ReadFile(path), st.st_mode & 07777});
    }
  }
  // False with the reason in `error` when a file could not be put back.
  bool PutBack(std::string* error) const {
    for (const Kept& k : kept_) {
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(k.path).parent_path(), ec);
      test::WriteFile(k.path, k.bytes);
      if (ec || ::chmod(k.path.c_str(), k.mode) != 0 || test::ReadFile(k.path) != k.bytes) {
        *error = "cannot put back " + k.path;
        return false;
      }
    }
    return true;
  }

 private:
  struct Kept {
    std::string path;
    std::string bytes;
    mode_t mode;
  };
  std::vector<Kept> kept_;
};

class HostileUserLabTest : public ::testing::Test {
 protected:
  // A /tmp of this test's own, so that the names it plants there (and the
  // service's fallback directory) meet no other test's.
  static void SetUpTestSuite() {
    if (!test::InLab()) return;
    const FilesUnderTmp kept;
    private_tmp_ = ::unshare(CLONE_NEWNS) == 0 &&
                   ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   ::mount("hostile-tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
    if (!private_tmp_) {
      tmp_error_ = std::strerror(errno);
      return;
    }
    private_tmp_ = kept.PutBack(&tmp_error_);
  }

  void SetUp() override {
    HELPER_REQUIRE_LAB();
    ASSERT_TRUE(private_tmp_) << "a private /tmp: " << tmp_error_;
    namespace fs = std::filesystem;
    ::chmod(scratch_.path().c_str(), 0755);
    MakeDir(scratch_.File("bin"), 0, 0755);
    fs::copy_file(test::ClientPath(), Client());
    fs::copy_file(test::ServicePath(), scratch_.File("bin/helper-service"));
    MakeDir(Home(kVictim), kVictim, 0700);
    MakeDir(Home(kNeighbour), kNeighbour, 0700);
    MakeDir(Runtime(), kVictim, 0700);
    MakeDir(Reports(), kVictim, 0700);
  }

  void TearDown() override {
    for (const std::string& dir : {Runtime(), Home(kVictim) + "/.cache/" + Name(), TmpPlace()}) {
      StopService(dir);
    }
    if (started_ > 0) {
      ::kill(started_, SIGKILL);
      ::waitpid(started_, nullptr, 0);
    }
    if (!std::filesystem::is_directory(Reports())) return;
    for (const auto& report : std::filesystem::directory_iterator(Reports())) {
      ADD_FAILURE() << "sanitizer report " << report.path() << ":\n"
                    << test::ReadFile(report.path());
    }
  }

  static std::string Name() { return std::string(kServiceName); }
  std::string Client() const { return scratch_.File("bin/helper-client"); }
  std::string Home(uid_t uid) const { return scratch_.File("home-" + std::to_string(uid)); }
  std::string Runtime() const { return scratch_.File("runtime"); }
  std::string Reports() const { return scratch_.File("reports"); }
  static std::string TmpPlace() { return "/tmp/" + Name() + "-" + std::to_string(kVictim); }

  // helper-client run by the victim, in a session with a runtime directory
  // or, without, as after su or in a print spooler's filter.
  test::RunResult Victim(const std::vector<std::string>& words, bool runtime_dir = true) const {
    std::vector<std::string> args = {"--reuid=" + std::to_string(kVictim),
                                     "--regid=" + std::to_string(kVictim), "--clear-groups",
                                     "/usr/bin/env", "-u", "XDG_RUNTIME_DIR",
                                     "HOME=" + Home(kVictim)};
    if (runtime_dir) args.push_back("XDG_RUNTIME_DIR=" + Runtime());
    args.push_back(Client());
    args.insert(args.end(), words.begin(), words.end());
    return test::Run("/usr/bin/setpriv", args,
                     test::SanitizerEnvironmentFor(Reports(), scratch_.path()), 30);
  }

  // The pid of the victim's service that holds the lock in `dir`, or -1.
  static pid_t ServicePid(const std::string& dir) {
    const std::string text = test::ReadFile(dir + "/" + Name() + ".lock");
    const pid_t pid = text.empty() ? -1 : static_cast<pid_t>(std::atol(text.c_str()));
    if (pid <= 0 || test::StatusField(pid, "Uid").rfind(std::to_string(kVictim), 0) != 0) {
      return -1;
    }
    return test::StatusField(pid, "State").rfind("Z", 0) == 0 ? -1 : pid;
  }

  static void StopService(const std::string& dir) {
    if (const pid_t pid = ServicePid(dir); pid > 0) ::kill(pid, SIGKILL);
  }

  // The victim's service started by hand in a session of its own, as systemd
  // starts it; its pid, or -1.
  pid_t StartSessionLeader() const {
    const std::vector<std::string> env =
        test::SanitizerEnvironmentFor(Reports(), scratch_.path());
    const std::string words[] = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kVictim),
                                 "--regid=" + std::to_string(kVictim), "--clear-groups",
                                 "/usr/bin/env", "XDG_RUNTIME_DIR=" + Runtime(),
                                 "HOME=" + Home(kVictim), "/usr/bin/setsid",
                                 scratch_.File("bin/helper-service")};
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }

  pid_t started_ = -1;  // a service this test started itself
  static inline bool private_tmp_ = false;
  static inline std::string tmp_error_;
  test::ScratchDir scratch_;
};

// As stock Debian has it (its protect-links.conf).
struct DebianLinkProtection {
  Sysctl symlinks{"/proc/sys/fs/protected_symlinks", "1"};
  Sysctl regular{"/proc/sys/fs/protected_regular", "2"};
};

TEST_F(HostileUserLabTest, ANeighboursLinkDoesNotLeadTheUrlWriteIntoTheVictimsFiles) {
  const DebianLinkProtection protection;
  ASSERT_EQ(protection.symlinks.now(), "1\n");
  std::filesystem::remove_all("/tmp/shared");
  const std::string shared = MakeDir("/tmp/shared", 0, 01777);
  const std::string profile = Home(kVictim) + "/.profile";
  test::WriteFile(profile, "# the victim's own\n");
  Own(profile, kVictim, 0644);
  const std::string planted = shared + "/printer-settings.plist";
  ASSERT_EQ(::symlink(profile.c_str(), planted.c_str()), 0);
  Own(planted, kNeighbour, 0);

  const test::RunResult write =
      Victim({"WriteDictionaryToPlistFile_XPC", "file://" + planted, "<dict/>"});
  EXPECT_EQ(write.out, "WriteDictionaryToPlistFile_XPC=FALSE\n") << write.err;
  EXPECT_EQ(test::ReadFile(profile), "# the victim's own\n");
  EXPECT_TRUE(IsLink(planted));
  const test::RunResult probe = Victim({"IsFilePathWritable_XPC", planted});
  EXPECT_EQ(probe.out, "IsFilePathWritable_XPC=FALSE\n") << probe.err;

  // The victim's own links in the same place go on working and stay links.
  const struct {
    const char* title;
    const char* link;
    const char* target;  // in the victim's home
    bool target_exists;
  } own[] = {{"to a file", "own-link", "settings.plist", true},
             {"dangling: made as `echo x > link` makes it", "own-dangling", "absent.plist", false}};
  for (const auto& c : own) {
    SCOPED_TRACE(c.title);
    const std::string target = Home(kVictim) + "/" + c.target;
    if (c.target_exists) {
      test::WriteFile(target, "old");
      Own(target, kVictim, 0644);
    }
    const std::string link = shared + "/" + c.link;
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    Own(link, kVictim, 0);
    const test::RunResult r = Victim({"WriteDictionaryToPlistFile_XPC", "file://" + link, "<new/>"});
    EXPECT_EQ(r.out, "WriteDictionaryToPlistFile_XPC=TRUE\n") << r.err;
    EXPECT_EQ(test::ReadFile(target), "<new/>");
    EXPECT_TRUE(IsLink(link));
  }
}

// A neighbour's file in a shared sticky directory: the victim's own shell is
// refused `echo x > file` there (fs.protected_regular), and so are both file
// operations, which open an existing name as the shell does.
TEST_F(HostileUserLabTest, ANeighboursFileInASharedStickyDirectoryIsLeftAlone) {
  const DebianLinkProtection protection;
  if (protection.regular.now() != "2\n") {
    GTEST_SKIP() << "fs.protected_regular cannot be set to 2 on this machine";
  }
  const struct {
    const char* title;
    gid_t group;
    mode_t mode;
  } places[] = {{"world-writable, as /tmp is", 0, 01777},
                {"writable by a group of the victim's", kVictim, 01770}};
  int n = 0;
  for (const auto& place : places) {
    SCOPED_TRACE(place.title);
    const std::string dir = "/tmp/shared-sticky-" + std::to_string(++n);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), 0, place.group), 0);
    ASSERT_EQ(::chmod(dir.c_str(), place.mode), 0);
    const std::string planted = dir + "/printer-settings.plist";
    test::WriteFile(planted, "<neighbour/>");
    Own(planted, kNeighbour, 0666);

    const test::RunResult shell = test::Run(
        "/usr/bin/setpriv", {"--reuid=" + std::to_string(kVictim),
                             "--regid=" + std::to_string(kVictim), "--clear-groups", "/bin/sh",
                             "-c", "echo x > \"$1\"", "sh", planted});
    EXPECT_NE(shell.status, 0) << "the victim's shell wrote the neighbour's file";
    const test::RunResult write =
        Victim({"WriteDictionaryToPlistFile_XPC", "file://" + planted, "<victim/>"});
    EXPECT_EQ(write.out, "WriteDictionaryToPlistFile_XPC=FALSE\n") << write.err;
    const test::RunResult probe = Victim({"IsFilePathWritable_XPC", planted});
    EXPECT_EQ(probe.out, "IsFilePathWritable_XPC=FALSE\n") << probe.err;
    EXPECT_EQ(test::ReadFile(planted), "<neighbour/>");

    // The victim's own file beside it is written as before.
    const std::string own = dir + "/own.plist";
    test::WriteFile(own, "old");
    Own(own, kVictim, 0644);
    const test::RunResult mine =
        Victim({"WriteDictionaryToPlistFile_XPC", "file://" + own, "<new/>"});
    EXPECT_EQ(mine.out, "WriteDictionaryToPlistFile_XPC=TRUE\n") << mine.err;
    EXPECT_EQ(test::ReadFile(own), "<new/>");
  }
}

TEST_F(HostileUserLabTest, ANeighbourWhoTookTheTmpFallbackCannotSilenceTheVictim) {
  const std::string elsewhere = MakeDir(Home(kNeighbour) + "/trap", kNeighbour, 0777);
  const struct {
    const char* title;
    bool link;
  } squats[] = {{"a directory", false}, {"a link to the neighbour's directory", true}};
  for (const auto& squat : squats) {
    SCOPED_TRACE(squat.title);
    if (squat.link) {
      ASSERT_EQ(::symlink(elsewhere.c_str(), TmpPlace().c_str()), 0);
      Own(TmpPlace(), kNeighbour, 0);
    } else {
      MakeDir(TmpPlace(), kNeighbour, 0777);
    }
    const std::string probe = Home(kVictim) + "/probe";
    const test::RunResult r = Victim({"IsFilePathWritable_XPC", probe}, false);
    EXPECT_EQ(r.out, "IsFilePathWritable_XPC=TRUE\n") << r.err;
    // The next private place, the one client and service both found.
    const std::string place = Home(kVictim) + "/.cache/" + Name();
    EXPECT_TRUE(std::filesystem::is_socket(place + "/" + Name() + ".sock"));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "the neighbour's place was used";
    StopService(place);
    std::filesystem::remove(TmpPlace());
  }
}

// A neighbour who writes the name that the victim's ended GET watched, in a
// shared directory, cancels nothing: neither a GET running then nor a later
// one that leaves the flag as it is.
TEST_F(HostileUserLabTest, ANeighboursFileWhereAnEndedGetsCancelFileWasCancelsNothing) {
  const char* silent = std::getenv("HELPER_LAB_SILENT");
  ASSERT_TRUE(silent != nullptr && *silent != '\0');
  const auto get_line = [](const std::string& reply) {
    const std::string text = "PdeSnmpGet_XPC=" + reply;
    return text::Hex({reinterpret_cast<const uint8_t*>(text.data()), text.size()}) + "\n";
  };
  const std::string shared = "/tmp/q.cancel";
  const test::RunResult ended = Victim({"PdeSnmpGet_XPC", "2", "0", shared, "1", "1", "0", "a",
                                        "b", "c", "public", "e", "f", silent,
                                        "1.3.6.1.2.1.1.1.0"});
  EXPECT_EQ(ended.out, get_line("FALSE:rtn_ExitValue=-9780")) << ended.err;

  // The name is free again (a cleaner took the file); the neighbour takes it.
  ASSERT_EQ(::unlink(shared.c_str()), 0);
  test::WriteFile(shared, "\x01");
  Own(shared, kNeighbour, 0644);
  ::sleep(1);

  const test::RunResult later =
      Victim({"PdeSnmpGet_XPC", "2", "NULL", Home(kVictim) + "/later.cancel", "2000", "1", "0",
              "a", "b", "c", "public", "e", "f", "127.0.0.1", "1.3.6.1.4.1.99999.1.1.0"});
  EXPECT_EQ(later.out, get_line("TRUE:uResult.integer=-42")) << later.err;
  EXPECT_EQ(test::ReadFile(shared), "\x01");
}

// A path test on a terminal must not make it the controlling terminal of the
// service, a session leader with none as systemd starts it, whose hang-up
// would then end it.
TEST_F(HostileUserLabTest, APathTestOnATerminalDoesNotTieTheServiceToIt) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.valid());
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  const std::string terminal = Own(::ptsname(master.get()), kVictim, 0620);

  started_ = StartSessionLeader();
  ASSERT_GT(started_, 0);
  // Ready once it holds the lock and listens; bounded only to catch a hang.
  for (int i = 0; i < 1000 && !(ServicePid(Runtime()) == started_ &&
                                std::filesystem::is_socket(Runtime() + "/" + Name() + ".sock"));
       ++i) {
    ::usleep(10000);
  }
  ASSERT_EQ(ServicePid(Runtime()), started_);
  ASSERT_EQ(::getsid(started_), started_);

  const test::RunResult first = Victim({"IsFilePathWritable_XPC", terminal});
  EXPECT_EQ(first.out, "IsFilePathWritable_XPC=TRUE\n") << first.err;
  master.reset();  // the terminal hangs up
  const test::RunResult after = Victim({"IsFilePathWritable_XPC", Home(kVictim) + "/probe"});
  EXPECT_EQ(after.out, "IsFilePathWritable_XPC=TRUE\n") << after.err;
  EXPECT_EQ(ServicePid(Runtime()), started_) << "the service ended with its terminal";
}

}  // namespace
}  // namespace helper
