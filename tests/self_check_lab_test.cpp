// SPDX-License-Identifier: MIT
// helper-client --self-check inside the lab, where the service, the ICMP
// probe, the system bus and avahi-daemon all work, and no settings file is
// refused: eight lines, all fine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "common/protocol.h"
#include "test_support.h"

namespace helper {
namespace {

TEST(SelfCheckLabTest, AllIsWellWhereEverythingRuns) {
  HELPER_REQUIRE_LAB();
  const test::ScratchDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  const test::RunResult run =
      test::Run(test::ClientPath(), {"--self-check"},
                {"XDG_RUNTIME_DIR=" + runtime.path(), "XDG_CONFIG_HOME=" + runtime.path()});
  const std::string pid = test::ReadFile(runtime.File(std::string(kServiceName) + ".lock"));
  if (!pid.empty()) ::kill(std::atoi(pid.c_str()), SIGKILL);

  EXPECT_EQ(run.status, 0) << run.out << run.err;
  std::istringstream lines(run.out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_EQ(line.rfind("ok: ", 0), 0u) << line;
  }
  EXPECT_EQ(count, 8) << run.out;
  EXPECT_NE(run.out.find("ok: ICMP probe of 127.0.0.1 answered"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace helper
