#include "platform/socket_path.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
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

}  // namespace
}  // namespace helper
