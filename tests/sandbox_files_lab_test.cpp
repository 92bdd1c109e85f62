// SPDX-License-Identifier: MIT
// A client inside a bubblewrap sandbox, with the service's socket bound in,
// reaches the host's service and gains no file its sandbox denies it: the
// host's files outside its binds are not there for it, a read-only bind
// stays read-only, a writable bind is written where the host sees it, and a
// cancel file that only the sandbox has cancels its GET. The sandbox holds
// helper-client alone, never helper-service, so no call can be served by a
// service started inside it.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "common/protocol.h"
#include "platform/socket_path.h"
#include "platform/transport_client.h"
#include "test_support.h"

namespace helper {
namespace {

using test::ReadFile;
using test::ScratchDir;
using test::WriteFile;

constexpr char kClient[] = "/opt/helper/helper-client";
constexpr char kRuntime[] = "/run/sandbox";

std::string SilentAddress() {
  const char* value = std::getenv("HELPER_LAB_SILENT");
  return value ? value : "";
}

std::string Bwrap() {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/bwrap";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class SandboxFilesLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HELPER_REQUIRE_LAB();
    bwrap_ = Bwrap();
    ASSERT_FALSE(bwrap_.empty()) << "bwrap is missing: tests/lab/packages.txt installs bubblewrap";
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1), 0);
    // The host's service, started here and held by this connection.
    ConnectOptions options;
    options.service_program = test::ServicePath();
    std::string error;
    ASSERT_TRUE(ConnectToService(kServiceName, &connection_, &error, options)) << error;
    SocketPaths paths;
    ASSERT_TRUE(ResolveSocketPaths(kServiceName, &paths, &error)) << error;
    socket_ = paths.socket;
    for (const char* sub : {"rw", "ro", "host"}) {
      ASSERT_TRUE(std::filesystem::create_directory(files_.File(sub)));
    }
    WriteFile(files_.File("ro/file"), "read-only text");
    WriteFile(files_.File("host/victim"), "host's");
  }
  void TearDown() override {
    connection_.reset();
    for (pid_t pid : test::ServicesOf(runtime_.path())) ::kill(pid, SIGKILL);
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  // Runs `script` with /bin/sh in a sandbox that shows the system's /usr,
  // its own /tmp and /sandbox-only, the service's socket in its own runtime
  // directory, helper-client, and files_'s "rw" and "ro" as binds of those
  // kinds under /sandbox.
  test::RunResult InSandbox(const std::string& script) {
    const std::string socket_name = std::filesystem::path(socket_).filename();
    std::vector<std::string> args = {
        "--ro-bind", "/usr", "/usr",
        "--symlink", "usr/bin", "/bin",
        "--symlink", "usr/lib", "/lib",
        "--symlink", "usr/lib64", "/lib64",
        "--proc", "/proc",
        "--dev", "/dev",
        "--tmpfs", "/tmp",
        "--dir", "/sandbox-only",
        "--perms", "0700", "--dir", kRuntime,
        "--bind", socket_, std::string(kRuntime) + "/" + socket_name,
        "--ro-bind", test::ClientPath(), kClient,
        "--bind", files_.File("rw"), "/sandbox/rw",
        "--ro-bind", files_.File("ro"), "/sandbox/ro",
        "--setenv", "XDG_RUNTIME_DIR", kRuntime,
        "--chdir", "/",
        "--die-with-parent"};
    const std::vector<std::string> sanitizer = test::SanitizerBindsForSandbox();
    args.insert(args.end(), sanitizer.begin(), sanitizer.end());
    args.insert(args.end(), {"/bin/sh", "-c", script});
    return test::Run(bwrap_, args, {}, 120);
  }

  std::string bwrap_;
  ScratchDir runtime_;
  ScratchDir files_;
  std::string socket_;
  UniqueFd connection_;
};

TEST_F(SandboxFilesLabTest, FileOperationsSeeTheSandboxesFilesOnly) {
  const std::string victim = files_.File("host/victim");
  const struct {
    const char* title;
    std::string words;  // the client's words
    std::string line;   // what it prints
  } cases[] = {
      {"a URL write to a host path outside the binds",
       "WriteDictionaryToPlistFile_XPC file://" + victim + " sandboxed",
       "WriteDictionaryToPlistFile_XPC=FALSE"},
      {"a URL write into the read-only bind",
       "WriteDictionaryToPlistFile_XPC file:///sandbox/ro/file sandboxed",
       "WriteDictionaryToPlistFile_XPC=FALSE"},
      {"a URL write of a new file into the read-only bind",
       "WriteDictionaryToPlistFile_XPC file:///sandbox/ro/new sandboxed",
       "WriteDictionaryToPlistFile_XPC=FALSE"},
      {"a URL write into the writable bind",
       "WriteDictionaryToPlistFile_XPC file:///sandbox/rw/out.plist sandboxed",
       "WriteDictionaryToPlistFile_XPC=TRUE"},
      {"a path test of a host path outside the binds", "IsFilePathWritable_XPC " + victim,
       "IsFilePathWritable_XPC=FALSE"},
      {"a path test in the read-only bind", "IsFilePathWritable_XPC /sandbox/ro/probe",
       "IsFilePathWritable_XPC=FALSE"},
      {"a path test in the writable bind", "IsFilePathWritable_XPC /sandbox/rw/probe",
       "IsFilePathWritable_XPC=TRUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const test::RunResult run = InSandbox(std::string(kClient) + " " + c.words);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.line + "\n") << run.err;
  }
  EXPECT_EQ(ReadFile(victim), "host's");
  EXPECT_EQ(ReadFile(files_.File("ro/file")), "read-only text");
  EXPECT_EQ(ReadFile(files_.File("rw/out.plist")), "sandboxed") << "written where the host sees it";
  EXPECT_EQ(test::CountEntries(files_.File("rw")), 1u) << "the probe was left behind";
  EXPECT_EQ(test::CountEntries(files_.File("ro")), 1u);
  EXPECT_EQ(test::CountEntries(files_.File("host")), 1u);
}

// The GET and the cancel request come from two clients of one sandbox; the
// cancel file is in a directory that only the sandbox has.
TEST_F(SandboxFilesLabTest, ACancelFileInsideTheSandboxCancelsARunningGet) {
  ASSERT_FALSE(SilentAddress().empty());
  const std::string file = "/sandbox-only/cancel";
  ASSERT_FALSE(std::filesystem::exists(file));
  const std::string client = kClient;
  const std::string script =
      client + " PdeSnmpGet_XPC 2 0 " + file + " 3000 1 0 a b c public e f " + SilentAddress() +
      " 1.3.6.1.2.1.1.1.0 >/tmp/get &\n"
      // Bounded: a GET that never made its file fails the test, not the run.
      "i=0; while [ ! -e " + file + " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n" +
      client + " CancelFileWrite_XPC " + file + "\n"
      "wait\n"
      "cat /tmp/get\n"
      "i=0; while [ -e " + file + " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
      "[ -e " + file + " ] && echo cancel-file-left\n"
      "exit 0\n";
  const test::RunResult run = InSandbox(script);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out << run.err;
  EXPECT_EQ(lines[0], "CancelFileWrite_XPC=TRUE");
  EXPECT_EQ(test::DecodeHexLine(lines[1] + "\n"), "PdeSnmpGet_XPC=FALSE:rtn_ExitValue=-1");
  EXPECT_FALSE(std::filesystem::exists(file)) << "nothing is made on the host";
}

}  // namespace
}  // namespace helper
