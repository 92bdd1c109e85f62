// SPDX-License-Identifier: MIT
// helper-service's command line: every mistake ends with a message that
// names it and status 2, before anything is served.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace helper {
namespace {

TEST(ServiceArgumentsTest, MistakesAreNamedAndEndWithStatusTwo) {
  const test::ScratchDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;  // what standard error must hold
  } cases[] = {
      {{"--idle-exit"}, 2, "--idle-exit wants a value"},
      {{"--ready-fd"}, 2, "--ready-fd wants a value"},
      {{"--idle-exit", "5", "--ready-fd"}, 2, "--ready-fd wants a value"},
      {{"--idle-exit", "0"}, 2, "--idle-exit wants 1 to 86400 seconds"},
      {{"--idle-exit", "5s"}, 2, "--idle-exit wants 1 to 86400 seconds"},
      {{"--ready-fd", "2"}, 2, "--ready-fd wants a descriptor number"},
      {{"--idle"}, 2, "unknown argument '--idle'"},
      {{"--versions"}, 2, "unknown argument '--versions'"},
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--version"}, 0, ""},
  };
  for (const auto& c : cases) {
    const std::string title = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
    // A mistake that were served would run until the guard ends it.
    const test::RunResult r =
        test::Run(test::ServicePath(), c.args, {"XDG_RUNTIME_DIR=" + runtime.path()}, 20);
    EXPECT_EQ(r.status, c.status) << title;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << title << ": " << r.err;
    if (c.args.front() == "--version") {
      // The same line as helper-client's, and of the same version.
      const std::string client = test::Run(test::ClientPath(), {"--version"}).out;
      ASSERT_EQ(client.rfind("helper-client ", 0), 0u) << client;
      EXPECT_EQ(r.out, "helper-service" + client.substr(client.find(' '))) << r.out;
    } else if (c.status == 0) {
      EXPECT_EQ(r.out.rfind("usage: helper-service", 0), 0u) << title;
    }
  }
  for (const pid_t pid : test::ServicesOf(runtime.path())) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace helper
