#include "XPCService/cancel_watcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "XPCService/service_state.h"

namespace helper {

namespace {

// Only a regular file counts: a directory has a size of its own and must
// neither fire nor be removed.
bool HasGrown(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size != 0;
}

}  // namespace

CancelWatcher::CancelWatcher(std::atomic<int32_t>& flag, std::chrono::milliseconds interval)
    : flag_(flag), interval_(interval) {}

CancelWatcher::~CancelWatcher() {
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    finished = std::move(thread_);
  }
  wake_.notify_all();
  if (finished.joinable()) finished.join();
}

void CancelWatcher::Watch(std::string path) {
  std::lock_guard<std::mutex> lock(mutex_);
  incoming_.push_back(std::move(path));
  if (running_ || stopping_) return;
  // A thread that ran out of files has already left its loop for good, so
  // joining it here cannot wait on this lock.
  if (thread_.joinable()) thread_.join();
  try {
    thread_ = std::thread(&CancelWatcher::Run, this);
    running_ = true;
  } catch (const std::system_error&) {
    // No thread now: the path stays queued and the next Watch tries again.
  }
}

size_t CancelWatcher::watched() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return incoming_.size() + polled_count_.load(std::memory_order_relaxed);
}

void CancelWatcher::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    for (std::string& path : incoming_) polled_.push_back(std::move(path));
    incoming_.clear();
    if (polled_.empty()) break;
    polled_count_.store(polled_.size(), std::memory_order_relaxed);
    lock.unlock();
    Pass();
    lock.lock();
    polled_count_.store(polled_.size(), std::memory_order_relaxed);
    if (polled_.empty() && incoming_.empty()) break;
    wake_.wait_for(lock, interval_, [this] { return stopping_; });
  }
  // Idle or stopping: the next Watch starts a fresh thread.
  running_ = false;
}

void CancelWatcher::Pass() {
  for (size_t i = 0; i < polled_.size();) {
    if (!HasGrown(polled_[i])) {
      ++i;
      continue;
    }
    flag_.store(1, std::memory_order_relaxed);
    ::unlink(polled_[i].c_str());  // a failure is ignored: the flag is set all the same
    polled_[i] = std::move(polled_.back());
    polled_.pop_back();
  }
}

CancelWatcher& SharedCancelWatcher() {
  static CancelWatcher watcher(gCancelFlag);
  return watcher;
}

}  // namespace helper
