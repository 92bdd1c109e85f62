// SPDX-License-Identifier: MIT
// helper-client --self-check where nothing can be started: every check has
// its line, the problems name their fix, and the status says so.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace helper {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(SelfCheckTest, AClientWithoutItsServiceSaysWhatIsMissingAndFails) {
  // A copy of the client alone: no service beside it or in ../libexec.
  const test::ScratchDir dir;
  const test::ScratchDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  std::filesystem::copy_file(test::ClientPath(), dir.File("helper-client"));

  const test::RunResult run = test::Run(dir.File("helper-client"), {"--self-check"},
                                              {"XDG_RUNTIME_DIR=" + runtime.path()});
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 6u) << run.out;
  if (lines[1].rfind("ok: ", 0) == 0) GTEST_SKIP() << "a helper-service is installed: " << lines[1];
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(lines[0], "ok: socket directory " + runtime.path());
  EXPECT_EQ(lines[1].rfind("PROBLEM: helper-service not found", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("; fix: install helper-service"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].rfind("PROBLEM: the service does not answer: cannot find helper-service", 0), 0u)
      << lines[2];
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.rfind("ok: ", 0) == 0 || line.find("; fix: ") != std::string::npos) << line;
  }
}

}  // namespace
}  // namespace helper
