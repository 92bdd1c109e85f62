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

#include "XPCService/caller_paths.h"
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

// Opens `path` in the host's view (`root` null) or beneath `*root`.
int OpenIn(const UniqueFd* root, const std::string& path, int flags) {
  return root == nullptr ? ::open(path.c_str(), flags)
                         : OpenInRoot(root->get(), path.c_str(), flags);
}

// Only a regular file counts: a directory has a size of its own and must
// neither fire nor be removed.
bool HasGrown(const std::string& path, const UniqueFd* root) {
  struct stat st;
  if (root == nullptr) {
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size != 0;
  }
  const UniqueFd fd(OpenIn(root, path, O_PATH | O_CLOEXEC));
  return fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size != 0;
}

// The key of `path` in the view of the caller whose root is `root`: the path
// itself for the host's view; else, behind a NUL that no path holds, the
// root's mount and inode, the same for every caller of one sandbox and
// different for any other. A root that cannot tell gets a key of its own.
std::string KeyOf(int root, const std::string& path) {
  if (root < 0) return path;
  static std::atomic<uint64_t> serial{0};
  std::string key(1, '\0');
  struct statx st;
  if (::statx(root, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &st) == 0 &&
      (st.stx_mask & (STATX_INO | STATX_MNT_ID)) == (STATX_INO | STATX_MNT_ID)) {
    key += std::to_string(st.stx_mnt_id) + ':' + std::to_string(st.stx_dev_major) + ':' +
           std::to_string(st.stx_dev_minor) + ':' + std::to_string(st.stx_ino);
  } else {
    key += "watch " + std::to_string(serial.fetch_add(1, std::memory_order_relaxed));
  }
  key += '\0';
  return key + path;
}

// File systems whose every change is made on this machine and so reported;
// on any other (NFS, FUSE, ...) a remote writer would go unseen.
bool ReportsEvery(const struct statfs& fs) {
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

bool ReportsEveryChange(const std::string& name) {
  struct statfs fs;
  return ::statfs(name.c_str(), &fs) == 0 && ReportsEvery(fs);
}

bool ReportsEveryChangeOf(int fd) {
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 && ReportsEvery(fs);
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

bool ReadLinkAt(int dirfd, const std::string& name, std::string* target) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlinkat(dirfd, name.c_str(), buffer, sizeof buffer);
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
      key_(std::move(other.key_)),
      id_(other.id_) {}

CancelWatch& CancelWatch::operator=(CancelWatch&& other) noexcept {
  if (this != &other) {
    End();
    watcher_ = std::exchange(other.watcher_, nullptr);
    key_ = std::move(other.key_);
    id_ = other.id_;
  }
  return *this;
}

void CancelWatch::End() {
  if (watcher_ == nullptr) return;
  watcher_->End(key_, id_);
  watcher_ = nullptr;
}

CancelWatch CancelWatcher::Watch(std::string path, Fired fired, const CallerView& view) {
  const std::string key = KeyOf(view.root(), path);
  Root root;
  if (!view.SeesHostFiles()) {
    // Watches of one view share one copy of its root.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (const auto it = live_.find(key); it != live_.end() && !it->second.empty()) {
        root = it->second.front().root;
      }
    }
    if (!root) root = std::make_shared<const UniqueFd>(::fcntl(view.root(), F_DUPFD_CLOEXEC, 0));
  }
  // A file grown before its query started cancels that query at its first
  // look at the flag, not whenever the thread comes to it.
  if (HasGrown(path, root.get())) {
    bool keep = fired == Fired::kKeepFile;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (const auto it = live_.find(key); it != live_.end()) {
        for (const Live& other : it->second) keep = keep || other.fired == Fired::kKeepFile;
      }
    }
    if (Fire(path, root, keep)) return CancelWatch();
  }
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = next_id_++;
    live_[key].push_back({id, fired, std::move(path), std::move(root)});
    ++live_count_;
    changed_.push_back(key);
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
  return CancelWatch(this, key, id);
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

