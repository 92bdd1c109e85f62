#include "XPCService/cancel_watcher.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

namespace helper {
namespace {

using testing::ScratchDir;
using testing::WriteFile;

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
    LetItPoll();
    EXPECT_LE(ThreadCount(), before + 1);
    EXPECT_EQ(watcher.watched(), 10000u);

    // Still every file is polled: the last one handed in fires.
    WriteFile(dir.File("pending-9999"), "x");
    ASSERT_TRUE(WaitFor([&] { return flag.load() == 1; }));
    EXPECT_TRUE(WaitFor([&] { return watcher.watched() == 9999; }));
  }
  EXPECT_EQ(ThreadCount(), before) << "destruction stops the polling thread";
}

// When every watch has fired the thread ends; a later watch starts it again.
TEST(CancelWatcherTest, WatchesAfterAnIdlePeriodStillFire) {
  ScratchDir dir;
  std::atomic<int32_t> flag{0};
  CancelWatcher watcher(flag);
  for (int round = 0; round < 3; ++round) {
    const std::string path = dir.File("round-" + std::to_string(round));
    WriteFile(path, "x");
    flag = 0;
    watcher.Watch(path);
    ASSERT_TRUE(WaitFor([&] { return flag.load() == 1; })) << "round " << round;
    ASSERT_TRUE(WaitFor([&] { return watcher.watched() == 0; }));
    LetItPoll();
  }
}

}  // namespace
}  // namespace helper
