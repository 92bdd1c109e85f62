// SPDX-License-Identifier: MIT
// Small helpers shared by the tests: scratch directories, running the two
// programs, and whether the network lab is here.
#pragma once

// Which sanitizer this build runs under, for the few figures (resident
// sizes, thread counts) that a sanitizer's own memory would distort.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HELPER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define HELPER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HELPER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define HELPER_TSAN 1
#endif

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace helper::test {

// A fresh directory under $TMPDIR, removed with its contents on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs a program with arguments and extra environment entries ("K=V"),
// capturing both output streams. Gives up (kills it) after `timeout_s`.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env = {}, int timeout_s = 60);

std::string ServicePath();
std::string ClientPath();

// True inside the network lab (tests/lab/run-lab sets HELPER_LAB=1).
bool InLab();

std::string ReadFile(const std::string& path);

// The text of the client's SNMP line, which it prints as upper-case hex and
// a line break; "" when the output is not one such line.
std::string DecodeHexLine(const std::string& out);

// The value of a "Name:\tvalue" line of /proc/PID/status; empty when absent.
std::string StatusField(pid_t pid, const std::string& name);

// The exit status of child `pid`, -1 when it was killed by a signal or did
// not end within `guard` (then it is killed, so no test hangs on it).
int WaitExit(pid_t pid, std::chrono::milliseconds guard);

// Whether `done` holds within `guard`, asked every 5 ms: a bound that only a
// hang reaches, never slowness.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds guard = std::chrono::seconds(30));

// The helper-service processes whose environment names `runtime_dir` as
// XDG_RUNTIME_DIR: those that a test's own clients started.
std::set<pid_t> ServicesOf(const std::string& runtime_dir);

// The entries of a directory, for counting /proc/self/fd or /proc/self/task.
size_t CountEntries(const std::string& dir);

// The inotify watches that process `pid` holds, over all its inotify
// descriptors, as /proc/PID/fdinfo lists them.
size_t InotifyWatchesOf(pid_t pid);

// The process's threads, counted after ThreadSanitizer's runtime has started
// the thread of its own that it adds along with the first other thread.
size_t CountThreadsSettled();
void WriteFile(const std::string& path, const std::string& contents);

// This run's sanitizer options ("ASAN_OPTIONS=...", none in a plain build)
// for a program that runs as another user: its reports go to `reports`, a
// directory that user may write, and suppression files are read from
// readable copies made in `scratch`.
std::vector<std::string> SanitizerEnvironmentFor(const std::string& reports,
                                                 const std::string& scratch);

// bwrap's arguments that show a sandbox this run's sanitizer files at their
// own paths: the directories reports go to (writable) and the suppression
// files (read-only). Without them a sanitized program in a sandbox of its
// own making cannot start its runtime, or its report is lost.
std::vector<std::string> SanitizerBindsForSandbox();

}  // namespace helper::test

// Skips a lab test outside the lab; tests/lab/run-lab makes CI fail instead
// when the lab cannot be made.
#define HELPER_REQUIRE_LAB()                                           \
  do {                                                                 \
    if (!::helper::test::InLab()) GTEST_SKIP() << "needs the lab";  \
  } while (0)
