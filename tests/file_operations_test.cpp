#include "XPCService/file_operations.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "XPCService/service_exported.h"
#include "base/unique_fd.h"
#include "platform/caller_view.h"
#include "test_support.h"

namespace helper {
namespace {

using test::ReadFile;
using test::ScratchDir;
using test::WriteFile;

// A caller whose root is `root`, as a sandboxed caller's is its own.
CallerView ViewOf(const std::string& root) {
  return CallerView(UniqueFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), true);
}

std::string Call(void (MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::*method)(
                     const RequestString&, const ReplyHandler&),
                 const RequestString& request) {
  MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61 service;
  std::string reply;
  int calls = 0;
  (service.*method)(request, [&](const std::string& r) {
    reply = r;
    ++calls;
  });
  EXPECT_EQ(calls, 1);
  return reply;
}

TEST(FileOperationsTest, PathTestLeavesTheFileSystemAsItFoundIt) {
  ScratchDir dir;
  const std::string existing = dir.File("existing");
  WriteFile(existing, "keep me");
  ::chmod(existing.c_str(), 0640);
  EXPECT_TRUE(isFilePathWritable_XPC(existing));
  EXPECT_EQ(ReadFile(existing), "keep me");

  const std::string fresh = dir.File("fresh");
  EXPECT_TRUE(isFilePathWritable_XPC(fresh));
  EXPECT_NE(::access(fresh.c_str(), F_OK), 0) << "a created probe file must be removed";

  EXPECT_FALSE(isFilePathWritable_XPC(dir.path()));  // a directory
  EXPECT_FALSE(isFilePathWritable_XPC(dir.File("missing/x")));

  // A dangling link is not followed into creating (and then deleting) its target.
  const std::string link = dir.File("link");
  ASSERT_EQ(::symlink(dir.File("target").c_str(), link.c_str()), 0);
  EXPECT_FALSE(isFilePathWritable_XPC(link));
  EXPECT_NE(::access(dir.File("target").c_str(), F_OK), 0);
  struct stat st;
  EXPECT_EQ(::lstat(link.c_str(), &st), 0) << "the link must stay";
}

// Another caller changes the name between the test's look at it and the open
// that may create a file; whatever that open made is removed again, and
// nothing else is.
TEST(FileOperationsTest, NeverRemovesAFileSomeoneElseCreatedMeanwhile) {
  struct Case {
    const char* title;
    bool exists;      // the name before the test looks
    bool via_link;    // the name is a link to "target"
    void (*meanwhile)(const std::string& file);
    bool answer;
    const char* left;  // what "target" holds afterwards; null: no such file
  };
  const Case cases[] = {
      {"absent, then made by someone else", false, false,
       [](const std::string& f) { WriteFile(f, "theirs"); }, true, "theirs"},
      // Made afresh by the test then, and removed again, being its own.
      {"present, then removed", true, false, [](const std::string& f) { ::unlink(f.c_str()); },
       true, nullptr},
      {"present, then replaced by another file", true, false,
       [](const std::string& f) {
         WriteFile(f + ".new", "theirs");
         ::rename((f + ".new").c_str(), f.c_str());
       },
       true, "theirs"},
      // The link dangles then: the test must not make what it names.
      {"a link whose target is then removed", true, true,
       [](const std::string& f) { ::unlink(f.c_str()); }, false, nullptr},
  };
  // The same in a caller's view, where the directory is its root and the
  // name is the caller's.
  for (const bool in_view : {false, true}) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.title) + (in_view ? ", in a caller's view" : ""));
    ScratchDir dir;
    const std::string target = dir.File("target");
    const std::string named = c.via_link ? dir.File("link") : target;
    if (c.exists) WriteFile(target, "mine");
    if (c.via_link) {
      ASSERT_EQ(::symlink("target", named.c_str()), 0);
    }
    const CallerView view = in_view ? ViewOf(dir.path()) : CallerView();
    const std::string name = in_view ? named.substr(dir.path().size()) : named;
    EXPECT_EQ(detail::PathWritable(name, [&] { c.meanwhile(target); }, view), c.answer);
    if (c.left != nullptr) {
      EXPECT_EQ(ReadFile(target), c.left);
    } else {
      EXPECT_FALSE(std::filesystem::exists(target)) << "a file was made and kept";
    }
    EXPECT_EQ(test::CountEntries(dir.path()), c.via_link ? 1u : (c.left ? 1u : 0u))
        << "a file was left beside it";
  }
  }
}

