// SPDX-License-Identifier: MIT
// The URL write on a file system that runs out of room: inside the lab's own
// mount namespace a tiny tmpfs stands in for a full disk.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "XPCService/file_operations.h"
#include "XPCService/service_exported.h"
#include "common/request_string.h"
#include "test_support.h"

namespace helper {
namespace {

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(d);
  return names;
}

// A tmpfs mounted over a scratch directory for the life of the object.
class TinyFileSystem {
 public:
  explicit TinyFileSystem(const std::string& options) {
    mounted_ = ::mount("helper-full", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                       options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~TinyFileSystem() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return dir_.path(); }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  test::ScratchDir dir_;
  bool mounted_ = false;
  std::string error_;
};

std::string WriteThroughService(const std::string& url, const std::string& contents) {
  MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61 service;
  std::string reply = "<no reply>";
  service.writeDictionaryToPlistFile_XPC(request::BuildPlist(url, contents),
                                         [&](const std::string& r) { reply = r; });
  return reply;
}

TEST(FileWriteLabTest, AWriteThatDoesNotFitFailsAndLeavesTheOldFileWhole) {
  HELPER_REQUIRE_LAB();
  const std::string old_contents = "<dict><key>old</key></dict>";
  const struct {
    const char* title;
    const char* mount_options;
    size_t new_size;
    bool room_left;  // for a small write afterwards
  } cases[] = {
      // Old and new file must exist side by side until the rename.
      {"data larger than the free space", "size=64k,mode=0755", 256 * 1024, true},
      {"data a little over what is left", "size=64k,mode=0755", 64 * 1024, true},
      // The root directory and the old file take both inodes: no room for
      // the temporary file at all.
      {"no inode left for the temporary file", "size=64k,nr_inodes=2,mode=0755", 16, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TinyFileSystem fs(c.mount_options);
    ASSERT_TRUE(fs.mounted()) << "tmpfs: " << fs.error();
    const std::string file = fs.File("settings.plist");
    const std::string url = "file://" + file;
    ASSERT_TRUE(writeDictionaryToPlistFile_XPC(url, old_contents));
    ASSERT_EQ(test::ReadFile(file), old_contents);

    const std::string too_big(c.new_size, 'x');
    EXPECT_FALSE(writeDictionaryToPlistFile_XPC(url, too_big));
    EXPECT_EQ(WriteThroughService(url, too_big), "FALSE");
    EXPECT_EQ(test::ReadFile(file), old_contents);
    EXPECT_EQ(Entries(fs.path()), std::set<std::string>{"settings.plist"}) << "a temporary file was left";

    if (!c.room_left) continue;
    // Nothing was lost on the way: a write that fits goes through.
    EXPECT_EQ(WriteThroughService(url, "<dict/>"), "TRUE");
    EXPECT_EQ(test::ReadFile(file), "<dict/>");
  }
}

}  // namespace
}  // namespace helper
