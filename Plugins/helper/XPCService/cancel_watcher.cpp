#include "XPCService/cancel_watcher.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <system_error>
#include <utility>

#include "XPCService/cancel_file.h"
#include "XPCService/service_state.h"

namespace helper {

namespace {

using Clock = std::chrono::steady_clock;

// Changes to a name inside a directory that the path passes through, and
// changes to the directory itself (its permissions, its end, its move).
constexpr uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Writes to the file the path ends at, through whichever of its names.
constexpr uint32_t kFileEvents = IN_MODIFY;
// Masks add up: an object watched for two reasons keeps both.
constexpr uint32_t kWatchFlags = IN_DONT_FOLLOW | IN_MASK_ADD;

// As many links as the kernel follows in one path before it gives up.
constexpr int kMaxLinks = 40;

// Only a regular file counts: a directory has a size of its own and must
// neither fire nor be removed.
bool HasGrown(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size != 0;
}

// File systems whose every change is made on this machine and so reported;
// on any other (NFS, FUSE, ...) a remote writer would go unseen.
bool ReportsEveryChange(const std::string& name) {
  struct statfs fs;
  if (::statfs(name.c_str(), &fs) != 0) return false;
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

std::deque<std::string> Components(const std::string& path) {
  std::deque<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

std::string Join(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

std::string Parent(const std::string& directory) {
  const size_t slash = directory.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : directory.substr(0, slash);
}

bool ReadLink(const std::string& path, std::string* target) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return false;
  target->assign(buffer, static_cast<size_t>(n));
  return true;
}

std::string Key(int wd, const std::string& name) { return std::to_string(wd) + '/' + name; }

}  // namespace

CancelWatcher::CancelWatcher(std::atomic<int32_t>& flag, std::chrono::milliseconds interval,
                             Reports reports)
    : flag_(flag),
      interval_(interval),
      inotify_(reports == Reports::kKernel ? ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      mounts_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}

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

CancelWatch::~CancelWatch() { End(); }

CancelWatch::CancelWatch(CancelWatch&& other) noexcept
    : watcher_(std::exchange(other.watcher_, nullptr)),
      path_(std::move(other.path_)),
      id_(other.id_) {}

CancelWatch& CancelWatch::operator=(CancelWatch&& other) noexcept {
  if (this != &other) {
    End();
    watcher_ = std::exchange(other.watcher_, nullptr);
    path_ = std::move(other.path_);
    id_ = other.id_;
  }
  return *this;
}

void CancelWatch::End() {
  if (watcher_ == nullptr) return;
  watcher_->End(path_, id_);
  watcher_ = nullptr;
}

CancelWatch CancelWatcher::Watch(std::string path, Fired fired) {
  // A file grown before its query started cancels that query at its first
  // look at the flag, not whenever the thread comes to it.
  if (HasGrown(path)) {
    bool keep = fired == Fired::kKeepFile;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (const auto it = live_.find(path); it != live_.end()) {
        for (const Live& other : it->second) keep = keep || other.fired == Fired::kKeepFile;
      }
    }
    if (Fire(path, keep)) return CancelWatch();
  }
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = next_id_++;
    live_[path].push_back({id, fired});
    ++live_count_;
    changed_.push_back(path);
    if (!running_ && !stopping_) {
      // A thread that ran out of files has already left its loop for good, so
      // joining it here cannot wait on this lock.
      if (thread_.joinable()) thread_.join();
      try {
        thread_ = std::thread(&CancelWatcher::Run, this);
        running_ = true;
      } catch (const std::system_error&) {
        // No thread now: the path stays listed and the next Watch tries again.
      }
    }
  }
  Wake();
  return CancelWatch(this, std::move(path), id);
}

void CancelWatcher::End(const std::string& path, uint64_t id) {
  bool gone = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (const auto it = live_.find(path); it != live_.end() && DropLive(it, id)) {
      changed_.push_back(path);
      gone = true;
    }
    // A firing that began while this watch held may still delete the file;
    // the query that owned it is not over until that is done.
    fired_.wait(lock, [&] { return firing_ != path; });
  }
  if (gone) Wake();
}

bool CancelWatcher::DropLive(std::unordered_map<std::string, std::vector<Live>>::iterator it,
                             uint64_t id) {
  std::vector<Live>& watches = it->second;
  const auto w = std::find_if(watches.begin(), watches.end(),
                              [id](const Live& live) { return live.id == id; });
  if (w != watches.end()) {
    watches.erase(w);
    --live_count_;
  }
  if (!watches.empty()) return false;
  live_.erase(it);
  return true;
}

size_t CancelWatcher::watched() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_count_;
}

