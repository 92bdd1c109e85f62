// Polls cancel files for growth. One thread serves every file being watched,
// so a pile of requests whose files never grow costs list entries, not
// threads. A file fires when it is a regular file whose size is not 0: the
// flag is set to 1 and the file deleted. A missing or empty file keeps being
// polled; there is no time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace helper {

inline constexpr std::chrono::milliseconds kCancelPollInterval{20};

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
  void Run();
  // One stat per entry; fired entries are removed.
  void Pass();

  std::atomic<int32_t>& flag_;
  const std::chrono::milliseconds interval_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> incoming_;  // guarded by mutex_
  bool running_ = false;               // guarded by mutex_; the thread is polling
  bool stopping_ = false;              // guarded by mutex_
  std::thread thread_;                 // guarded by mutex_

  // Owned by the polling thread.
  std::vector<std::string> polled_;
  std::atomic<size_t> polled_count_{0};
};

// The watcher of the service process, bound to gCancelFlag.
CancelWatcher& SharedCancelWatcher();

}  // namespace helper
