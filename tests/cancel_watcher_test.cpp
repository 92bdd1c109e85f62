#include "XPCService/cancel_watcher.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace helper {
namespace {

using test::ScratchDir;
using test::WaitFor;
using test::WriteFile;

// Long enough for many passes at the 20 ms interval.
void LetItPoll() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

size_t KernelWatches() { return test::InotifyWatchesOf(::getpid()); }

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
  const CancelWatch watch = watcher.Watch(path);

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
  std::vector<CancelWatch> watches;
  for (const std::string& p : {missing, deleted, directory}) watches.push_back(watcher.Watch(p));
  LetItPoll();
  ASSERT_EQ(::unlink(deleted.c_str()), 0);
  LetItPoll();

  EXPECT_EQ(flag.load(), 0);
  EXPECT_EQ(watcher.watched(), 3u);
  EXPECT_TRUE(Exists(directory + "/inside")) << "a directory must never be removed";

  WriteFile(deleted, "\x01");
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
  const CancelWatch first = watcher.Watch(path);
  const CancelWatch second = watcher.Watch(path);
  WriteFile(path, "\x01");
  ASSERT_TRUE(WaitFor([&] { return flag.load() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return !Exists(path); }));
  LetItPoll();
  EXPECT_EQ(watcher.watched(), 1u);

  flag = 0;
  WriteFile(path, "\x01\x01");
  ASSERT_TRUE(WaitFor([&] { return flag.load() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return watcher.watched() == 0; }));
}

// Ten thousand running queries with a cancel file each share one thread;
// once they have ended, nothing of them is left: no watch of ours, none of
// the kernel's, no thread.
TEST(CancelWatcherTest, TenThousandWatchesShareOneThreadAndLeaveNothingOnceEnded) {
  ScratchDir dir;
  std::atomic<int32_t> flag{0};
  const size_t before = ThreadCount();
  ASSERT_GT(before, 0u);
  {
    CancelWatcher watcher(flag);
    std::vector<CancelWatch> watches;
    for (int i = 0; i < 10000; ++i) {
      watches.push_back(watcher.Watch(dir.File("pending-" + std::to_string(i))));
    }
    EXPECT_EQ(watcher.watched(), 10000u);
    EXPECT_LE(ThreadCount(), before + 1);

    // Every file is watched: the last one handed in fires.
    WriteFile(dir.File("pending-9999"), "\x01");
    ASSERT_TRUE(WaitFor([&] { return flag.load() == 1; }));
    EXPECT_TRUE(WaitFor([&] { return watcher.watched() == 9999; }));
    EXPECT_GT(KernelWatches(), 0u);

    watches.clear();
    EXPECT_EQ(watcher.watched(), 0u);
    EXPECT_TRUE(WaitFor([&] { return KernelWatches() == 0; })) << KernelWatches();
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == before; })) << "no thread while idle";

    // Nothing written to those paths now cancels anything or is deleted.
    flag = 0;
    WriteFile(dir.File("pending-0"), "\x01");
    LetItPoll();
    EXPECT_EQ(flag.load(), 0);
    EXPECT_TRUE(Exists(dir.File("pending-0")));
  }
  EXPECT_EQ(ThreadCount(), before);
}