size_t CancelWatcher::polled() const { return polled_count_.load(std::memory_order_relaxed); }

void CancelWatcher::Count() { polled_count_.store(polled_.size(), std::memory_order_relaxed); }

bool CancelWatcher::Fire(const std::string& path, bool keep) {
  if (!HasGrown(path)) return false;
  flag_.store(1, std::memory_order_relaxed);
  if (keep) return true;
  // Looked at now, not only when the query began: what the user wrote there
  // since is the user's. A failure to delete is ignored: the flag is set all
  // the same.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd && HoldsOnlyCancelBytes(fd.get())) ::unlink(path.c_str());
  return true;
}

bool CancelWatcher::Check(const std::string& path) {
  for (;;) {
    uint64_t id = 0;
    bool keep = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = live_.find(path);
      if (it == live_.end()) return false;
      id = it->second.front().id;
      for (const Live& live : it->second) keep = keep || live.fired == Fired::kKeepFile;
      firing_ = path;
    }
    const bool fired = Fire(path, keep);
    std::lock_guard<std::mutex> lock(mutex_);
    firing_.clear();
    fired_.notify_all();
    const auto it = live_.find(path);
    if (it == live_.end()) return false;
    if (!fired) return true;
    if (DropLive(it, id)) return false;
    // The next watch looks too: the file is gone, or it stays and fires every
    // watch of it.
  }
}

int CancelWatcher::AddWatch(const std::string& name, uint32_t mask) {
  const int wd = ::inotify_add_watch(inotify_.get(), name.c_str(), mask | kWatchFlags);
  if (wd < 0) return -1;
  if (!wd_users_.contains(wd)) {
    if (!ReportsEveryChange(name)) {
      ::inotify_rm_watch(inotify_.get(), wd);
      return -1;
    }
    wd_users_[wd] = 0;
  }
  ++wd_users_[wd];
  return wd;
}

void CancelWatcher::Release(int wd) {
  const auto it = wd_users_.find(wd);
  if (it == wd_users_.end()) return;  // already gone (IN_IGNORED)
  if (--it->second == 0) {
    wd_users_.erase(it);
    ::inotify_rm_watch(inotify_.get(), wd);
  }
}

void CancelWatcher::Disarm(Group& group) {
  for (const std::string& key : group.keys) {
    const auto it = index_.find(key);
    if (it == index_.end()) continue;
    it->second.erase(group.path);
    if (it->second.empty()) index_.erase(it);
  }
  group.keys.clear();
  for (const int wd : group.wds) Release(wd);
  group.wds.clear();
}

void CancelWatcher::Remove(const std::string& path) {
  const auto it = groups_.find(path);
  if (it == groups_.end()) return;
  Disarm(it->second);
  polled_.erase(path);
  groups_.erase(it);
}

bool CancelWatcher::Arm(const std::string& path) {
  Group& group = groups_.at(path);
  // Walks the path as the kernel resolves it, watching each directory before
  // looking up the name in it, so that no change after the look can go
  // unreported. A name that is missing, a loop of links, or a path through
  // something that is no directory ends the walk: only a change to the
  // watched names can make it go further.
  std::vector<int> wds;
  std::vector<std::string> keys;
  bool reported = inotify_.valid();
  std::string current = "/";
  if (reported && !path.empty() && path.front() != '/') {
    char cwd[PATH_MAX];
    reported = ::getcwd(cwd, sizeof cwd) != nullptr;
    if (reported) current = cwd;
  }
  std::deque<std::string> rest = Components(path);
  std::string file;
  int links = 0;
  while (reported && !rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      current = Parent(current);
      continue;
    }
    const int wd = AddWatch(current, kDirectoryEvents);
    if (wd < 0) {
      reported = false;
      break;
    }
    wds.push_back(wd);
    keys.push_back(Key(wd, name));
    keys.push_back(Key(wd, ""));
    const std::string next = Join(current, name);
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) break;
    if (S_ISLNK(st.st_mode)) {
      std::string target;
      if (++links > kMaxLinks || !ReadLink(next, &target)) break;
      const std::deque<std::string> parts = Components(target);
      rest.insert(rest.begin(), parts.begin(), parts.end());
      if (target.front() == '/') current = "/";
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      current = next;
      continue;
    }
    if (rest.empty() && S_ISREG(st.st_mode)) file = next;
    break;
  }
  if (reported && !file.empty()) {
    const int wd = AddWatch(file, kFileEvents);
    if (wd < 0) {
      reported = false;
    } else {
      wds.push_back(wd);
      keys.push_back(Key(wd, ""));
    }
  }
  if (!reported) {
    for (const int wd : wds) Release(wd);
    wds.clear();
    keys.clear();
  }

  // The new watches are in before the old ones go, so that one both need is
  // never dropped in between.
  std::vector<int> old_wds = std::move(group.wds);
  group.wds.clear();
  Disarm(group);
  group.wds = std::move(wds);
  group.keys = std::move(keys);
  for (const std::string& key : group.keys) index_[key].insert(path);
  for (const int wd : old_wds) Release(wd);
  group.polled = !reported;
  if (group.polled) {
    polled_.insert(path);
  } else {
    polled_.erase(path);
  }

  if (!Check(path)) {
    Remove(path);
    return false;
  }
  return true;
}