// Path tests of one new path at once see each other's probes come and go,
// and the brief file an open makes where a probe has just gone: none of that
// is a file of the user's, and none may make a test answer FALSE.
TEST(FileOperationsTest, PathTestsOfOneNewPathAtOnceAllAnswerTrue) {
  ScratchDir dir;
  const std::string path = dir.File("probe");
  std::atomic<int> refused{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        if (!isFilePathWritable_XPC(path)) ++refused;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(test::CountEntries(dir.path()), 0u) << "a probe was left behind";
}

TEST(FileOperationsTest, PathLengthLimitIs255Bytes) {
  ScratchDir dir;
  std::string at_limit = dir.path() + "/";
  at_limit += std::string(255 - at_limit.size(), 'a');
  ASSERT_EQ(at_limit.size(), 255u);
  EXPECT_TRUE(isFilePathWritable_XPC(at_limit));
  EXPECT_FALSE(isFilePathWritable_XPC(at_limit + "b"));
  EXPECT_FALSE(isFilePathWritable_XPC(std::string("/tmp/a\0b", 8)));
  EXPECT_EQ(Call(&MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::isFilePathWritable_XPC,
                 std::nullopt),
            "FALSE");
}

TEST(FileOperationsTest, UrlWriteReplacesContentsAtomicallyAndKeepsTheMode) {
  ScratchDir dir;
  const std::string path = dir.File("out.plist");
  const auto write = &MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::writeDictionaryToPlistFile_XPC;
  EXPECT_EQ(Call(write, "file://" + path + ":AddURL:END<a>:AddURL:END</a>"), "TRUE");
  EXPECT_EQ(ReadFile(path), "<a>:AddURL:END</a>");

  ::chmod(path.c_str(), 0604);
  EXPECT_EQ(Call(write, "file://localhost" + path + ":AddURL:ENDsecond"), "TRUE");
  EXPECT_EQ(ReadFile(path), "second");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);

  const std::string spaced = dir.File("with space");
  EXPECT_EQ(Call(write, "file://" + dir.path() + "/with%20space:AddURL:ENDx"), "TRUE");
  EXPECT_EQ(ReadFile(spaced), "x");

  const std::string refused[] = {
      "file://" + path,                                    // no tag
      "http://example.invalid/x:AddURL:ENDy",              // not a file URL
      "file://otherhost" + path + ":AddURL:ENDy",          // remote host
      "file:relative/x:AddURL:ENDy",                       // no absolute path
      "not a url" + path + ":AddURL:ENDy",
      "file://" + dir.path() + "/a%00b:AddURL:ENDy",       // embedded NUL
      "file://" + dir.path() + ":AddURL:ENDy",             // a directory
      "file://" + dir.path() + "/missing/x:AddURL:ENDy",
  };
  for (const std::string& request : refused) {
    EXPECT_EQ(Call(write, request), "FALSE") << request;
  }
  EXPECT_EQ(Call(write, std::nullopt), "FALSE");
  EXPECT_EQ(ReadFile(path), "second");
}

// The service acts for an ordinary user. Run as root (as in CI), the cases
// run in a child that has become such a user, so that the kernel's own
// permission checks are what they would be for the service.
constexpr uid_t kUnprivileged = 65534;

bool IsRoot() { return ::geteuid() == 0; }

