// SPDX-License-Identifier: MIT
// The first call starts the service and answers also for a caller that runs
// with some of its standard streams closed, as daemons, print filters and
// cron jobs do: through helper-client where standard output is open (it
// prints there), through the plug-in library always.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "printer_helper.h"
#include "test_support.h"

namespace helper {
namespace {

// Generous: only a hang should ever reach it.
constexpr auto kHangGuard = std::chrono::seconds(30);

// In a child: closes the descriptors among 0, 1 and 2 that `closed` has a bit
// for (bit n for descriptor n), after pointing standard output at `out`, and
// every other descriptor, so that the call's own land where a daemon's would.
void CloseStreams(unsigned closed, int out) {
  if (out >= 0) ::dup2(out, 1);
  ::close_range(3, ~0U, 0);
  for (int fd = 0; fd < 3; ++fd) {
    if (closed & (1u << fd)) ::close(fd);
  }
}

std::string Describe(unsigned closed) {
  std::string text = "closed:";
  for (int fd = 0; fd < 3; ++fd) {
    if (closed & (1u << fd)) text += " " + std::to_string(fd);
  }
  return text;
}

// A runtime directory of its own per case, so that each first call finds no
// service and starts one; whatever was started is stopped on the way out.
class FirstCall {
 public:
  FirstCall() { ::chmod(runtime_.path().c_str(), 0700); }
  ~FirstCall() {
    // A start that was not waited for may still be under way.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::set<pid_t> services;
    while ((services = test::ServicesOf(runtime_.path())).empty() &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const pid_t pid : services) ::kill(pid, SIGKILL);
  }
  FirstCall(const FirstCall&) = delete;
  FirstCall& operator=(const FirstCall&) = delete;

  std::string Probe() const { return work_.File("probe"); }

  // helper-client's output line, with `closed` closed (never 1).
  std::string Client(unsigned closed) const {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "no pipe";
    UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    const std::string client = test::ClientPath(), probe = Probe();
    const std::string runtime = "XDG_RUNTIME_DIR=" + runtime_.path();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::putenv(const_cast<char*>(runtime.c_str()));
      CloseStreams(closed, write_end.get());
      ::execl(client.c_str(), client.c_str(), "IsFilePathWritable_XPC", probe.c_str(), nullptr);
      ::_exit(127);
    }
    write_end.reset();
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(read_end.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    const int status = test::WaitExit(pid, kHangGuard);
    return status == 0 ? out : "status " + std::to_string(status) + ": " + out;
  }

  // Whether the library's blocking call answered TRUE, with `closed` closed.
  bool Library(unsigned closed) const {
    const std::string probe = Probe();
    const std::string runtime = "XDG_RUNTIME_DIR=" + runtime_.path();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::putenv(const_cast<char*>(runtime.c_str()));
      CloseStreams(closed, -1);
      char* reply = printer_helper_is_file_path_writable(probe.c_str());
      ::_exit(reply != nullptr && std::strcmp(reply, "TRUE") == 0 ? 0 : 1);
    }
    return test::WaitExit(pid, kHangGuard) == 0;
  }

 private:
  test::ScratchDir runtime_;
  test::ScratchDir work_;
};

TEST(ClosedStreamsTest, TheFirstCallAnswersWhicheverStandardStreamsAreClosed) {
  for (unsigned closed = 1; closed < 8; ++closed) {
    SCOPED_TRACE(Describe(closed));
    {
      const FirstCall call;
      EXPECT_TRUE(call.Library(closed)) << "the library's call got no TRUE";
    }
    if ((closed & 2u) == 0) {
      const FirstCall call;
      EXPECT_EQ(call.Client(closed), "IsFilePathWritable_XPC=TRUE\n");
    }
  }
}

}  // namespace
}  // namespace helper