void CancelWatcher::ArmAll() {
  std::vector<std::string> paths;
  paths.reserve(groups_.size());
  for (const auto& [path, group] : groups_) paths.push_back(path);
  for (const std::string& path : paths) Arm(path);
}

std::chrono::microseconds CancelWatcher::PollSpacing() const {
  return std::max<std::chrono::microseconds>(
      interval_, kPolledPathSpacing * static_cast<int64_t>(polled_.size()));
}

void CancelWatcher::PollPass() {
  const std::vector<std::string> paths(polled_.begin(), polled_.end());
  for (const std::string& path : paths) {
    if (!Check(path)) Remove(path);
  }
}

void CancelWatcher::HandleEvents() {
  alignas(inotify_event) char buffer[16384];
  std::unordered_set<std::string> changed;
  bool overflow = false;
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n <= 0) break;  // drained (EAGAIN) or broken
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::copy_n(buffer + at, sizeof event, reinterpret_cast<char*>(&event));
      const char* name = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        overflow = true;
        continue;
      }
      if (event.mask & IN_IGNORED) {
        // The watched object is gone: its watch no longer counts.
        wd_users_.erase(event.wd);
      }
      const std::string key = Key(event.wd, event.len > 0 ? std::string(name) : std::string());
      if (const auto it = index_.find(key); it != index_.end()) {
        changed.insert(it->second.begin(), it->second.end());
      }
    }
  }
  if (overflow) {
    ArmAll();
    return;
  }
  for (const std::string& path : changed) {
    if (groups_.contains(path)) Arm(path);
  }
}

void CancelWatcher::Run() {
  auto next_poll = Clock::now();
  auto next_sweep = Clock::now() + kSweepInterval;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    std::vector<std::string> changed;
    changed.swap(changed_);
    lock.unlock();
    if (wake_) {
      uint64_t ignored;
      [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &ignored, sizeof ignored);
    }
    for (const std::string& path : changed) {
      bool live = false;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        live = live_.contains(path);
      }
      auto [it, fresh] = groups_.try_emplace(path);
      if (!live) {
        // Every watch of it has ended: its kernel watches go back.
        Remove(path);
      } else if (fresh) {
        it->second.path = path;
        Arm(path);
      } else if (!Check(path)) {
        Remove(path);
      }
    }
    const auto now = Clock::now();
    if (!polled_.empty() && now >= next_poll) {
      PollPass();
      next_poll = now + PollSpacing();
    }
    if (now >= next_sweep) {
      // Polled paths may be reported on by now (a watch to be had again);
      // without the mount table's reports every path is looked at afresh.
      if (mounts_) {
        const std::vector<std::string> paths(polled_.begin(), polled_.end());
        for (const std::string& path : paths) Arm(path);
      } else {
        ArmAll();
      }
      next_sweep = now + kSweepInterval;
    }
    lock.lock();
    Count();
    if (live_.empty() && changed_.empty()) break;
    if (!changed_.empty() || stopping_) continue;
    lock.unlock();

    // Reported paths need no timer: the wait ends with a report, a new path
    // or a mount. Polled paths wake it at their spacing and the sweep.
    int timeout = -1;
    if (!polled_.empty() || !mounts_) {
      auto until = next_sweep;
      if (!polled_.empty()) until = std::min(until, next_poll);
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(wait.count() + 1, 0, 60000));
    }
    // Without an eventfd a new path waits for one interval at most.
    if (!wake_ && (timeout < 0 || timeout > interval_.count())) {
      timeout = static_cast<int>(interval_.count());
    }
    pollfd fds[3] = {{inotify_.get(), POLLIN, 0},
                     {wake_.get(), POLLIN, 0},
                     {mounts_.get(), POLLPRI, 0}};
    if (::poll(fds, 3, timeout) > 0) {
      if (fds[0].revents & POLLIN) HandleEvents();
      // A mount can put another file under any path.
      if (fds[2].revents & (POLLPRI | POLLERR)) ArmAll();
    }
    lock.lock();
  }
  // Idle or stopping: the next Watch starts a fresh thread with fresh lists.
  groups_.clear();
  index_.clear();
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