uid_t ActingUid() { return IsRoot() ? kUnprivileged : ::geteuid(); }
gid_t ActingGid() { return IsRoot() ? kUnprivileged : ::getegid(); }

// Runs `body` as the acting user in a child; its result, or -1 when the child
// failed to run it.
int AsActingUser(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (IsRoot() && (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivileged) != 0 ||
                     ::setuid(kUnprivileged) != 0)) {
      ::_exit(255);
    }
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 255) {
    return -1;
  }
  return WEXITSTATUS(status);
}

ino_t Inode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(FileOperationsTest, UrlWriteHonoursTheFilesPermissionsAndLinks) {
  struct Case {
    const char* title;
    bool root_only;     // needs another owner for the file
    mode_t dir_mode;
    mode_t file_mode;
    bool other_owner;   // file owned by root, group of the acting user
    bool second_link;
    bool writable;      // the path test's and the write's answer
    bool same_inode;    // written in place rather than replaced
  };
  const Case cases[] = {
      {"ordinary file: replaced atomically", false, 0700, 0644, false, false, true, false},
      {"read-only file: refused", false, 0700, 0444, false, false, false, true},
      {"read-only directory: written in place", false, 0500, 0644, false, false, true, true},
      {"second hard link: both names see it", false, 0700, 0644, false, true, true, true},
      {"owner a rename cannot keep: in place", true, 0700, 0664, true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    if (c.root_only && !IsRoot()) continue;  // an ordinary user cannot give a file away
    test::ScratchDir scratch;
    const std::string dir = scratch.File("d");
    const std::string file = dir + "/settings.plist";
    const std::string link = dir + "/other-name";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    WriteFile(file, "old");
    if (c.second_link) {
      ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
    }
    if (IsRoot()) {
      ASSERT_EQ(::chown(scratch.path().c_str(), ActingUid(), ActingGid()), 0);
      ASSERT_EQ(::chown(dir.c_str(), ActingUid(), ActingGid()), 0);
      ASSERT_EQ(::chown(file.c_str(), c.other_owner ? 0 : ActingUid(), ActingGid()), 0);
    }
    ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
    struct stat before;
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    const int answers = AsActingUser([&] {
      return (isFilePathWritable_XPC(file) ? 1 : 0) |
             (writeDictionaryToPlistFile_XPC("file://" + file, "new") ? 2 : 0);
    });
    EXPECT_EQ(answers, c.writable ? 3 : 0) << "1: path test, 2: write";
    EXPECT_EQ(ReadFile(file), c.writable ? "new" : "old");
    if (c.second_link) {
      EXPECT_EQ(ReadFile(link), "new");
    }
    EXPECT_EQ(Inode(file) == before.st_ino, c.same_inode);
    struct stat after;
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              c.second_link ? 2 : 1)
        << "a temporary file was left";
    ::chmod(dir.c_str(), 0700);  // so that the scratch directory can go
  }
}

std::string Attribute(const std::string& path, const char* name) {
  char value[64];
  const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "<none>" : std::string(value, static_cast<size_t>(n));
}

