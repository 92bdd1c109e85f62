#include "platform/socket_path.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "test_support.h"

namespace helper {
namespace {

TEST(SocketPathTest, RefusesDirectoriesOthersCouldTamperWith) {
  struct Case {
    const char* title;
    mode_t mode;
    unsigned uid_offset;  // added to our uid
    const char* name;     // checked below the scratch directory; "" for itself
    const char* error;    // nullptr: accepted
  };
  const Case cases[] = {
      {"ours, 0700", 0700, 0, "", nullptr},
      {"another user's", 0700, 1, "", "another user"},
      {"group access", 0770, 0, "", "0700"},
      {"other access", 0701, 0, "", "0700"},
      {"a link to a good one", 0700, 0, "link", "not a directory"},
      {"missing", 0700, 0, "missing", "missing"},
  };
  test::ScratchDir dir;
  const std::string link = dir.File("link");
  ASSERT_EQ(::symlink(dir.path().c_str(), link.c_str()), 0);
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(dir.path().c_str(), c.mode), 0);
    const std::string path = c.name[0] ? dir.File(c.name) : dir.path();
    std::string error;
    EXPECT_EQ(CheckPrivateDirectory(path, ::geteuid() + c.uid_offset, &error), c.error == nullptr)
        << c.title;
    if (c.error) {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.title << ": " << error;
    }
  }
  ::chmod(dir.path().c_str(), 0700);
}

TEST(SocketPathTest, AddressesFitOrAreRefused) {
  const std::string longest(sizeof(sockaddr_un::sun_path) - 1, 'p');
  struct Case {
    std::string path;
    bool fits;
  };
  const Case cases[] = {{"/run/s.sock", true}, {longest, true}, {longest + "p", false}};
  for (const Case& c : cases) {
    sockaddr_un addr;
    std::memset(&addr, 0x5A, sizeof addr);  // garbage a fill must not leave behind
    ASSERT_EQ(FillSocketAddress(c.path, &addr), c.fits) << c.path.size();
    if (!c.fits) continue;
    EXPECT_EQ(addr.sun_family, AF_UNIX);
    EXPECT_EQ(std::string(addr.sun_path), c.path);  // terminated
  }
}

TEST(SocketPathTest, TheServiceNameNamesTheSocketAndTheLock) {
  test::ScratchDir runtime;
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1), 0);
  SocketPaths paths;
  std::string error;
  ASSERT_TRUE(ResolveSocketPaths("org.example.One", &paths, &error)) << error;
  EXPECT_EQ(paths.directory, runtime.path());
  EXPECT_EQ(paths.socket, runtime.File("org.example.One.sock"));
  EXPECT_EQ(paths.lock, runtime.File("org.example.One.lock"));

  // A name too long for a socket address is refused, not cut short.
  EXPECT_FALSE(ResolveSocketPaths(std::string(sizeof(sockaddr_un::sun_path), 'n'), &paths, &error));
  EXPECT_NE(error.find("too long"), std::string::npos) << error;
  ::unsetenv("XDG_RUNTIME_DIR");
}

