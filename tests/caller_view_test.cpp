// SPDX-License-Identifier: MIT
// Who a connection's caller is, told at accept: callers made here in child
// processes, in our namespaces or in new ones, connect to a socket of ours
// and are identified the way the transport does it, with both ways of
// pinning the caller's process.
#include "platform/caller_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/unique_fd.h"
#include "platform/socket_path.h"
#include "test_support.h"

namespace helper {
namespace {

using detail::PinBy;

constexpr PinBy kPins[] = {PinBy::kPeerPidfd, PinBy::kPeerPid};
const char* PinName(PinBy pin) { return pin == PinBy::kPeerPidfd ? "SO_PEERPIDFD" : "pid"; }

// What the child tells us once it has connected.
constexpr char kConnected = 'c';
constexpr char kRefusedHere = 'r';  // unshare or mount refused: no privilege here

// A caller in a child process: it enters the namespaces asked for (with a
// marker file on a tmpfs of its own when it has a mount namespace), connects
// to `socket_path` and then stays until released, or exits at once.
class ChildCaller {
 public:
  ChildCaller(const std::string& socket_path, int unshare_flags, const std::string& private_dir,
              bool exit_after_connect) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      char said = kConnected;
      if (unshare_flags != 0 && ::unshare(unshare_flags) != 0) said = kRefusedHere;
      if (said == kConnected && (unshare_flags & CLONE_NEWNS) != 0) {
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", private_dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
          said = kRefusedHere;
        } else {
          const int marker = ::open((private_dir + "/marker").c_str(), O_WRONLY | O_CREAT, 0600);
          if (marker < 0) ::_exit(3);
          ::close(marker);
        }
      }
      sockaddr_un addr;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (said == kConnected && (!FillSocketAddress(socket_path, &addr) ||
                                 ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                                 ::write(fd, "x", 1) != 1)) {
        ::_exit(4);
      }
      if (::write(ready[1], &said, 1) != 1) ::_exit(5);
      if (exit_after_connect) ::_exit(0);
      char c;
      while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    ready_.reset(ready[0]);
    hold_.reset(hold[1]);
  }
  ~ChildCaller() {
    hold_.reset();
    if (pid_ > 0 && !reaped_) test::WaitExit(pid_, std::chrono::seconds(30));
  }

  pid_t pid() const { return pid_; }
  // kConnected, kRefusedHere, or 0 when the child failed.
  char Outcome() {
    pollfd p{ready_.get(), POLLIN, 0};
    char c = 0;
    if (::poll(&p, 1, 30000) == 1 && ::read(ready_.get(), &c, 1) == 1) return c;
    return 0;
  }
  // Waits for the child's end; reaps it unless `keep_zombie`.
  bool AwaitExit(bool keep_zombie) {
    siginfo_t info{};
    const int flags = WEXITED | (keep_zombie ? WNOWAIT : 0);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, flags) != 0) return false;
    reaped_ = !keep_zombie;
    return true;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  UniqueFd ready_, hold_;
};

class CallerViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_path_ = scratch_.File("s");
    private_dir_ = scratch_.File("m");
    ASSERT_EQ(::mkdir(private_dir_.c_str(), 0700), 0);
    sockaddr_un addr;
    ASSERT_TRUE(FillSocketAddress(socket_path_, &addr));
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener_.valid());
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener_.get(), 8), 0);
  }

  UniqueFd Accept() {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return UniqueFd();
    return UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  static bool Connected(ChildCaller& child) {
    const char outcome = child.Outcome();
    EXPECT_NE(outcome, kRefusedHere) << "unshare or mount refused";
    EXPECT_EQ(outcome, kConnected) << "the child caller did not connect";
    return outcome == kConnected;
  }

  test::ScratchDir scratch_;
  std::string socket_path_;
  std::string private_dir_;
  UniqueFd listener_;
};

TEST_F(CallerViewTest, ACallerInOurNamespacesIsTheHost) {
  for (const PinBy pin : kPins) {
    SCOPED_TRACE(PinName(pin));
    ChildCaller child(socket_path_, 0, private_dir_, false);
    const UniqueFd connection = Accept();
    ASSERT_TRUE(connection.valid());
    ASSERT_TRUE(Connected(child));
    std::string error;
    const auto view = detail::IdentifyCaller(connection.get(), pin, &error);
    ASSERT_NE(view, nullptr) << error;
    // The host's own object: today's path, nothing opened for it.
    EXPECT_EQ(view.get(), &CallerView::Host());
    EXPECT_TRUE(view->SeesHostFiles());
    EXPECT_TRUE(view->SharesNetwork());
    EXPECT_EQ(view->root(), -1);
  }
}

