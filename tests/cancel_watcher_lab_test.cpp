// SPDX-License-Identifier: MIT
// Cancel files as a real service watches them: many pending watches cost the
// idle service nothing, and a file of the user's named as a cancel file
// survives its cancellation. Each test runs its own service in a runtime
// directory of its own, so that the watches it leaves behind end with it.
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
#include "platform/transport_client.h"
#include "test_support.h"

namespace helper {
namespace {

using test::ScratchDir;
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

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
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

// Each GET with a cancel flag leaves its watch behind when its file never
// grows. Plain files and files behind links alike are reported on by the
// kernel, so the idle service sleeps with 2,000 of either kind pending.
TEST_F(CancelWatcherLabTest, TwoThousandPendingCancelFilesLeaveTheIdleServiceAsleep) {
  ASSERT_FALSE(SilentAddress().empty());
  ASSERT_TRUE(std::filesystem::create_directory(files_.File("targets")));
  ConnectOptions options;
  options.service_program = test::ServicePath();
  UniqueFd connection;
  std::string error;
  ASSERT_TRUE(ConnectToService(kServiceName, &connection, &error, options)) << error;
  const auto get = [&](const std::string& cancel_file) {
    const std::vector<std::string> words = QuickGet(cancel_file);
    const std::vector<std::string_view> views(words.begin(), words.end());
    std::string reply;
    return CallOnConnection(connection.get(), "pdeSnmpGet_XPC:reply:",
                            request::BuildSnmpGet(views), &reply, &error) &&
           reply == "FALSE:rtn_ExitValue=-9780";
  };

  constexpr int kFiles = 2000;
  for (const bool linked : {false, true}) {
    const char* kind = linked ? "linked" : "plain";
    SCOPED_TRACE(kind);
    for (int i = 0; i < kFiles; ++i) {
      const std::string n = std::to_string(i);
      if (linked) {
        WriteFile(files_.File("targets/" + n), "");
        std::filesystem::create_symlink(files_.File("targets/" + n), files_.File("link-" + n));
      }
      ASSERT_TRUE(get(files_.File((linked ? "link-" : "plain-") + n))) << i << ": " << error;
    }
    const std::set<pid_t> services = test::ServicesOf(runtime_.path());
    ASSERT_EQ(services.size(), 1u);
    const pid_t service = *services.begin();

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
    EXPECT_LT(seconds, 0.1) << "CPU of the idle service with " << kFiles << " more watches";
    std::cout << "idle service CPU over 5 s with " << kFiles << " more " << kind
              << " cancel files pending: " << seconds << " s\n";
  }

  // Still watched: the target that grows fires, and its link goes.
  WriteFile(files_.File("targets/1234"), "\x01");
  EXPECT_TRUE(WaitFor([&] { return !Exists(files_.File("link-1234")); }));
  EXPECT_TRUE(Exists(files_.File("link-1233")));
  EXPECT_TRUE(Exists(files_.File("plain-1234")));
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
