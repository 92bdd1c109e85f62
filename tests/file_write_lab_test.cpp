// SPDX-License-Identifier: MIT
// The URL write on a file system that runs out of room: inside the lab's own
// mount namespace a tiny tmpfs stands in for a full disk. Its attributes kept,
// on the same kind of file system.
#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "XPCService/file_operations.h"
#include "XPCService/service_exported.h"
#include "base/unique_fd.h"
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

// The same through the real helper-client and a service of the test's own,
// for the files that are written in place: the target of a link, and a file
// with a second hard link. The room for the new text is taken before the old
// is overwritten, so the old text outlives a write that does not fit.
class FileWriteClientLabTest : public ::testing::Test {
 protected:
  void SetUp() override { HELPER_REQUIRE_LAB(); }
  void TearDown() override {
    for (pid_t pid : test::ServicesOf(runtime_.path())) ::kill(pid, SIGKILL);
  }

  // The reply the client prints: "TRUE" or "FALSE".
  std::string Write(const std::string& path, const std::string& contents) const {
    const test::RunResult run =
        test::Run(test::ClientPath(),
                  {"WriteDictionaryToPlistFile_XPC", "file://" + path, contents},
                  {"XDG_RUNTIME_DIR=" + runtime_.path()});
    const std::string prefix = "WriteDictionaryToPlistFile_XPC=";
    EXPECT_EQ(run.out.rfind(prefix, 0), 0u) << run.out << run.err;
    return run.out.size() > prefix.size()
               ? run.out.substr(prefix.size(), run.out.size() - prefix.size() - 1)
               : run.out;
  }

  test::ScratchDir runtime_;
};

// Fills the file system under `dir` until it takes no more.
void FillUp(const std::string& dir) {
  const std::string filler = dir + "/filler";
  const UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  const std::string page(4096, 'f');
  while (::write(fd.get(), page.data(), page.size()) > 0) {
  }
  while (::write(fd.get(), page.data(), 1) > 0) {
  }
  ASSERT_EQ(errno, ENOSPC);
}

TEST_F(FileWriteClientLabTest, AnInPlaceWriteThatDoesNotFitLeavesTheOldTextWhole) {
  const std::string old_contents =
      "<dict><key>old</key><string>" + std::string(5000, 'o') + "</string></dict>";
  const struct {
    const char* title;
    bool hard_link;  // else the client names a symbolic link to the file
    bool filled;     // else the new text is larger than the whole file system
  } cases[] = {
      {"through a link, larger than the file system", false, false},
      {"through a link, one page more than the old text on a full file system", false, true},
      {"a second hard link, larger than the file system", true, false},
      {"a second hard link, one page more than the old text on a full file system", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TinyFileSystem fs("size=64k,mode=0755");
    ASSERT_TRUE(fs.mounted()) << "tmpfs: " << fs.error();
    const std::string file = fs.File("settings.plist");
    const std::string other = fs.File("other-name");
    test::WriteFile(file, old_contents);
    ASSERT_EQ(c.hard_link ? ::link(file.c_str(), other.c_str())
                          : ::symlink(file.c_str(), other.c_str()),
              0);
    const std::string named = c.hard_link ? file : other;
    if (c.filled) FillUp(fs.path());
    // A command-line word holds at most 128 KiB.
    const size_t new_size = c.filled ? old_contents.size() + 4097 : 96 * 1024;

    EXPECT_EQ(Write(named, std::string(new_size, 'n')), "FALSE");
    for (const std::string& name : {file, other}) {
      const std::string now = test::ReadFile(name);
      EXPECT_TRUE(now == old_contents) << name << ": the old text changed, now " << now.size()
                                       << " bytes beginning " << now.substr(0, 16);
    }
    struct stat st;
    ASSERT_EQ(::lstat(other.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), !c.hard_link);
    std::set<std::string> expected = {"settings.plist", "other-name"};
    if (c.filled) expected.insert("filler");
    EXPECT_EQ(Entries(fs.path()), expected);

    // What fits goes through, even on the full file system.
    EXPECT_EQ(Write(named, "<dict/>"), "TRUE");
    EXPECT_EQ(test::ReadFile(other), "<dict/>");
  }
}

// The user's own attributes of a file replaced by rename come along.
TEST_F(FileWriteClientLabTest, AReplacedFileKeepsItsUserAttributes) {
  TinyFileSystem fs("size=1m,mode=0755");
  ASSERT_TRUE(fs.mounted()) << "tmpfs: " << fs.error();
  const std::string file = fs.File("settings.plist");
  test::WriteFile(file, "old");
  if (::setxattr(file.c_str(), "user.origin", "printer", 7, 0) != 0) {
    GTEST_SKIP() << "this kernel's tmpfs holds no user attributes: " << std::strerror(errno);
  }
  ASSERT_EQ(::setxattr(file.c_str(), "user.empty", "", 0, 0), 0);
  struct stat before;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  EXPECT_EQ(Write(file, "<dict/>"), "TRUE");
  EXPECT_EQ(test::ReadFile(file), "<dict/>");
  struct stat after;
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "expected the file to be replaced by rename";
  char value[16];
  const ssize_t n = ::getxattr(file.c_str(), "user.origin", value, sizeof value);
  EXPECT_EQ(n < 0 ? std::string("<none>") : std::string(value, static_cast<size_t>(n)), "printer");
  EXPECT_EQ(::getxattr(file.c_str(), "user.empty", value, sizeof value), 0);
}

}  // namespace
}  // namespace helper
