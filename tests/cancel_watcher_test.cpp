#include "XPCService/cancel_watcher.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

namespace helper {
namespace {

using test::ScratchDir;
using test::WriteFile;

// Waits up to a generous bound; only a hang fails, never slowness.
template <typename Pred>
bool WaitFor(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Long enough for many passes at the 20 ms interval.
void LetItPoll() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

size_t ThreadCount() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

TEST(CancelWatcherTest, FiresOnlyOnceTheFileHoldsDataThenDeletesIt) {
  ScratchDir dir;
  const std::string path = dir.File("cancel");
  WriteFile(path, "");
  std::atomic<int32_t> flag{0};
  CancelWatcher watcher(flag);
  watcher.Watch(path);

  LetItPoll();
  EXPECT_EQ(flag.load(), 0) << "an empty file must not cancel";
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(watcher.watched(), 1u);

  WriteFile(path, "\x01");
  ASSERT_TRUE(WaitFor([&] { return flag.load() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return !Exists(path); }));
  EXPECT_TRUE(WaitFor([&] { return watcher.watched() == 0; }));
}

// A missing file, one deleted by someone else, or a directory (which has a
// size of its own) never fires; the watch stays alive for a later file.
TEST(CancelWatcherTest, MissingDeletedOrDirectoryPathsKeepPolling) {
  ScratchDir dir;
  const std::string missing = dir.File("never-made");
  const std::string deleted = dir.File("deleted");
  const std::string directory = dir.File("a-directory");
  WriteFile(deleted, "");
  ASSERT_TRUE(std::filesystem::create_directory(directory));
  WriteFile(directory + "/inside", "data");

  std::atomic<int32_t> flag{0};
  CancelWatcher watcher(flag);
  for (const std::string& p : {missing, deleted, directory}) watcher.Watch(p);
  LetItPoll();
  ASSERT_EQ(::unlink(deleted.c_str()), 0);
  LetItPoll();

  EXPECT_EQ(flag.load(), 0);
  EXPECT_EQ(watcher.watched(), 3u);
  EXPECT_TRUE(Exists(directory + "/inside")) << "a directory must never be removed";

  WriteFile(deleted, "late");
  ASSERT_TRUE(WaitFor([&] { return flag.load() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return !Exists(deleted); }));
  LetItPoll();
  EXPECT_EQ(watcher.watched(), 2u);
}

// Two watches on one file: the first to see it grown deletes it, the other
// then finds nothing and keeps polling.
TEST(CancelWatcherTest, SecondWatchOfAFiredFileKeepsPolling) {
  ScratchDir dir;
  const std::string path = dir.File("shared");
  std::atomic<int32_t> flag{0};
  CancelWatcher watcher(flag);
  watcher.Watch(path);
  watcher.Watch(path);
  WriteFile(path, "x");
  ASSERT_TRUE(WaitFor([&] { return flag.load() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return !Exists(path); }));
  LetItPoll();
  EXPECT_EQ(watcher.watched(), 1u);

  flag = 0;
  WriteFile(path, "again");
  ASSERT_TRUE(WaitFor([&] { return flag.load() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return watcher.watched() == 0; }));
}

TEST(CancelWatcherTest, TenThousandPendingFilesShareOneThread) {
  ScratchDir dir;
  std::atomic<int32_t> flag{0};
  const size_t before = ThreadCount();
  ASSERT_GT(before, 0u);
  {
    CancelWatcher watcher(flag);
    for (int i = 0; i < 10000; ++i) watcher.Watch(dir.File("pending-" + std::to_string(i)));
    // Taking in ten thousand files may outlast one pass on a busy machine.
    EXPECT_TRUE(WaitFor([&] { return watcher.watched() == 10000u; })) << watcher.watched();
    EXPECT_LE(ThreadCount(), before + 1);

    // Still every file is polled: the last one handed in fires.
    WriteFile(dir.File("pending-9999"), "x");
    ASSERT_TRUE(WaitFor([&] { return flag.load() == 1; }));
    EXPECT_TRUE(WaitFor([&] { return watcher.watched() == 9999; }));
  }
  EXPECT_EQ(ThreadCount(), before) << "destruction stops the polling thread";
}

// Growth that reaches the watched path by another road than a write to its
// own name: through links, other names, swapped directories. Each is
// reported by the kernel, none needs the polling timer.
TEST(CancelWatcherTest, GrowthByOtherRoadsIsReportedAndFires) {
  namespace fs = std::filesystem;
  struct Case {
    const char* title;
    // Makes the watched path's setting; returns the path to watch.
    std::function<std::string(ScratchDir&)> setup;
    // Makes the watched path a grown file by that other road.
    std::function<void(ScratchDir&)> grow;
  };
  const Case cases[] = {
      {"symbolic link to a file in another directory",
       [](ScratchDir& d) {
         fs::create_directory(d.File("elsewhere"));
         WriteFile(d.File("elsewhere/target"), "");
         fs::create_symlink(d.File("elsewhere/target"), d.File("link"));
         return d.File("link");
       },
       [](ScratchDir& d) { WriteFile(d.File("elsewhere/target"), "x"); }},
      {"relative links in a chain, through a linked directory",
       [](ScratchDir& d) {
         fs::create_directories(d.File("a/b"));
         WriteFile(d.File("a/b/target"), "");
         fs::create_directory_symlink("a/b", d.File("dirlink"));
         fs::create_symlink("../dirlink/target", d.File("a/hop"));
         fs::create_symlink("a/hop", d.File("link"));
         return d.File("link");
       },
       [](ScratchDir& d) { WriteFile(d.File("a/b/target"), "x"); }},
      {"link to a file not made yet, in a directory not made yet",
       [](ScratchDir& d) {
         fs::create_symlink(d.File("later/target"), d.File("link"));
         return d.File("link");
       },
       [](ScratchDir& d) {
         fs::create_directory(d.File("later"));
         WriteFile(d.File("later/target"), "x");
       }},
      {"link turned to another target",
       [](ScratchDir& d) {
         WriteFile(d.File("first"), "");
         WriteFile(d.File("second"), "");
         fs::create_symlink(d.File("first"), d.File("link"));
         return d.File("link");
       },
       [](ScratchDir& d) {
         fs::create_symlink(d.File("second"), d.File("link.new"));
         fs::rename(d.File("link.new"), d.File("link"));
         WriteFile(d.File("second"), "x");
       }},
      {"directory of the link's target renamed away and replaced",
       [](ScratchDir& d) {
         fs::create_directory(d.File("dir"));
         WriteFile(d.File("dir/target"), "");
         fs::create_symlink(d.File("dir/target"), d.File("link"));
         return d.File("link");
       },
       [](ScratchDir& d) {
         fs::rename(d.File("dir"), d.File("old"));
         fs::create_directory(d.File("new"));
         WriteFile(d.File("new/target"), "x");
         fs::rename(d.File("new"), d.File("dir"));
       }},
      {"second hard link in another directory",
       [](ScratchDir& d) {
         fs::create_directory(d.File("other"));
         WriteFile(d.File("watched"), "");
         fs::create_hard_link(d.File("watched"), d.File("other/alias"));
         return d.File("watched");
       },
       [](ScratchDir& d) { WriteFile(d.File("other/alias"), "x"); }},
      {"watched directory renamed away and replaced",
       [](ScratchDir& d) {
         fs::create_directory(d.File("dir"));
         return d.File("dir/cancel");
       },
       [](ScratchDir& d) {
         fs::rename(d.File("dir"), d.File("old"));
         fs::create_directory(d.File("new"));
         WriteFile(d.File("new/cancel"), "x");
         fs::rename(d.File("new"), d.File("dir"));
       }},
      {"grandparent directory renamed away and replaced",
       [](ScratchDir& d) {
         fs::create_directories(d.File("top/dir"));
         return d.File("top/dir/cancel");
       },
       [](ScratchDir& d) {
         fs::rename(d.File("top"), d.File("old"));
         fs::create_directories(d.File("new/dir"));
         WriteFile(d.File("new/dir/cancel"), "x");
         fs::rename(d.File("new"), d.File("top"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ScratchDir dir;
    std::atomic<int32_t> flag{0};
    CancelWatcher watcher(flag);
    const std::string path = c.setup(dir);
    watcher.Watch(path);
    LetItPoll();
    ASSERT_EQ(flag.load(), 0);
    EXPECT_EQ(watcher.watched(), 1u);
    EXPECT_EQ(watcher.polled(), 0u) << "the kernel reports on this path";
    c.grow(dir);
    ASSERT_TRUE(WaitFor([&] { return flag.load() == 1; }));
    EXPECT_TRUE(WaitFor([&] { return watcher.watched() == 0; }));
  }
}

// Without the kernel's reports every path is on the polling timer, and
// still fires: a plain file, a link, a second watch of a fired file.
TEST(CancelWatcherTest, PolledPathsFireWithoutReports) {
  ScratchDir dir;
  WriteFile(dir.File("target"), "");
  std::filesystem::create_symlink(dir.File("target"), dir.File("link"));
  std::atomic<int32_t> flag{0};
  CancelWatcher watcher(flag, kCancelPollInterval, CancelWatcher::Reports::kNone);
  for (const char* name : {"plain", "link", "plain"}) watcher.Watch(dir.File(name));
  EXPECT_TRUE(WaitFor([&] { return watcher.polled() == 2; })) << "one entry per path";
  LetItPoll();
  EXPECT_EQ(watcher.watched(), 3u);
  EXPECT_EQ(flag.load(), 0);

  WriteFile(dir.File("target"), "x");
  ASSERT_TRUE(WaitFor([&] { return flag.load() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return watcher.watched() == 2; }));
  flag = 0;
  WriteFile(dir.File("plain"), "x");
  ASSERT_TRUE(WaitFor([&] { return flag.load() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return !Exists(dir.File("plain")); }));
  LetItPoll();
  EXPECT_EQ(watcher.watched(), 1u) << "the second watch of plain found it gone";
  EXPECT_EQ(watcher.polled(), 1u);
}

// A link whose old target grows after the link was turned elsewhere no
// longer names a grown file.
TEST(CancelWatcherTest, TheOldTargetOfATurnedLinkDoesNotFire) {
  namespace fs = std::filesystem;
  ScratchDir dir;
  WriteFile(dir.File("first"), "");
  WriteFile(dir.File("second"), "");
  fs::create_symlink(dir.File("first"), dir.File("link"));
  std::atomic<int32_t> flag{0};
  CancelWatcher watcher(flag);
  watcher.Watch(dir.File("link"));
  ASSERT_TRUE(WaitFor([&] { return watcher.watched() == 1; }));
  fs::create_symlink(dir.File("second"), dir.File("link.new"));
  fs::rename(dir.File("link.new"), dir.File("link"));
  WriteFile(dir.File("first"), "x");
  LetItPoll();
  EXPECT_EQ(flag.load(), 0);
  WriteFile(dir.File("second"), "x");
  ASSERT_TRUE(WaitFor([&] { return flag.load() == 1; }));
}

// Many linked files cost watches of the kernel's, not the polling timer.
TEST(CancelWatcherTest, ThousandsOfLinkedFilesAreReportedNotPolled) {
  ScratchDir dir;
  ASSERT_TRUE(std::filesystem::create_directory(dir.File("targets")));
  std::atomic<int32_t> flag{0};
  CancelWatcher watcher(flag);
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = std::to_string(i);
    WriteFile(dir.File("targets/" + n), "");
    std::filesystem::create_symlink(dir.File("targets/" + n), dir.File("link-" + n));
    watcher.Watch(dir.File("link-" + n));
  }
  WriteFile(dir.File("targets/1234"), "x");
  ASSERT_TRUE(WaitFor([&] { return flag.load() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return watcher.watched() == kFiles - 1; }));
  EXPECT_EQ(watcher.polled(), 0u);
  EXPECT_FALSE(Exists(dir.File("link-1234"))) << "the link goes, as a cancel file does";
}

// A watch made for a file that held the user's data fires and leaves it;
// one made for a cancel file, fired beside it, does not delete it either.
TEST(CancelWatcherTest, KeptFilesFireAndStay) {
  ScratchDir dir;
  const std::string path = dir.File("thesis");
  WriteFile(path, "");
  std::atomic<int32_t> flag{0};
  CancelWatcher watcher(flag);
  watcher.Watch(path, CancelWatcher::Fired::kKeepFile);
  watcher.Watch(path, CancelWatcher::Fired::kDeleteFile);
  LetItPoll();
  WriteFile(path, "chapter one");
  ASSERT_TRUE(WaitFor([&] { return flag.load() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return watcher.watched() == 0; }));
  EXPECT_EQ(test::ReadFile(path), "chapter one");
}

// When every watch has fired the thread ends, so that an idle service has no
// watcher to wake; a later watch starts it again.
TEST(CancelWatcherTest, WatchesAfterAnIdlePeriodStillFire) {
  ScratchDir dir;
  std::atomic<int32_t> flag{0};
  const size_t idle = ThreadCount();
  CancelWatcher watcher(flag);
  EXPECT_EQ(ThreadCount(), idle) << "no thread before anything is watched";
  for (int round = 0; round < 3; ++round) {
    const std::string path = dir.File("round-" + std::to_string(round));
    WriteFile(path, "x");
    flag = 0;
    watcher.Watch(path);
    ASSERT_TRUE(WaitFor([&] { return flag.load() == 1; })) << "round " << round;
    ASSERT_TRUE(WaitFor([&] { return watcher.watched() == 0; }));
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == idle; })) << "round " << round;
    LetItPoll();
  }
}

}  // namespace
}  // namespace helper
