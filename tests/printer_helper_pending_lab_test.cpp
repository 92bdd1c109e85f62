// SPDX-License-Identifier: MIT
// The plug-in library's calls that do not wait, inside the lab: an SNMP GET
// to a printer that never answers, stopped through its cancel file, and the
// GLib example keeping its loop running through a two-second GET.
#include "printer_helper.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "test_support.h"

namespace helper {
namespace {

using test::ScratchDir;

std::string LabValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// Its own runtime directory, hence its own service: the cancel flag that a
// cancellation leaves set is nobody else's.
class PendingCallLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HELPER_REQUIRE_LAB();
    ::chmod(runtime_.path().c_str(), 0700);
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1), 0);
  }
  void TearDown() override {
    for (pid_t pid : test::ServicesOf(runtime_.path())) ::kill(pid, SIGKILL);
  }

  ScratchDir runtime_;
  ScratchDir work_;
};

TEST_F(PendingCallLabTest, GetStoppedThroughItsCancelFileEndsWithMinusOne) {
  const size_t fds = test::CountEntries("/proc/self/fd");
  const size_t threads = test::CountThreadsSettled();
  const std::string cancel_file = work_.File("cancel");
  const std::string silent = LabValue("HELPER_LAB_SILENT");
  const char* words[] = {"2", "0", cancel_file.c_str(), "2000", "1", "0", "a", "b", "c",
                         "public", "e", "f", silent.c_str(), "1.3.6.1.2.1.1.1.0"};
  printer_helper_pending* get = printer_helper_begin_words("PdeSnmpGet_XPC", 14, words);
  ASSERT_NE(get, nullptr) << printer_helper_last_error();

  // The service makes the file when it takes the request on.
  struct stat st;
  for (int i = 0; i < 3000 && ::stat(cancel_file.c_str(), &st) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  char* cancelled = printer_helper_cancel_query(get);
  ASSERT_NE(cancelled, nullptr) << printer_helper_last_error();
  EXPECT_STREQ(cancelled, "TRUE");
  printer_helper_free(cancelled);

  // The GET sees the cancellation once its wait is over.
  pollfd p{printer_helper_pending_fd(get), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 30000), 1);
  char* reply = printer_helper_finish(get);
  ASSERT_NE(reply, nullptr) << printer_helper_last_error();
  EXPECT_STREQ(reply, "FALSE:rtn_ExitValue=-1");
  printer_helper_free(reply);

  EXPECT_EQ(test::CountEntries("/proc/self/fd"), fds);
  EXPECT_EQ(test::CountEntries("/proc/self/task"), threads);
}

#ifdef HELPER_GLIB_EXAMPLE_PATH
TEST_F(PendingCallLabTest, GlibExampleLoopKeepsTickingThroughBothCalls) {
  const test::RunResult run = test::Run(
      HELPER_GLIB_EXAMPLE_PATH,
      {LabValue("HELPER_LAB_SILENT"), "1.3.6.1.2.1.1.1.0", "LabPrinter._ipp._tcp.local", "2000"},
      {"XDG_RUNTIME_DIR=" + runtime_.path()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::map<std::string, std::string> lines;  // text before the first '=', and after
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    lines[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  }
  EXPECT_EQ(lines["PdeSnmpGet_XPC"], "FALSE:rtn_ExitValue=-9780") << run.out;
  EXPECT_EQ(lines["pdeGetIpAddress_XPC"], "TRUE:uResult.string=" + LabValue("HELPER_LAB_ADDR"))
      << run.out;

  // The last line: "ticks=N longest-gap-ms=G elapsed-ms=E".
  unsigned ticks = 0, gap = 0, elapsed = 0;
  ASSERT_EQ(std::sscanf(lines["ticks"].c_str(), "%u longest-gap-ms=%u elapsed-ms=%u", &ticks, &gap,
                        &elapsed),
            3)
      << run.out;
  // The GET waits its two seconds; a 10 ms timer ticks about 200 times then.
  // The bounds are loose so that only a blocked loop fails them: such a loop
  // would show one gap as long as the wait itself.
  EXPECT_GE(elapsed, 1900u) << run.out;
  EXPECT_GE(ticks, 50u) << run.out;
  EXPECT_LT(gap, 1000u) << run.out;
}
#else
TEST_F(PendingCallLabTest, GlibExampleLoopKeepsTickingThroughBothCalls) {
  GTEST_SKIP() << "built without GLib";
}
#endif

}  // namespace
}  // namespace helper
