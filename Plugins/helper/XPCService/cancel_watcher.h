// SPDX-License-Identifier: MIT
// Polls cancel files for growth. One thread serves every file being watched,
// so a pile of requests whose files never grow costs list entries, not
// threads. A file fires when it is a regular file whose size is not 0: the
// flag is set to 1 and the file deleted. A missing or empty file keeps being
// watched; there is no time limit.
//
// Polling ten thousand files every 20 ms would keep a core busy, so a file
// whose directory the kernel can report on (inotify, on a local file system)
// is looked at when its directory reports a change to its name, and once
// every kSweepInterval besides, for changes that reach a file by another road
// (an ancestor directory swapped). Paths the kernel cannot report on — a
// symbolic link, a file with other hard links, a missing directory, a network
// file system — are polled at the interval as before.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/unique_fd.h"

namespace helper {

inline constexpr std::chrono::milliseconds kCancelPollInterval{20};
inline constexpr std::chrono::seconds kSweepInterval{10};

class CancelWatcher {
 public:
  explicit CancelWatcher(std::atomic<int32_t>& flag,
                         std::chrono::milliseconds interval = kCancelPollInterval);
  // Stops the polling thread and waits for it; files still watched are
  // forgotten.
  ~CancelWatcher();
  CancelWatcher(const CancelWatcher&) = delete;
  CancelWatcher& operator=(const CancelWatcher&) = delete;

  // Polls `path` until it fires. The same path may be watched more than once:
  // each entry fires on its own, and an entry that looks after another one
  // has deleted the file finds nothing and keeps polling.
  void Watch(std::string path);

  // Entries not yet fired, those handed in since the last pass included.
  size_t watched() const;

 private:
  // Entries of one path: `count` watches, fired one by one.
  struct Group {
    std::string path;
    size_t count = 0;
    int wd = -1;  // directory watch reporting on it; -1: polled at the interval
  };

  void Run();
  void Wake();
  // Looks at the file once for each entry of the group until one finds it
  // not grown; false when every entry has fired.
  bool Check(Group& group);
  // Checks a new or re-examined group and files it under evented_ or polled_.
  void File(Group group);
  // The directory watch for `path`'s directory when its changes to the
  // path's name are reported, else -1. `key` receives the evented_ key.
  int Reportable(const std::string& path, std::string* key);
  void Release(int wd);
  void PollPass();
  void Sweep();
  void HandleEvents();
  // Every group of a directory whose watch is gone goes back to polling.
  void Demote(int wd);
  void Count();

  std::atomic<int32_t>& flag_;
  const std::chrono::milliseconds interval_;

  mutable std::mutex mutex_;
  std::vector<std::string> incoming_;  // guarded by mutex_
  bool running_ = false;               // guarded by mutex_; the thread is polling
  bool stopping_ = false;              // guarded by mutex_
  std::thread thread_;                 // guarded by mutex_

  UniqueFd inotify_;  // invalid: every path is polled
  UniqueFd wake_;     // eventfd: new paths or stopping

  // Owned by the polling thread.
  std::unordered_map<std::string, Group> evented_;  // key: wd '/' name
  std::unordered_map<std::string, Group> polled_;   // key: path
  std::unordered_map<int, size_t> wd_users_;        // groups per directory watch
  std::atomic<size_t> polled_count_{0};
};

// The watcher of the service process, bound to gCancelFlag.
CancelWatcher& SharedCancelWatcher();

}  // namespace helper