// The user's own attributes of a file stay with it whichever way it is
// written: copied onto the file that replaces it, or, where the user may not
// read them (no read bit for its owner), kept by writing the file in place.
TEST(FileOperationsTest, UrlWriteKeepsTheUsersExtendedAttributes) {
  const struct {
    const char* title;
    mode_t mode;
    bool same_inode;
  } cases[] = {
      {"readable: replaced, attributes copied", 0644, false},
      {"unreadable: written in place", 0200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ScratchDir scratch;
    const std::string file = scratch.File("settings.plist");
    WriteFile(file, "old");
    const std::string binary("\0\x01\xff", 3);
    if (::setxattr(file.c_str(), "user.origin", "printer", 7, 0) != 0) {
      GTEST_SKIP() << "no user attributes on " << scratch.path() << ": " << std::strerror(errno);
    }
    ASSERT_EQ(::setxattr(file.c_str(), "user.binary", binary.data(), binary.size(), 0), 0);
    ASSERT_EQ(::setxattr(file.c_str(), "user.empty", "", 0, 0), 0);
    if (IsRoot()) {
      ASSERT_EQ(::chown(scratch.path().c_str(), ActingUid(), ActingGid()), 0);
      ASSERT_EQ(::chown(file.c_str(), ActingUid(), ActingGid()), 0);
    }
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    const ino_t before = Inode(file);

    EXPECT_EQ(AsActingUser([&] { return writeDictionaryToPlistFile_XPC("file://" + file, "new"); }),
              1);
    EXPECT_EQ(Inode(file) == before, c.same_inode);
    ::chmod(file.c_str(), 0644);
    EXPECT_EQ(ReadFile(file), "new");
    EXPECT_EQ(Attribute(file, "user.origin"), "printer");
    EXPECT_EQ(Attribute(file, "user.binary"), binary);
    EXPECT_EQ(Attribute(file, "user.empty"), "");
    EXPECT_EQ(test::CountEntries(scratch.path()), 1u) << "a temporary file was left";
  }
}

bool IsLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(FileOperationsTest, UrlWriteGoesThroughTheUsersOwnLinksAndLeavesThemLinks) {
  ScratchDir dir;
  const std::string target = dir.File("target");
  const std::string link = dir.File("link");
  WriteFile(target, "old");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_TRUE(writeDictionaryToPlistFile_XPC("file://" + link, "through"));
  EXPECT_EQ(ReadFile(target), "through");
  EXPECT_TRUE(IsLink(link));

  // A dangling link: as `echo x > link`, the kernel creates what it names.
  const std::string absent = dir.File("absent");
  const std::string dangling = dir.File("dangling");
  ASSERT_EQ(::symlink(absent.c_str(), dangling.c_str()), 0);
  EXPECT_TRUE(writeDictionaryToPlistFile_XPC("file://" + dangling, "made"));
  EXPECT_EQ(ReadFile(absent), "made");
  EXPECT_TRUE(IsLink(dangling));

  // One into a directory that is not there stays dangling, and the write fails.
  const std::string nowhere = dir.File("nowhere");
  ASSERT_EQ(::symlink(dir.File("no/such").c_str(), nowhere.c_str()), 0);
  EXPECT_FALSE(writeDictionaryToPlistFile_XPC("file://" + nowhere, "x"));
  EXPECT_TRUE(IsLink(nowhere));
}

TEST(FileOperationsTest, UrlWriteTakesTheLongestNamesTheFileSystemTakes) {
  ScratchDir dir;
  const std::string fresh = dir.File(std::string(255, 'n'));
  const std::string existing = dir.File(std::string(254, 'e') + "x");
  WriteFile(existing, "old");
  for (const std::string& path : {fresh, existing}) {
    EXPECT_TRUE(writeDictionaryToPlistFile_XPC("file://" + path, "new")) << path.size();
    EXPECT_EQ(ReadFile(path), "new");
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            2)
      << "a temporary file was left";
}

// What a caller names can be a FIFO nobody reads or a terminal. Neither may
// hold the service's thread, and a terminal must not become the controlling
// terminal of the service, a session leader as systemd starts it, whose
// hang-up would then end it.
TEST(FileOperationsTest, FifosAndTerminalsNeitherHoldNorCaptureTheService) {
  ScratchDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);

  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(20);  // a hang ends the child, and the test fails
    if (::setsid() < 0) ::_exit(10);
    int failures = 0;
    for (const std::string& path : {fifo, terminal}) {
      if (!isFilePathWritable_XPC(path)) failures |= 1;
      if (writeDictionaryToPlistFile_XPC("file://" + path, "x")) failures |= 2;  // no regular file
    }
    // Only a controlling terminal opens as /dev/tty.
    if (::open("/dev/tty", O_RDWR | O_NOCTTY) >= 0) failures |= 4;
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung or died: signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: a path test answered FALSE, 2: a URL write answered TRUE, 4: the terminal was taken";
}

