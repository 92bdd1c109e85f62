#include "XPCService/cancel_watcher.h"

#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "XPCService/service_state.h"

namespace helper {

namespace {

using Clock = std::chrono::steady_clock;

// Changes of a name inside a watched directory that can make it a grown file,
// and the directory's own end.
constexpr uint32_t kDirectoryEvents = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                      IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF |
                                      IN_ONLYDIR;

// Only a regular file counts: a directory has a size of its own and must
// neither fire nor be removed.
bool HasGrown(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size != 0;
}

// File systems whose every change is made on this machine and so reported;
// on any other (NFS, FUSE, ...) a remote writer would go unseen.
bool ReportsEveryChange(const std::string& directory) {
  struct statfs fs;
  if (::statfs(directory.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// `path` split at its last '/'; false when the last part cannot name a file.
bool Split(const std::string& path, std::string* directory, std::string* name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *directory = ".";
    *name = path;
  } else {
    *directory = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
  return !name->empty() && *name != "." && *name != "..";
}

}  // namespace

CancelWatcher::CancelWatcher(std::atomic<int32_t>& flag, std::chrono::milliseconds interval)
    : flag_(flag),
      interval_(interval),
      inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

CancelWatcher::~CancelWatcher() {
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    finished = std::move(thread_);
  }
  Wake();
  if (finished.joinable()) finished.join();
}

void CancelWatcher::Wake() {
  if (!wake_) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void CancelWatcher::Watch(std::string path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    incoming_.push_back(std::move(path));
    if (running_ || stopping_) {
      // The thread may be waiting for events: new paths are looked at now.
    } else {
      // A thread that ran out of files has already left its loop for good, so
      // joining it here cannot wait on this lock.
      if (thread_.joinable()) thread_.join();
      try {
        thread_ = std::thread(&CancelWatcher::Run, this);
        running_ = true;
      } catch (const std::system_error&) {
        // No thread now: the path stays queued and the next Watch tries again.
      }
      return;
    }
  }
  Wake();
}

size_t CancelWatcher::watched() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return incoming_.size() + polled_count_.load(std::memory_order_relaxed);
}

void CancelWatcher::Count() {
  size_t n = 0;
  for (const auto& [key, group] : evented_) n += group.count;
  for (const auto& [key, group] : polled_) n += group.count;
  polled_count_.store(n, std::memory_order_relaxed);
}

bool CancelWatcher::Check(Group& group) {
  while (group.count > 0 && HasGrown(group.path)) {
    flag_.store(1, std::memory_order_relaxed);
    ::unlink(group.path.c_str());  // a failure is ignored: the flag is set all the same
    --group.count;
  }
  return group.count > 0;
}

int CancelWatcher::Reportable(const std::string& path, std::string* key) {
  std::string directory, name;
  if (!inotify_ || !Split(path, &directory, &name)) return -1;
  // A link's target, or a file with other names, can grow through a
  // directory we do not watch.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 &&
      (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1))) {
    return -1;
  }
  const int wd = ::inotify_add_watch(inotify_.get(), directory.c_str(), kDirectoryEvents);
  if (wd < 0) return -1;
  if (!wd_users_.contains(wd)) {
    if (!ReportsEveryChange(directory)) {
      ::inotify_rm_watch(inotify_.get(), wd);
      return -1;
    }
    wd_users_[wd] = 0;
  }
  *key = std::to_string(wd) + '/' + name;
  return wd;
}

void CancelWatcher::Release(int wd) {
  const auto it = wd_users_.find(wd);
  if (it == wd_users_.end()) return;
  if (--it->second == 0) {
    wd_users_.erase(it);
    ::inotify_rm_watch(inotify_.get(), wd);
  }
}

void CancelWatcher::File(Group group) {
  // The watch goes in before the look, so that no change after the look can
  // go unreported.
  std::string key;
  const int wd = Reportable(group.path, &key);
  if (wd >= 0) ++wd_users_[wd];
  if (!Check(group)) {
    if (wd >= 0) Release(wd);
    return;
  }
  if (wd < 0) {
    Group& polled = polled_[group.path];
    if (polled.path.empty()) polled.path = group.path;
    polled.count += group.count;
    polled.wd = -1;
    return;
  }
  group.wd = wd;
  auto [it, fresh] = evented_.try_emplace(key, std::move(group));
  if (!fresh) {
    // Another spelling of a path already watched: the same file.
    it->second.count += group.count;
    Release(wd);
  }
}

