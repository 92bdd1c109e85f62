// SPDX-License-Identifier: MIT
// Watches cancel files for growth. One thread serves every file being
// watched, so a pile of requests whose files never grow costs list entries,
// not threads. A file fires when it is a regular file whose size is not 0:
// the flag is set to 1 and the file deleted, unless it held the user's data
// when its request named it. A missing or empty file keeps being watched;
// there is no time limit.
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
// many are, so that their cost stays within a fixed budget.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/unique_fd.h"

namespace helper {

inline constexpr std::chrono::milliseconds kCancelPollInterval{20};
// Polled paths share this spacing: n of them are each looked at every
// max(kCancelPollInterval, n * kPolledPathSpacing).
inline constexpr std::chrono::microseconds kPolledPathSpacing{500};
// How often a polled path is tried again for the kernel's reports.
inline constexpr std::chrono::seconds kSweepInterval{10};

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
  // Stops the watching thread and waits for it; files still watched are
  // forgotten.
  ~CancelWatcher();
  CancelWatcher(const CancelWatcher&) = delete;
  CancelWatcher& operator=(const CancelWatcher&) = delete;

  // Watches `path` until it fires. The same path may be watched more than
  // once: each watch fires on its own, and a watch that looks after another
  // one has deleted the file finds nothing and keeps watching. When any
  // watch of a path keeps its file, a firing leaves the file in place.
  void Watch(std::string path, Fired fired = Fired::kDeleteFile);

  // Watches not yet fired, those handed in since the last pass included.
  size_t watched() const;
  // Of those, the paths on the polling timer.
  size_t polled() const;

 private:
  // The watches of one path.
  struct Group {
    std::string path;
    size_t deleting = 0;  // watches that delete the file when they fire
    size_t keeping = 0;   // watches that leave it
    std::vector<int> wds;             // inotify watches held, one count each in wd_users_
    std::vector<std::string> keys;    // entries of index_ naming this path
    bool polled = false;
  };

  void Run();
  void Wake();
  // Fires the group's watches while its file is grown; false when none is
  // left.
  bool Check(Group& group);
  // Watches what the group's path depends on, then looks at it. False when
  // the group has fired and is gone.
  bool Arm(const std::string& path);
  void Disarm(Group& group);
  void Remove(const std::string& path);
  void Release(int wd);
  int AddWatch(const std::string& name, uint32_t mask);
  void ArmAll();
  void PollPass();
  void HandleEvents();
  std::chrono::microseconds PollSpacing() const;
  void Count();

  std::atomic<int32_t>& flag_;
  const std::chrono::milliseconds interval_;

  mutable std::mutex mutex_;
  struct Incoming {
    std::string path;
    Fired fired;
  };
  std::vector<Incoming> incoming_;  // guarded by mutex_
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
  std::atomic<size_t> watched_count_{0};
  std::atomic<size_t> polled_count_{0};
};

// The watcher of the service process, bound to gCancelFlag.
CancelWatcher& SharedCancelWatcher();

}  // namespace helper