TEST(FileOperationsTest, AFileWithoutWriteBitsIsRefusedEvenToTheSuperUser) {
  ScratchDir dir;
  const std::string file = dir.File("locked");
  WriteFile(file, "old");
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  EXPECT_FALSE(isFilePathWritable_XPC(file));
  EXPECT_FALSE(writeDictionaryToPlistFile_XPC("file://" + file, "new"));
  EXPECT_EQ(ReadFile(file), "old");
}

TEST(FileOperationsTest, CreatedFilesGetTheirDocumentedModes) {
  ScratchDir dir;
  const mode_t old = ::umask(077);
  // The path test sets the mask to 002 for good; later creations follow it.
  EXPECT_TRUE(isFilePathWritable_XPC(dir.File("probe")));
  EXPECT_TRUE(writeDictionaryToPlistFile_XPC("file://" + dir.File("new"), "x"));
  struct stat st;
  ASSERT_EQ(::stat(dir.File("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  ::umask(old);
}

// A sandboxed caller's paths are its own: beneath its root, "..", a link to
// an absolute path and the host's own names all stay inside it, so nothing
// outside is created, replaced or removed. The root here is a directory of
// the scratch directory; "victim" beside it stands for the host's files.
class CallerViewFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_ + "/inner").c_str(), 0755), 0);
    WriteFile(victim_, "host's");
    WriteFile(root_ + "/inner/existing", "sandbox's");
    const std::pair<std::string, std::string> links[] = {
        {"abs-out", victim_},             // the host's name of the host's file
        {"dir-out", dir_.path()},         // the host's name of a host directory
        {"abs-in", "/inner/target"},      // absolute, as the caller sees it
        {"up", "../../../../victim"},     // climbs past the root
        {"dangling", "/../made"},
    };
    for (const auto& [name, target] : links) {
      ASSERT_EQ(::symlink(target.c_str(), (root_ + "/" + name).c_str()), 0);
    }
    view_ = ViewOf(root_);
    ASSERT_FALSE(view_.SeesHostFiles());
    entries_ = test::CountEntries(root_);
  }

  // Nothing outside the root changed, and nothing appeared or went inside it
  // but `added` names.
  void ExpectOutsideUntouched(size_t added = 0) {
    EXPECT_EQ(ReadFile(victim_), "host's");
    EXPECT_EQ(test::CountEntries(dir_.path()), 2u) << "something was made beside the root";
    EXPECT_EQ(test::CountEntries(root_), entries_ + added);
    EXPECT_EQ(ReadFile(root_ + "/inner/existing"), "sandbox's");
  }

  ScratchDir dir_;
  const std::string root_ = dir_.File("root");
  const std::string victim_ = dir_.File("victim");
  CallerView view_;
  size_t entries_ = 0;
};

