// SPDX-License-Identifier: MIT
// Cancel files as a real service watches them: only while their GETs run,
// at no cost to the waiting service, and a file of the user's named as a
// cancel file survives its cancellation. Each test runs its own service in a runtime
// directory of its own, so that the service ends with the test.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text_rules.h"
#include "base/unique_fd.h"
#include "common/protocol.h"
#include "common/request_string.h"
#include "platform/frame.h"
#include "platform/transport_client.h"
#include "test_support.h"

namespace helper {
namespace {

using test::ScratchDir;
using test::WaitFor;
using test::WriteFile;

std::string SilentAddress() {
  const char* value = std::getenv("HELPER_LAB_SILENT");
  return value ? value : "";
}

// User and system CPU time of a process so far, in clock ticks.
long CpuTicks(pid_t pid) {
  const std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t end_of_name = stat.rfind(')');
  if (end_of_name == std::string::npos) return -1;
  std::istringstream fields(stat.substr(end_of_name + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> field;
  fields >> utime >> stime;
  return fields ? utime + stime : -1;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class CancelWatcherLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HELPER_REQUIRE_LAB();
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1), 0);
  }
  void TearDown() override {
    for (pid_t pid : test::ServicesOf(runtime_.path())) ::kill(pid, SIGKILL);
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  // The words of a GET that ends at once: the silent address, a wait of 1 ms.
  static std::vector<std::string> QuickGet(const std::string& cancel_file) {
    return {"2",   "0", cancel_file, "1", "1", "0", "a",
            "b",   "c", "public",    "e", "f", SilentAddress(),
            "1.3.6.1.2.1.1.1.0"};
  }

  ScratchDir runtime_;
  ScratchDir files_;
};

// Cancel files are watched while their GETs run. Thousands of GETs that
// have ended, plain files and files behind links, leave the service no watch
// of the kernel's; GETs still running, each with its file, are reported on
// by the kernel, so the service sleeps while they wait, and their watches go
// when their callers hang up.
TEST_F(CancelWatcherLabTest, EndedGetsLeaveNoWatchesAndRunningOnesLeaveTheServiceAsleep) {
  ASSERT_FALSE(SilentAddress().empty());
  ASSERT_TRUE(std::filesystem::create_directory(files_.File("targets")));
  ConnectOptions options;
  options.service_program = test::ServicePath();
  UniqueFd connection;
  std::string error;
  ASSERT_TRUE(ConnectToService(kServiceName, &connection, &error, options)) << error;
  const auto cancel_file = [&](bool linked, int i) {
    const std::string n = std::to_string(i);
    if (!linked) return files_.File("plain-" + n);
    WriteFile(files_.File("targets/" + n), "");
    std::filesystem::create_symlink(files_.File("targets/" + n), files_.File("link-" + n));
    return files_.File("link-" + n);
  };

  constexpr int kEnded = 2000;
  for (int i = 0; i < kEnded; ++i) {
    const std::vector<std::string> words = QuickGet(cancel_file(i % 2 == 1, i));
    const std::vector<std::string_view> views(words.begin(), words.end());
    std::string reply;
    ASSERT_TRUE(CallOnConnection(connection.get(), "pdeSnmpGet_XPC:reply:",
                                 request::BuildSnmpGet(views), &reply, &error))
        << i << ": " << error;
    ASSERT_EQ(reply, "FALSE:rtn_ExitValue=-9780") << i;
  }
  const std::set<pid_t> services = test::ServicesOf(runtime_.path());
  ASSERT_EQ(services.size(), 1u);
  const pid_t service = *services.begin();
  EXPECT_TRUE(WaitFor([&] { return test::InotifyWatchesOf(service) == 0; }))
      << test::InotifyWatchesOf(service) << " kernel watches left by " << kEnded << " ended GETs";

  // Well within the service's workers, so that every one runs at once.
  constexpr int kRunning = 100;
  std::vector<UniqueFd> running;
  for (int i = kEnded; i < kEnded + kRunning; ++i) {
    std::vector<std::string> words = QuickGet(cancel_file(i % 2 == 1, i));
    words[3] = "60000";
    const std::vector<std::string_view> views(words.begin(), words.end());
    UniqueFd fd;
    ASSERT_TRUE(ConnectToService(kServiceName, &fd, &error, options)) << error;
    ASSERT_TRUE(frame::Write(fd.get(), frame::EncodeCall("pdeSnmpGet_XPC:reply:",
                                                         request::BuildSnmpGet(views))));
    running.push_back(std::move(fd));
  }
  EXPECT_TRUE(WaitFor([&] { return test::InotifyWatchesOf(service) > 0; }));

  // Taking the last ones in may still be under way on a busy machine: the
  // measure starts once half a second passed without CPU spent.
  long before = CpuTicks(service);
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long now = CpuTicks(service);
    if (now == before) break;
    before = now;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long after = CpuTicks(service);
  ASSERT_GE(before, 0);
  const double seconds = static_cast<double>(after - before) / ::sysconf(_SC_CLK_TCK);
  EXPECT_LT(seconds, 0.1) << "CPU of the service while " << kRunning << " GETs wait";
  std::cout << "service CPU over 5 s with " << kRunning
            << " GETs waiting, each with a cancel file: " << seconds << " s\n";

  // Still watched while they run: a target that grows cancels, its link goes.
  WriteFile(files_.File("targets/2001"), "\x01");
  EXPECT_TRUE(WaitFor([&] { return !Exists(files_.File("link-2001")); }));

  running.clear();  // the callers hang up; their GETs end
  EXPECT_TRUE(WaitFor([&] { return test::InotifyWatchesOf(service) == 0; }))
      << test::InotifyWatchesOf(service) << " kernel watches left by hung-up GETs";
}

// As the user sees it through helper-client: a GET named a file as its
// cancel file and ended; the user then keeps notes under that name. The
// notes stay, and no later GET is cancelled by them.
TEST_F(CancelWatcherLabTest, AFileWrittenWhereAnEndedGetsCancelFileWasStaysAndCancelsNothing) {
  ASSERT_FALSE(SilentAddress().empty());
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime_.path()};
  const auto client = [&](std::vector<std::string> words) {
    words.insert(words.begin(), "PdeSnmpGet_XPC");
    const test::RunResult run = test::Run(test::ClientPath(), words, env);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  };
  const auto line = [](const std::string& reply) {
    const std::string text = "PdeSnmpGet_XPC=" + reply;
    return text::Hex({reinterpret_cast<const uint8_t*>(text.data()), text.size()}) + "\n";
  };
  ASSERT_TRUE(std::filesystem::create_directory(files_.File("work")));
  const std::string notes = files_.File("work/notes.txt");
  EXPECT_EQ(client(QuickGet(notes)), line("FALSE:rtn_ExitValue=-9780"));