bool CancelWatcher::Fire(const std::string& path, const Root& root, bool keep) {
  if (!HasGrown(path, root.get())) return false;
  flag_.store(1, std::memory_order_relaxed);
  if (keep) return true;
  // Looked at now, not only when the query began: what the user wrote there
  // since is the user's. A failure to delete is ignored: the flag is set all
  // the same.
  const UniqueFd fd(OpenIn(root.get(), path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd || !HoldsOnlyCancelBytes(fd.get())) return true;
  if (!root) {
    ::unlink(path.c_str());
    return true;
  }
  std::string last;
  const UniqueFd dir = OpenParentInRoot(root->get(), path, &last);
  if (dir) ::unlinkat(dir.get(), last.c_str(), 0);
  return true;
}

bool CancelWatcher::Check(const std::string& path) {
  const Group& group = groups_.at(path);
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
    const bool fired = Fire(group.name, group.root, keep);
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

int CancelWatcher::AddWatch(const std::string& name, uint32_t mask, int fd) {
  // A descriptor's object is reached through its link in /proc, which the
  // kernel follows to the object itself, whatever view it was opened in.
  const std::string target = fd < 0 ? name : "/proc/self/fd/" + std::to_string(fd);
  const uint32_t flags = fd < 0 ? kWatchFlags : IN_MASK_ADD;
  const int wd = ::inotify_add_watch(inotify_.get(), target.c_str(), mask | flags);
  if (wd < 0) return -1;
  if (!wd_users_.contains(wd)) {
    if (fd < 0 ? !ReportsEveryChange(name) : !ReportsEveryChangeOf(fd)) {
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
  // In a caller's view each directory is opened beneath its root and watched
  // through that descriptor, and names are looked up in it.
  std::vector<int> wds;
  std::vector<std::string> keys;
  bool reported = inotify_.valid();
  const UniqueFd* root = group.root.get();
  std::string current = "/";
  if (reported && root == nullptr && !group.name.empty() && group.name.front() != '/') {
    char cwd[PATH_MAX];
    reported = ::getcwd(cwd, sizeof cwd) != nullptr;
    if (reported) current = cwd;
  }
  std::deque<std::string> rest = Components(group.name);
  std::string file;
  UniqueFd file_fd;
  int links = 0;
  while (reported && !rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      current = Parent(current);
      continue;
    }
    const UniqueFd directory(
        root == nullptr ? -1 : OpenIn(root, current, O_PATH | O_DIRECTORY | O_CLOEXEC));
    const int wd = root != nullptr && !directory
                       ? -1
                       : AddWatch(current, kDirectoryEvents, directory.get());
    if (wd < 0) {
      reported = false;
      break;
    }
    wds.push_back(wd);
    keys.push_back(Key(wd, name));
    keys.push_back(Key(wd, ""));
    const std::string next = Join(current, name);
    struct stat st;
    if (root == nullptr
            ? ::lstat(next.c_str(), &st) != 0
            : ::fstatat(directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target;
      if (++links > kMaxLinks) break;
      const bool read = root == nullptr ? ReadLink(next, &target)
                                        : ReadLinkAt(directory.get(), name, &target);
      if (!read) break;
      const std::deque<std::string> parts = Components(target);
      rest.insert(rest.begin(), parts.begin(), parts.end());
      if (target.front() == '/') current = "/";
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      current = next;
      continue;
    }
    if (rest.empty() && S_ISREG(st.st_mode)) {
      file = next;
      if (root != nullptr) {
        file_fd.reset(::openat(directory.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!file_fd) file.clear();  // gone meanwhile: its directory's watch says so
      }
    }
    break;
  }
  if (reported && !file.empty()) {
    const int wd = AddWatch(file, kFileEvents, file_fd.get());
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
      std::string name;
      Root root;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (const auto l = live_.find(path); l != live_.end() && !l->second.empty()) {
          live = true;
          name = l->second.front().name;
          root = l->second.front().root;
        }
      }
      auto [it, fresh] = groups_.try_emplace(path);
      if (!live) {
        // Every watch of it has ended: its kernel watches go back.
        Remove(path);
      } else if (fresh) {
        it->second.path = path;
        it->second.name = std::move(name);
        it->second.root = std::move(root);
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
        std::vector<std::string> paths(polled_.begin(), polled_.end());
        // A mount inside a sandbox is not in the service's mount table.
        for (const auto& [path, group] : groups_) {
          if (group.root && !group.polled) paths.push_back(path);
        }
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
