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

// Changes the watcher's directory events cannot see by themselves: the file
// grows through a link elsewhere, or the watched directory is swapped.
TEST(CancelWatcherTest, GrowthByOtherRoadsStillFires) {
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
         std::filesystem::create_directory(d.File("elsewhere"));
         WriteFile(d.File("elsewhere/target"), "");
         std::filesystem::create_symlink(d.File("elsewhere/target"), d.File("link"));
         return d.File("link");
       },
       [](ScratchDir& d) { WriteFile(d.File("elsewhere/target"), "x"); }},
      {"second hard link in another directory",
       [](ScratchDir& d) {
         std::filesystem::create_directory(d.File("other"));
         WriteFile(d.File("watched"), "");
         std::filesystem::create_hard_link(d.File("watched"), d.File("other/alias"));
         return d.File("watched");
       },
       [](ScratchDir& d) { WriteFile(d.File("other/alias"), "x"); }},
      {"watched directory renamed away and replaced",
       [](ScratchDir& d) {
         std::filesystem::create_directory(d.File("dir"));
         return d.File("dir/cancel");
       },
       [](ScratchDir& d) {
         std::filesystem::rename(d.File("dir"), d.File("old"));
         std::filesystem::create_directory(d.File("new"));
         WriteFile(d.File("new/cancel"), "x");
         std::filesystem::rename(d.File("new"), d.File("dir"));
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
    c.grow(dir);
    ASSERT_TRUE(WaitFor([&] { return flag.load() == 1; }));
    EXPECT_TRUE(WaitFor([&] { return watcher.watched() == 0; }));
  }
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
