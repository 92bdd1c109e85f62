// SPDX-License-Identifier: MIT
#include "platform/caller_view.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace helper {

namespace {

// Linux 6.5; older C library headers do not name it.
#ifdef SO_PEERPIDFD
constexpr int kPeerPidfd = SO_PEERPIDFD;
#else
constexpr int kPeerPidfd = 77;
#endif

// Debian 12's C library declares pidfd_open without C linkage.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A namespace is told by its link's text, "net:[INODE]": every namespace
// has its own inode on the one nsfs. Reading the link costs less than
// following it to stat that inode.
struct NamespaceId {
  std::array<char, 48> text{};
  size_t size = 0;
  bool operator==(const NamespaceId& other) const {
    return std::string_view(text.data(), size) == std::string_view(other.text.data(), other.size);
  }
};

// `name` under /proc/PID/ (or /proc/self/ when `pid` is 0).
bool ReadNamespace(pid_t pid, const char* name, NamespaceId* id, std::string* error) {
  char path[48];
  if (pid == 0) {
    std::snprintf(path, sizeof path, "/proc/self/%s", name);
  } else {
    std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
  }
  const ssize_t n = ::readlink(path, id->text.data(), id->text.size());
  if (n <= 0 || static_cast<size_t>(n) >= id->text.size()) {
    *error = std::string(path) + ": " + (n < 0 ? std::strerror(errno) : "not a namespace link");
    return false;
  }
  id->size = static_cast<size_t>(n);
  return true;
}

struct OwnNamespaces {
  bool known = false;
  NamespaceId mnt, net;
  std::string error;
};

// The service's own namespaces do not change while it runs.
const OwnNamespaces& Own() {
  static const OwnNamespaces own = [] {
    OwnNamespaces o;
    o.known = ReadNamespace(0, "ns/mnt", &o.mnt, &o.error) &&
              ReadNamespace(0, "ns/net", &o.net, &o.error);
    return o;
  }();
  return own;
}

// The first version of the kernel's answer to PIDFD_GET_INFO (Linux 6.13);
// later kernels take it as it is.
struct PidfdInfo {
  uint64_t mask;
  uint64_t cgroupid;
  uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  int32_t exit_code;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
constexpr uint64_t kPidfdInfoPid = 1;

// The pid from the fdinfo of the pidfd, for kernels before 6.13.
pid_t PidFromFdinfo(int pidfd) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", pidfd);
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  const std::string_view text(buf, static_cast<size_t>(n));
  constexpr std::string_view kField = "\nPid:";
  size_t at = text.find(kField);
  if (at == std::string_view::npos) return 0;
  at += kField.size();
  while (at < text.size() && (text[at] == '\t' || text[at] == ' ')) ++at;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), pid);
  if (ec != std::errc() || end == text.data() + at) return 0;
  return pid;
}

// The pid that a pidfd refers to, as our /proc numbers it: -1 once that
// process has exited (or lives where we cannot see it), 0 when unknown.
pid_t PidOfPidfd(int pidfd) {
  PidfdInfo info{};
  info.mask = kPidfdInfoPid;
  if (::ioctl(pidfd, kPidfdGetInfo, &info) == 0) {
    return (info.mask & kPidfdInfoPid) != 0 ? static_cast<pid_t>(info.pid) : 0;
  }
  if (errno == ESRCH) return -1;
  if (errno == ENOTTY || errno == EINVAL) return PidFromFdinfo(pidfd);
  return 0;
}

}  // namespace

namespace detail {

std::shared_ptr<const CallerView> IdentifyCaller(int connection, PinBy pin, std::string* error) {
  const OwnNamespaces& own = Own();
  if (!own.known) {
    *error = "the service's own namespaces: " + own.error;
    return nullptr;
  }
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    *error = std::string("SO_PEERCRED: ") + std::strerror(errno);
    return nullptr;
  }
  // 0: the peer lives in a pid namespace that we cannot see into.
  if (cred.pid <= 0) {
    *error = "the caller's process is not visible from the service";
    return nullptr;
  }

  UniqueFd pidfd;
  bool by_pid = pin == PinBy::kPeerPid;
  if (!by_pid) {
    int fd = -1;
    socklen_t fd_size = sizeof fd;
    if (::getsockopt(connection, SOL_SOCKET, kPeerPidfd, &fd, &fd_size) == 0) {
      pidfd.reset(fd);
    } else if (errno == ENOPROTOOPT) {
      by_pid = true;
    } else {
      // ESRCH (EINVAL before 6.9): the caller has already been reaped.
      *error = std::string("SO_PEERPIDFD: ") + std::strerror(errno);
      return nullptr;
    }
  }
  if (by_pid) {
    pidfd.reset(PidfdOpen(cred.pid));
    if (!pidfd) {
      *error = "pidfd_open(" + std::to_string(cred.pid) + "): " + std::strerror(errno);
      return nullptr;
    }
  }

  // By its number: should the caller die and its pid pass to another
  // process meanwhile, the checks after the reads refuse the connection.
  NamespaceId mnt, net;
  if (!ReadNamespace(cred.pid, "ns/mnt", &mnt, error) ||
      !ReadNamespace(cred.pid, "ns/net", &net, error)) {
    return nullptr;
  }
  UniqueFd root;
  if (mnt != own.mnt) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/root", static_cast<int>(cred.pid));
    root.reset(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
      *error = std::string(path) + ": " + std::strerror(errno);
      return nullptr;
    }
  }

  // What was read is the caller's only if its process was alive all along:
  // then nobody else can have held its pid meanwhile. A pidfd polls
  // readable once its process has exited.
  pollfd alive{pidfd.get(), POLLIN, 0};
  int polled;
  do {
    polled = ::poll(&alive, 1, 0);
  } while (polled < 0 && errno == EINTR);
  if (polled != 0) {
    *error = polled < 0 ? std::string("poll on the caller's pidfd: ") + std::strerror(errno)
                        : "the caller exited while it was being identified";
    return nullptr;
  }
  if (const pid_t now = PidOfPidfd(pidfd.get()); now != cred.pid) {
    *error = "the caller's pidfd names pid " + std::to_string(now) + ", not " +
             std::to_string(cred.pid);
    return nullptr;
  }
  if (by_pid) {
    // A pid taken over by another process after the caller died would pass
    // the checks above; the caller's end of the connection closed with it.
    pollfd peer{connection, 0, 0};
    if (::poll(&peer, 1, 0) != 0 && (peer.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      *error = "the caller hung up while it was being identified";
      return nullptr;
    }
  }

  const bool shares_network = net == own.net;
  if (!root && shares_network) {
    return std::shared_ptr<const CallerView>(std::shared_ptr<const CallerView>(),
                                             &CallerView::Host());
  }
  return std::make_shared<const CallerView>(std::move(root), shares_network);
}

}  // namespace detail

std::shared_ptr<const CallerView> IdentifyCaller(int connection, std::string* error) {
  return detail::IdentifyCaller(connection, detail::PinBy::kPeerPidfd, error);
}

bool RefuseNetworkWork(const CallerView& caller, const char* operation) {
  if (caller.SharesNetwork()) return false;
  ::syslog(LOG_ERR,
           "helper - %s refused: the caller is in another network namespace (a sandbox "
           "without network access), so nothing is sent for it",
           operation);
  return true;
}

}  // namespace helper