  ASSERT_EQ(::unlink(notes.c_str()), 0);
  WriteFile(notes, "real text\n");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(test::ReadFile(notes), "real text\n");

  std::vector<std::string> later = QuickGet(files_.File("later.cancel"));
  later[1] = "NULL";
  later[3] = "2000";
  later[12] = "127.0.0.1";
  later[13] = "1.3.6.1.4.1.99999.1.1.0";
  EXPECT_EQ(client(later), line("TRUE:uResult.integer=-42"));
}

// The path of a file with the user's data in it, given as a cancel file: the
// cancellation happens (the file is not empty), the file stays as it was.
TEST_F(CancelWatcherLabTest, AFileOfTheUsersNamedAsCancelFileSurvives) {
  const std::string thesis = files_.File("thesis.txt");
  WriteFile(thesis, "Chapter 1\n");
  std::vector<std::string> words = {"PdeSnmpGet_XPC"};
  for (const std::string& w : QuickGet(thesis)) words.push_back(w);
  words[4] = "2000";  // the wait: long enough for the watcher to fire first
  const test::RunResult run =
      test::Run(test::ClientPath(), words, {"XDG_RUNTIME_DIR=" + runtime_.path()});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string line = "PdeSnmpGet_XPC=FALSE:rtn_ExitValue=-1";
  const std::string hex =
      text::Hex({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
  EXPECT_EQ(run.out, hex + "\n") << run.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(test::ReadFile(thesis), "Chapter 1\n");
}

}  // namespace
}  // namespace helper