TEST_F(CallerViewFilesTest, UrlWritesLandInsideTheRootOnly) {
  struct Case {
    const char* title;
    std::string path;     // the URL's path
    const char* written;  // where the text lands, beneath the root; null: FALSE
  };
  const Case cases[] = {
      {"a new file", "/new.plist", "/new.plist"},
      {"\"..\" past the root", "/../victim", "/victim"},
      {"\"..\" inside, then past the root", "/inner/../../victim", "/victim"},
      {"a relative link that climbs past the root", "/up", "/victim"},
      {"an absolute link, resolved in the view", "/abs-in", "/inner/target"},
      {"a link to the host's name of a host file", "/abs-out", nullptr},
      {"a link to a host directory", "/dir-out/victim", nullptr},
      {"the host's own name of a host file", victim_, nullptr},
      {"the root's \"..\"", "/..", nullptr},
      {"a missing directory", "/missing/x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::filesystem::remove_all(root_);  // a fresh root for each case
    SetUp();
    const bool answer = writeDictionaryToPlistFile_XPC("file://" + c.path, "text", view_);
    EXPECT_EQ(answer, c.written != nullptr);
    if (c.written != nullptr) {
      EXPECT_EQ(ReadFile(root_ + c.written), "text");
      const bool in_inner = std::string(c.written).rfind("/inner/", 0) == 0;
      ExpectOutsideUntouched(in_inner ? 0 : 1);
    } else {
      ExpectOutsideUntouched();
    }
  }
}

// The careful replace (a temporary file renamed over the name, the mode and
// the user's attributes carried over) happens in the view's directory; a
// link there is written through, in place, and stays a link.
TEST_F(CallerViewFilesTest, UrlWriteReplacesInsideTheView) {
  const std::string existing = root_ + "/inner/existing";
  ::chmod(existing.c_str(), 0640);
  const bool has_xattr = ::setxattr(existing.c_str(), "user.note", "kept", 4, 0) == 0;
  const ino_t before = Inode(existing);
  ASSERT_TRUE(writeDictionaryToPlistFile_XPC("file:///inner/existing", "replaced", view_));
  EXPECT_EQ(ReadFile(existing), "replaced");
  EXPECT_NE(Inode(existing), before) << "replaced by a rename";
  struct stat st;
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (has_xattr) {
    char value[8] = {};
    EXPECT_EQ(::getxattr(existing.c_str(), "user.note", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
  }

  ASSERT_EQ(::symlink("/inner/existing", (root_ + "/to-existing").c_str()), 0);
  const ino_t replaced = Inode(existing);
  ASSERT_TRUE(writeDictionaryToPlistFile_XPC("file:///to-existing", "in place", view_));
  EXPECT_EQ(ReadFile(existing), "in place");
  EXPECT_EQ(Inode(existing), replaced) << "written through the link, in place";
  EXPECT_TRUE(std::filesystem::is_symlink(root_ + "/to-existing"));
  EXPECT_EQ(ReadFile(victim_), "host's");
  EXPECT_EQ(test::CountEntries(root_ + "/inner"), 1u) << "a temporary file was left";
}

TEST_F(CallerViewFilesTest, PathTestProbesInsideTheRootOnly) {
  struct Case {
    const char* title;
    std::string path;
    bool answer;
  };
  const Case cases[] = {
      {"a new name", "/probe", true},
      {"a relative name, from the root", "probe", true},
      {"\"..\" past the root, where the host has a file", "/../victim", true},
      {"an existing file", "/inner/existing", true},
      {"the host's own name of a host file", victim_, false},
      {"the host's own name of a new file", dir_.File("fresh"), false},
      {"a link to the host's name of a host file", "/abs-out", false},
      {"a dangling link is never followed into creating", "/dangling", false},
      {"a directory", "/inner", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(isFilePathWritable_XPC(c.path, view_), c.answer);
    ExpectOutsideUntouched();
    EXPECT_FALSE(std::filesystem::exists(root_ + "/made"));
    EXPECT_FALSE(std::filesystem::exists(dir_.File("made")));
  }
}

// The exported methods take the connection's view.
TEST_F(CallerViewFilesTest, ExportedMethodsUseTheConnectionsView) {
  MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61 service(
      std::make_shared<const CallerView>(ViewOf(root_)));
  std::string reply;
  service.writeDictionaryToPlistFile_XPC("file:///../victim:AddURL:ENDmine",
                                         [&](const std::string& r) { reply = r; });
  EXPECT_EQ(reply, "TRUE");
  EXPECT_EQ(ReadFile(root_ + "/victim"), "mine");
  service.isFilePathWritable_XPC(victim_, [&](const std::string& r) { reply = r; });
  EXPECT_EQ(reply, "FALSE");
  ExpectOutsideUntouched(1);
}

}  // namespace
}  // namespace helper