TEST_F(CallerViewTest, NamespacesOfASandboxedCaller) {
  if (::geteuid() != 0) {
    const char* ci = std::getenv("CI");
    if (!ci || std::string(ci) != "true") GTEST_SKIP() << "making namespaces needs root";
  }
  struct Case {
    const char* title;
    int unshare_flags;
    bool shares_network;
    bool sees_host_files;
  };
  const Case cases[] = {
      {"new network namespace", CLONE_NEWNET, false, true},
      {"new mount namespace", CLONE_NEWNS, true, false},
      {"new mount and network namespaces", CLONE_NEWNS | CLONE_NEWNET, false, false},
  };
  for (const Case& c : cases) {
    for (const PinBy pin : kPins) {
      SCOPED_TRACE(std::string(c.title) + ", " + PinName(pin));
      ChildCaller child(socket_path_, c.unshare_flags, private_dir_, false);
      const UniqueFd connection = Accept();
      ASSERT_TRUE(connection.valid());
      if (!Connected(child)) return;
      std::string error;
      const auto view = detail::IdentifyCaller(connection.get(), pin, &error);
      ASSERT_NE(view, nullptr) << error;
      EXPECT_NE(view.get(), &CallerView::Host());
      EXPECT_EQ(view->SharesNetwork(), c.shares_network);
      EXPECT_EQ(view->SeesHostFiles(), c.sees_host_files);
      EXPECT_FALSE(view->IsHost());
      if (c.sees_host_files) {
        EXPECT_EQ(view->root(), -1);
        continue;
      }
      // The root is the caller's: its own tmpfs shows there, and only there.
      ASSERT_GE(view->root(), 0);
      const std::string marker = private_dir_.substr(1) + "/marker";
      struct stat st;
      EXPECT_EQ(::fstatat(view->root(), marker.c_str(), &st, 0), 0) << std::strerror(errno);
      EXPECT_NE(::access((private_dir_ + "/marker").c_str(), F_OK), 0);
    }
  }
}

// A caller that ends right after sending its call must never be served with
// the view of whatever process holds its pid by the time we look: it is
// refused, whether it is still a zombie or already reaped.
TEST_F(CallerViewTest, ACallerThatHasExitedIsRefused) {
  for (const bool zombie : {true, false}) {
    for (const PinBy pin : kPins) {
      SCOPED_TRACE(std::string(zombie ? "zombie" : "reaped") + ", " + PinName(pin));
      ChildCaller child(socket_path_, 0, private_dir_, true);
      const UniqueFd connection = Accept();
      ASSERT_TRUE(connection.valid());
      ASSERT_TRUE(Connected(child));
      ASSERT_TRUE(child.AwaitExit(zombie));
      std::string error;
      EXPECT_EQ(detail::IdentifyCaller(connection.get(), pin, &error), nullptr);
      EXPECT_FALSE(error.empty());
    }
  }
}

// A sandboxed caller that hands its connection to a process of its own and
// ends may see its pid pass to a process of the host while the connection
// waits to be accepted (the pid is put there on purpose here). Served, the
// sandbox would have the host's reach: it must be refused.
TEST_F(CallerViewTest, ACallerWhosePidPassedToAHostProcessIsRefused) {
  if (::geteuid() != 0) {
    const char* ci = std::getenv("CI");
    if (!ci || std::string(ci) != "true") GTEST_SKIP() << "making namespaces needs root";
  }
  for (const PinBy pin : kPins) {
    SCOPED_TRACE(PinName(pin));
    int ready[2], hold[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    UniqueFd ready_in(ready[0]), hold_out(hold[1]);
    const pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
      // In a mount namespace of its own, it connects; a child keeps the
      // connection and lives on after it.
      ::close(ready[0]);
      ::close(hold[1]);
      sockaddr_un addr;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::unshare(CLONE_NEWNS) != 0 || !FillSocketAddress(socket_path_, &addr) ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::write(fd, "x", 1) != 1) {
        ::_exit(4);
      }
      if (::fork() == 0) {
        char c;
        while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
      }
      ::_exit(::write(ready[1], &kConnected, 1) == 1 ? 0 : 5);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(caller, &status, 0), caller);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    char said = 0;
    ASSERT_EQ(::read(ready_in.get(), &said, 1), 1);

    // A process of ours, in our namespaces, takes the caller's pid.
    int stay[2];
    ASSERT_EQ(::pipe2(stay, O_CLOEXEC), 0);
    UniqueFd stay_out(stay[1]);
    pid_t taker = -1;
    for (int attempt = 0; attempt < 50 && taker != caller; ++attempt) {
      if (taker > 0) {
        ::kill(taker, SIGKILL);
        ::waitpid(taker, nullptr, 0);
      }
      const UniqueFd last(::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(last.valid()) << std::strerror(errno);
      const std::string before = std::to_string(caller - 1);
      ASSERT_EQ(::write(last.get(), before.data(), before.size()),
                static_cast<ssize_t>(before.size()));
      taker = ::fork();
      ASSERT_GE(taker, 0);
      if (taker == 0) {
        ::close(stay[1]);
        char c;
        while (::read(stay[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
      }
    }
    ::close(stay[0]);
    ASSERT_EQ(taker, caller) << "the pid could not be taken over";

    const UniqueFd connection = Accept();
    ASSERT_TRUE(connection.valid());
    std::string error;
    const auto view = detail::IdentifyCaller(connection.get(), pin, &error);
    EXPECT_EQ(view, nullptr) << "served with the view of the process that took its pid";
    stay_out.reset();
    ::waitpid(taker, nullptr, 0);
    hold_out.reset();  // the caller's child ends
  }
}

}  // namespace
}  // namespace helper
