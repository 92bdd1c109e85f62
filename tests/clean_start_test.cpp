// SPDX-License-Identifier: MIT
// What the service puts right at start, seen from outside: a started
// service writes no core and cannot be read by a debugger of its user,
// whatever core limit its starter left it.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/protocol.h"
#include "test_support.h"

namespace helper {
namespace {

// "Max core file size" of /proc/PID/limits: soft and hard.
std::string CoreLimits(pid_t pid) {
  std::istringstream limits(test::ReadFile("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max core file size", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

// As an ordinary user (nobody, where the tests run as root): the kernel
// hands the entries of /proc/PID of a process that is not dumpable to root,
// else to the process's own user, so the owner tells which it is.
TEST(CleanStartTest, TheServiceIsNotDumpableAndWritesNoCore) {
  const uid_t uid = ::geteuid() == 0 ? 65534 : ::geteuid();
  const gid_t gid = ::geteuid() == 0 ? 65534 : ::getegid();
  // Copies outside the build tree, which that user may not be able to enter.
  const test::ScratchDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string service = dir.File("helper-service");
  std::filesystem::copy_file(test::ServicePath(), service);
  const std::string runtime = dir.File("runtime");
  const std::string reports = dir.File("reports");
  for (const std::string& d : {runtime, reports}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(::chown(d.c_str(), uid, gid), 0);
  }
  std::vector<std::string> env = test::SanitizerEnvironmentFor(reports, dir.path());
  env.push_back("XDG_RUNTIME_DIR=" + runtime);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // A starter that allows cores as large as they come.
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = core.rlim_max;
    ::setrlimit(RLIMIT_CORE, &core);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
      ::_exit(126);
    }
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    ::execl(service.c_str(), service.c_str(), "--idle-exit", "60", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  const std::string socket = runtime + "/" + std::string(kServiceName) + ".sock";
  EXPECT_TRUE(test::WaitFor([&] { return ::access(socket.c_str(), F_OK) == 0; }));

  EXPECT_EQ(test::StatusField(pid, "Uid").substr(0, std::to_string(uid).size()),
            std::to_string(uid));
  struct stat proc;
  ASSERT_EQ(::stat(("/proc/" + std::to_string(pid) + "/fd").c_str(), &proc), 0);
  EXPECT_EQ(proc.st_uid, 0u) << "the service is dumpable";
  EXPECT_EQ(CoreLimits(pid), "0 0");

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  for (const auto& report : std::filesystem::directory_iterator(reports)) {
    ADD_FAILURE() << "sanitizer report " << report.path() << ":\n" << test::ReadFile(report.path());
  }
}

}  // namespace
}  // namespace helper
