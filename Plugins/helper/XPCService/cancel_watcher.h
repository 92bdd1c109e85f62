// SPDX-License-Identifier: MIT
// Watches cancel files for growth while the queries that named them run. One
// thread serves every file being watched, so many running queries cost list
// entries, not threads. A watch lasts as long as the handle that Watch()
// gives: the query holds it and drops it when it ends, and from then on
// nothing done to the path cancels anything or deletes anything. A file
// fires when it is a regular file whose size is not 0: the flag is set to 1
// and the file deleted when it holds nothing but cancel bytes at that moment
// and held nothing else when its query named it. A missing or empty file
// keeps being watched until the handle goes.
//
// A path is looked at again when the kernel reports a change that can alter
// what it names or how large that is: each directory that the path's
// resolution passes through (the directories of every symbolic link on the
// way and of its final target included) is watched for changes to the name
// taken there, the file the path ends at for writes through any of its
// names, and the mount table for mounts. With every path reported on, the
// thread sleeps without a timer. Paths the kernel cannot report on (a
// directory on a network file system, no watch to be had) are polled on one
// shared timer, every kCancelPollInterval while few are, less often when
// many are, so that their cost stays within a fixed budget. With nothing
// watched the thread ends and gives back every kernel watch, so an idle
// service neither holds watches nor wakes for mounts.
//
// A sandboxed caller's path is resolved, watched and deleted in its own view
// (caller_paths.h): each directory of the walk is opened beneath the
// caller's root and watched through its descriptor. Mounts inside a sandbox
// are not in the service's mount table, so such paths are walked afresh at
// every sweep as well.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "platform/caller_view.h"

namespace helper {

inline constexpr std::chrono::milliseconds kCancelPollInterval{20};
// Polled paths share this spacing: n of them are each looked at every
// max(kCancelPollInterval, n * kPolledPathSpacing).
inline constexpr std::chrono::microseconds kPolledPathSpacing{500};
// How often a polled path is tried again for the kernel's reports.
inline constexpr std::chrono::seconds kSweepInterval{10};

class CancelWatcher;

// One watch of a cancel file; dropping it ends the watch. Empty when default
// made, moved from, or when the file had fired already as it was handed in.
class CancelWatch {
 public:
  CancelWatch() = default;
  ~CancelWatch();
  CancelWatch(CancelWatch&& other) noexcept;
  CancelWatch& operator=(CancelWatch&& other) noexcept;
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  friend class CancelWatcher;
  CancelWatch(CancelWatcher* watcher, std::string key, uint64_t id)
      : watcher_(watcher), key_(std::move(key)), id_(id) {}
  void End();

  CancelWatcher* watcher_ = nullptr;
  std::string key_;
  uint64_t id_ = 0;
};

class CancelWatcher {
 public:
  // What a watch does to its file when it fires.
  enum class Fired { kDeleteFile, kKeepFile };

  // Whether the kernel's reports are asked for; without them every path is
  // polled, as on a system without inotify.
  enum class Reports { kKernel, kNone };

  explicit CancelWatcher(std::atomic<int32_t>& flag,
                         std::chrono::milliseconds interval = kCancelPollInterval,
                         Reports reports = Reports::kKernel);
  // Stops the watching thread and waits for it. Every CancelWatch it gave
  // must be gone by then.
  ~CancelWatcher();
  CancelWatcher(const CancelWatcher&) = delete;
  CancelWatcher& operator=(const CancelWatcher&) = delete;

  // Watches `path` until it fires or the handle is dropped. A file that has
  // grown already fires here, on the calling thread, before the caller's
  // first look at the flag; the handle is then empty. The same path may be
  // watched more than once: each watch fires on its own, and a watch that
  // looks after another one has deleted the file finds nothing and keeps
  // watching. When any watch of a path keeps its file, a firing leaves the
  // file in place. Once the handle is dropped, no firing of this watch is
  // under way and none follows. `path` is the one that `view`'s caller
  // named; the same text in two views is two paths.
  [[nodiscard]] CancelWatch Watch(std::string path, Fired fired = Fired::kDeleteFile,
                                  const CallerView& view = CallerView::Host());

  // Watches neither fired nor dropped.
  size_t watched() const;
  // Of those, the paths on the polling timer.
  size_t polled() const;

 private:
  friend class CancelWatch;

  // The root a path is resolved beneath, the watcher's own copy of the
  // caller's, so that it outlives the caller's connection; null for the
  // host's view. A copy that could not be made stays invalid: its paths are
  // never found, never the host's instead.
  using Root = std::shared_ptr<const UniqueFd>;

  // What the kernel is asked to report for one watched path.
  struct Group {
    std::string path;                 // the key: the view and the name
    std::string name;                 // the path as its caller named it
    Root root;
    std::vector<int> wds;             // inotify watches held, one count each in wd_users_
    std::vector<std::string> keys;    // entries of index_ naming this path
    bool polled = false;
  };

  struct Live {
    uint64_t id;
    Fired fired;
    std::string name;
    Root root;
  };

  void Run();
  void Wake();
  void End(const std::string& path, uint64_t id);
  // Drops watch `id` of the path that `it` points at, under the lock, and the
  // path with its last watch; true when that was the last.
  bool DropLive(std::unordered_map<std::string, std::vector<Live>>::iterator it, uint64_t id);
  // Sets the flag and deletes the file when it may go; false when the path
  // names no grown regular file. `keep`: some watch of it keeps the file.
  bool Fire(const std::string& name, const Root& root, bool keep);
  // Fires the path's watches while its file is grown; false when none is
  // left.
  bool Check(const std::string& path);
  // Watches what the group's path depends on, then looks at it. False when
  // the group has fired and is gone.
  bool Arm(const std::string& path);
  void Disarm(Group& group);
  void Remove(const std::string& path);
  void Release(int wd);
  // Watches `name`, or with `fd` not -1 the object that descriptor holds.
  int AddWatch(const std::string& name, uint32_t mask, int fd = -1);
  void ArmAll();
  void PollPass();
  void HandleEvents();
  std::chrono::microseconds PollSpacing() const;
  void Count();

  std::atomic<int32_t>& flag_;
  const std::chrono::milliseconds interval_;

  mutable std::mutex mutex_;
  // Guarded by mutex_: the watches that hold, by key; the keys whose
  // watches came or went since the thread last looked; the path the thread
  // is firing on, whose watches wait for it when they end.
  std::unordered_map<std::string, std::vector<Live>> live_;
  size_t live_count_ = 0;
  uint64_t next_id_ = 1;
  std::vector<std::string> changed_;
  std::string firing_;
  std::condition_variable fired_;
  bool running_ = false;            // guarded by mutex_; the thread is watching
  bool stopping_ = false;           // guarded by mutex_
  std::thread thread_;              // guarded by mutex_

  UniqueFd inotify_;  // invalid: every path is polled
  UniqueFd wake_;     // eventfd: new paths or stopping
  UniqueFd mounts_;   // the mount table, readable for a change; invalid: swept instead

  // Owned by the watching thread.
  std::unordered_map<std::string, Group> groups_;  // key: path
  // "wd/name": the paths that depend on that name in that watched
  // directory; "wd/": the paths that depend on the watched object itself.
  std::unordered_map<std::string, std::unordered_set<std::string>> index_;
  std::unordered_map<int, size_t> wd_users_;  // holders of each inotify watch
  std::unordered_set<std::string> polled_;
  std::atomic<size_t> polled_count_{0};
};

// The watcher of the service process, bound to gCancelFlag.
CancelWatcher& SharedCancelWatcher();

}  // namespace helper