// A squatter's /tmp/<name>-<uid> or a stale $XDG_RUNTIME_DIR (of the user
// that ran su) must not stop the user: the walk goes on to the next place
// that is private, the same for client and service.
TEST(SocketPathTest, PlacesOthersTookArePassedOverForTheNextPrivateOne) {
  const std::string name = "org.example.Walk";
  const std::string uid = std::to_string(::geteuid());
  const bool root = ::geteuid() == 0;
  enum Place { kRuntime, kRunUser, kTmp, kHome, kNone };
  struct Case {
    const char* title;
    bool root_only;  // needs a directory of another owner
    std::function<void(const std::string& base)> setup;
    Place expected;
  };
  auto mkdir_mode = [](const std::string& dir, mode_t mode) {
    ASSERT_EQ(::mkdir(dir.c_str(), mode), 0) << dir;
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0) << dir;
  };
  auto others = [](const std::string& dir) { ASSERT_EQ(::chown(dir.c_str(), 1, 1), 0); };
  const std::string long_runtime(sizeof(sockaddr_un::sun_path) - name.size() - 6, 'r');
  const Case cases[] = {
      {"the runtime directory", false, [&](const std::string& b) { mkdir_mode(b + "/xdg", 0700); },
       kRuntime},
      {"a runtime directory open to others: /run/user", false,
       [&](const std::string& b) {
         mkdir_mode(b + "/xdg", 0755);
         mkdir_mode(b + "/run/" + uid, 0700);
       },
       kRunUser},
      {"another user's runtime directory: /run/user", true,
       [&](const std::string& b) {
         mkdir_mode(b + "/xdg", 0700);
         others(b + "/xdg");
         mkdir_mode(b + "/run/" + uid, 0700);
       },
       kRunUser},
      {"a runtime path too long for a socket: /run/user", false,
       [&](const std::string& b) {
         mkdir_mode(b + "/" + long_runtime, 0700);
         ASSERT_EQ(::symlink((b + "/" + long_runtime).c_str(), (b + "/xdg").c_str()), 0);
         mkdir_mode(b + "/run/" + uid, 0700);
       },
       kRunUser},
      {"nothing in /run/user: the /tmp directory is made", false, [](const std::string&) {}, kTmp},
      {"/tmp name taken by a directory open to others", false,
       [&](const std::string& b) { mkdir_mode(b + "/tmp/" + name + "-" + uid, 0777); }, kHome},
      {"/tmp name taken by another user's directory", true,
       [&](const std::string& b) {
         mkdir_mode(b + "/tmp/" + name + "-" + uid, 0700);
         others(b + "/tmp/" + name + "-" + uid);
       },
       kHome},
      {"/tmp name taken by a link to a private directory", false,
       [&](const std::string& b) {
         mkdir_mode(b + "/elsewhere", 0700);
         ASSERT_EQ(::symlink((b + "/elsewhere").c_str(), (b + "/tmp/" + name + "-" + uid).c_str()),
                   0);
       },
       kHome},
      {"/tmp name taken by a file", false,
       [&](const std::string& b) { test::WriteFile(b + "/tmp/" + name + "-" + uid, ""); }, kHome},
      {"/run/user taken, /tmp taken, home another user's: none", true,
       [&](const std::string& b) {
         mkdir_mode(b + "/run/" + uid, 0755);
         mkdir_mode(b + "/tmp/" + name + "-" + uid, 0777);
         others(b + "/home");
       },
       kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    if (c.root_only && !root) continue;
    test::ScratchDir base;
    const std::string b = base.path();
    ASSERT_EQ(::mkdir((b + "/run").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((b + "/tmp").c_str(), 01777), 0);
    ASSERT_EQ(::mkdir((b + "/home").c_str(), 0755), 0);
    c.setup(b);
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", (b + "/xdg").c_str(), 1), 0);
    ASSERT_EQ(::setenv("HOME", (b + "/home").c_str(), 1), 0);
    const std::string places[] = {b + "/xdg", b + "/run/" + uid, b + "/tmp/" + name + "-" + uid,
                                  b + "/home/.cache/" + name};
    SocketPaths paths;
    std::string error;
    const bool found = detail::ResolveSocketPathsUnder(name, b + "/run", b + "/tmp", &paths, &error);
    ASSERT_EQ(found, c.expected != kNone) << error;
    if (!found) {
      EXPECT_NE(error.find(b + "/home: "), std::string::npos) << error;  // why each was passed
      continue;
    }
    EXPECT_EQ(paths.directory, places[c.expected]);
    EXPECT_EQ(paths.socket, places[c.expected] + "/" + name + ".sock");
    std::string why;
    EXPECT_TRUE(CheckPrivateDirectory(paths.directory, ::geteuid(), &why)) << why;
  }
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace helper
