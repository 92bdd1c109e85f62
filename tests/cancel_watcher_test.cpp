#include "XPCService/cancel_watcher.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "platform/caller_view.h"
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

// A caller whose root is `root`, as a sandboxed caller's is its own.
std::unique_ptr<CallerView> ViewOf(const std::string& root) {
  return std::make_unique<CallerView>(
      UniqueFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), true);
}

// A sandboxed caller's cancel file is the one its own view names: its links
// and ".." resolve beneath its root, the kernel reports on it there, and the
// file that goes when it fires is that one. What the host's name of the same
// text holds never fires it.
TEST(CancelWatcherInViewTest, WatchesTheFileTheCallerNamed) {
  namespace fs = std::filesystem;
  struct Case {
    const char* title;
    std::string name;   // as the caller names it
    const char* grown;  // what grows, beneath the root
    const char* gone;   // the name that goes when it fires: a link itself, as on the host
  };
  const Case cases[] = {
      {"an absolute name", "/dir/cancel", "/dir/cancel", "/dir/cancel"},
      {"a relative name, from the root", "dir/cancel", "/dir/cancel", "/dir/cancel"},
      {"\"..\" past the root", "/../../dir/cancel", "/dir/cancel", "/dir/cancel"},
      {"an absolute link, resolved in the view", "/link", "/dir/target", "/link"},
      {"a link that climbs past the root", "/dir/up", "/dir/cancel", "/dir/up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ScratchDir dir;
    const std::string root = dir.File("root");
    fs::create_directories(root + "/dir");
    fs::create_directories(dir.File("dir"));  // the host's "dir" beside the root
    fs::create_symlink("/dir/target", root + "/link");
    fs::create_symlink("../../../dir/cancel", root + "/dir/up");
    WriteFile(root + c.grown, "");
    WriteFile(dir.File(c.grown), "");  // the same name outside the root
    std::atomic<int32_t> flag{0};
    CancelWatcher watcher(flag);
    std::unique_ptr<CallerView> view = ViewOf(root);
    const CancelWatch watch = watcher.Watch(c.name, CancelWatcher::Fired::kDeleteFile, *view);
    // The connection may go before its GET's watch does: the watcher keeps
    // its own hold on the root.
    view.reset();
    LetItPoll();
    EXPECT_EQ(watcher.polled(), 0u) << "the kernel reports on this path";

    WriteFile(dir.File(c.grown), "\x01");
    LetItPoll();
    EXPECT_EQ(flag.load(), 0) << "a file outside the view fired";
    EXPECT_TRUE(Exists(dir.File(c.grown)));

    WriteFile(root + c.grown, "\x01");
    ASSERT_TRUE(WaitFor([&] { return flag.load() == 1; }));
    EXPECT_TRUE(WaitFor([&] { return !Exists(root + c.gone); }));
    EXPECT_TRUE(WaitFor([&] { return watcher.watched() == 0; }));
    EXPECT_EQ(test::ReadFile(dir.File(c.grown)), "\x01") << "only the view's file goes";
  }
}

// The same text in two views and the host's are three files, each watched
// on its own; a file grown before the watch fires at once in its own view.
TEST(CancelWatcherInViewTest, TheSameNameInTwoViewsIsTwoFiles) {
  ScratchDir dir;
  const std::string a = dir.File("a");
  const std::string b = dir.File("b");
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  const std::string host = dir.File("cancel");
  for (const std::string& file : {a + "/cancel", b + "/cancel", host}) WriteFile(file, "");
  std::atomic<int32_t> flag{0};
  CancelWatcher watcher(flag);
  const std::unique_ptr<CallerView> in_a = ViewOf(a);
  const std::unique_ptr<CallerView> in_b = ViewOf(b);
  const CancelWatch watch_a = watcher.Watch("/cancel", CancelWatcher::Fired::kDeleteFile, *in_a);
  const CancelWatch watch_b = watcher.Watch("/cancel", CancelWatcher::Fired::kDeleteFile, *in_b);
  const CancelWatch watch_host = watcher.Watch(host);
  EXPECT_TRUE(WaitFor([&] { return watcher.watched() == 3; }));

  WriteFile(b + "/cancel", "\x01");
  ASSERT_TRUE(WaitFor([&] { return flag.load() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return watcher.watched() == 2; }));
  EXPECT_FALSE(Exists(b + "/cancel"));
  EXPECT_TRUE(Exists(a + "/cancel"));
  EXPECT_TRUE(Exists(host));

  flag = 0;
  WriteFile(a + "/cancel", "\x01");
  const CancelWatch again = watcher.Watch("/cancel", CancelWatcher::Fired::kDeleteFile, *in_a);
  EXPECT_EQ(flag.load(), 1) << "a grown file fires before Watch returns";
  EXPECT_FALSE(Exists(a + "/cancel"));
  EXPECT_TRUE(Exists(host));
}

}  // namespace
}  // namespace helper