// A watch ends with its handle, whatever else watches nearby: a later write
// to its path neither cancels nor is deleted, while a watch that remains on
// another file of the same directory, whose directory watch the ended one
// shared, still fires.
TEST(CancelWatcherTest, AnEndedWatchNeitherFiresNorDeletes) {
  enum class End { kDrop, kMoveOver };
  const struct {
    const char* title;
    End how;
    bool neighbour_kept;  // a watch of another file in that directory remains
  } cases[] = {
      {"alone, dropped", End::kDrop, false},
      {"replaced by a watch of another file there", End::kMoveOver, false},
      {"beside a neighbour in its directory", End::kDrop, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ScratchDir dir;
    const std::string path = dir.File("notes.txt");
    const std::string neighbour = dir.File("q.cancel");
    WriteFile(path, "");
    WriteFile(neighbour, "");
    std::atomic<int32_t> flag{0};
    CancelWatcher watcher(flag);
    CancelWatch ended = watcher.Watch(path);
    CancelWatch kept;
    if (c.neighbour_kept) kept = watcher.Watch(neighbour);
    ASSERT_TRUE(WaitFor([&] { return KernelWatches() > 0; }));

    if (c.how == End::kDrop) {
      ended = CancelWatch();
    } else {
      ended = watcher.Watch(dir.File("other"));
    }
    EXPECT_EQ(watcher.watched(), c.neighbour_kept || c.how == End::kMoveOver ? 1u : 0u);
    ::unlink(path.c_str());
    WriteFile(path, "real text");
    WriteFile(path, "\x01");
    LetItPoll();
    EXPECT_EQ(flag.load(), 0) << "a write after the end cancelled";
    EXPECT_EQ(test::ReadFile(path), "\x01") << "a file written after the end was touched";

    if (c.neighbour_kept) {
      WriteFile(neighbour, "\x01");
      ASSERT_TRUE(WaitFor([&] { return flag.load() == 1; }));
      EXPECT_TRUE(WaitFor([&] { return !Exists(neighbour); }));
    }
  }
}

// Whether a fired file goes is decided by what it holds when it fires, not
// only by what it held when the watch began: text the user wrote into an
// empty cancel file stays.
TEST(CancelWatcherTest, AFiredFileGoesOnlyWhenItHoldsNothingButCancelBytesThen) {
  const struct {
    const char* title;
    std::string written;
    bool deleted;
  } cases[] = {
      {"one cancel byte", "\x01", true},
      {"several cancel bytes", "\x01\x01\x01", true},
      {"text", "real text", false},
      {"a cancel byte, then text", "\x01x", false},
      {"a zero byte", std::string(1, '\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ScratchDir dir;
    const std::string path = dir.File("cancel");
    WriteFile(path, "");
    std::atomic<int32_t> flag{0};
    CancelWatcher watcher(flag);
    const CancelWatch watch = watcher.Watch(path);
    ASSERT_TRUE(WaitFor([&] { return KernelWatches() > 0; }));
    WriteFile(path, c.written);
    ASSERT_TRUE(WaitFor([&] { return flag.load() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return watcher.watched() == 0; }));
    EXPECT_EQ(Exists(path), !c.deleted);
  }
}

// A file that has grown before its watch begins fires at once, on the
// caller's thread, so the query sees the flag at its first look.
TEST(CancelWatcherTest, AFileGrownAlreadyFiresBeforeWatchReturns) {
  ScratchDir dir;
  const std::string path = dir.File("cancel");
  WriteFile(path, "\x01");
  std::atomic<int32_t> flag{0};
  CancelWatcher watcher(flag);
  const CancelWatch watch = watcher.Watch(path);
  EXPECT_EQ(flag.load(), 1);
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(watcher.watched(), 0u);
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
    const CancelWatch watch = watcher.Watch(path);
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
  std::vector<CancelWatch> watches;
  for (const char* name : {"plain", "link", "plain"}) watches.push_back(watcher.Watch(dir.File(name)));
  EXPECT_TRUE(WaitFor([&] { return watcher.polled() == 2; })) << "one entry per path";
  LetItPoll();
  EXPECT_EQ(watcher.watched(), 3u);
  EXPECT_EQ(flag.load(), 0);

  WriteFile(dir.File("target"), "x");
  ASSERT_TRUE(WaitFor([&] { return flag.load() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return watcher.watched() == 2; }));
  flag = 0;
  WriteFile(dir.File("plain"), "\x01");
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
  const CancelWatch watch = watcher.Watch(dir.File("link"));
  ASSERT_TRUE(WaitFor([&] { return KernelWatches() > 0; }));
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
  std::vector<CancelWatch> watches;
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = std::to_string(i);
    WriteFile(dir.File("targets/" + n), "");
    std::filesystem::create_symlink(dir.File("targets/" + n), dir.File("link-" + n));
    watches.push_back(watcher.Watch(dir.File("link-" + n)));
  }
  WriteFile(dir.File("targets/1234"), "\x01");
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
  const CancelWatch keeping = watcher.Watch(path, CancelWatcher::Fired::kKeepFile);
  const CancelWatch deleting = watcher.Watch(path, CancelWatcher::Fired::kDeleteFile);
  LetItPoll();
  WriteFile(path, "chapter one");
  ASSERT_TRUE(WaitFor([&] { return flag.load() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return watcher.watched() == 0; }));
  EXPECT_EQ(test::ReadFile(path), "chapter one");
}

// When every watch has fired or ended the thread ends and gives back its
// kernel watches, so that an idle service has no watcher to wake, not even
// for mounts; a later watch starts it again.
TEST(CancelWatcherTest, WatchesAfterAnIdlePeriodStillFire) {
  ScratchDir dir;
  std::atomic<int32_t> flag{0};
  const size_t idle = ThreadCount();
  CancelWatcher watcher(flag);
  EXPECT_EQ(ThreadCount(), idle) << "no thread before anything is watched";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string path = dir.File("round-" + std::to_string(round));
    WriteFile(path, "");
    flag = 0;
    CancelWatch watch = watcher.Watch(path);
    if (round == 1) {
      watch = CancelWatch();
    } else {
      WriteFile(path, "\x01");
      ASSERT_TRUE(WaitFor([&] { return flag.load() == 1; }));
    }
    ASSERT_TRUE(WaitFor([&] { return watcher.watched() == 0; }));
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == idle; }));
    EXPECT_EQ(KernelWatches(), 0u);
  }
}

}  // namespace
}  // namespace helper