void CancelWatcher::PollPass() {
  for (auto it = polled_.begin(); it != polled_.end();) {
    it = Check(it->second) ? std::next(it) : polled_.erase(it);
  }
}

void CancelWatcher::Sweep() {
  for (auto it = evented_.begin(); it != evented_.end();) {
    if (Check(it->second)) {
      ++it;
    } else {
      Release(it->second.wd);
      it = evented_.erase(it);
    }
  }
  // Give polled paths another chance to be reported on (a directory that
  // exists by now, a link replaced by a file).
  std::unordered_map<std::string, Group> again;
  again.swap(polled_);
  for (auto& [path, group] : again) File(std::move(group));
}

void CancelWatcher::Demote(int wd) {
  for (auto it = evented_.begin(); it != evented_.end();) {
    if (it->second.wd != wd) {
      ++it;
      continue;
    }
    Group group = std::move(it->second);
    it = evented_.erase(it);
    Group& polled = polled_[group.path];
    if (polled.path.empty()) polled.path = group.path;
    polled.count += group.count;
  }
  wd_users_.erase(wd);
}

void CancelWatcher::HandleEvents() {
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n <= 0) return;  // drained (EAGAIN) or broken: polling goes on regardless
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::copy_n(buffer + at, sizeof event, reinterpret_cast<char*>(&event));
      const char* name = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        Sweep();
      } else if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
        // The directory is gone or now elsewhere: its paths name other things.
        if (wd_users_.contains(event.wd)) {
          if (!(event.mask & IN_IGNORED)) ::inotify_rm_watch(inotify_.get(), event.wd);
          Demote(event.wd);
        }
      } else if (event.len > 0) {
        const auto it = evented_.find(std::to_string(event.wd) + '/' + name);
        if (it == evented_.end()) continue;
        Group group = std::move(it->second);
        evented_.erase(it);
        const int old_wd = group.wd;
        // Looked at again from scratch (the name may now be a link); the old
        // watch is let go only once the new one is in.
        File(std::move(group));
        Release(old_wd);
      }
    }
  }
}

void CancelWatcher::Run() {
  auto next_poll = Clock::now();
  auto next_sweep = Clock::now() + kSweepInterval;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    std::vector<std::string> arrived;
    arrived.swap(incoming_);
    lock.unlock();
    if (wake_) {
      uint64_t ignored;
      [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &ignored, sizeof ignored);
    }
    for (std::string& path : arrived) File(Group{std::move(path), 1, -1});
    const auto now = Clock::now();
    if (now >= next_poll) {
      PollPass();
      next_poll = now + interval_;
    }
    if (now >= next_sweep) {
      Sweep();
      next_sweep = now + kSweepInterval;
    }
    lock.lock();
    Count();
    if (evented_.empty() && polled_.empty() && incoming_.empty()) break;
    if (!incoming_.empty() || stopping_) continue;
    lock.unlock();

    // Until the next poll when something is polled, else until the sweep; a
    // reported change or a new path ends the wait early.
    const auto until = polled_.empty() ? next_sweep : std::min(next_poll, next_sweep);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    int timeout = static_cast<int>(std::clamp<int64_t>(wait.count() + 1, 0, 60000));
    // Without an eventfd a new path waits for one interval at most.
    if (!wake_) timeout = std::min<int>(timeout, static_cast<int>(interval_.count()));
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, timeout) > 0 && (fds[0].revents & POLLIN)) {
      HandleEvents();
    }
    lock.lock();
  }
  // Idle or stopping: the next Watch starts a fresh thread with fresh lists.
  evented_.clear();
  polled_.clear();
  for (const auto& [wd, users] : wd_users_) ::inotify_rm_watch(inotify_.get(), wd);
  wd_users_.clear();
  polled_count_.store(0, std::memory_order_relaxed);
  running_ = false;
}

CancelWatcher& SharedCancelWatcher() {
  static CancelWatcher watcher(gCancelFlag);
  return watcher;
}

}  // namespace helper
