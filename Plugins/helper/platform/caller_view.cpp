// SPDX-License-Identifier: MIT
#include "platform/caller_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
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

// What the kernel's socket diagnostics say of the socket at the other end of
// `connection`. They answer in the network namespace of a connection's
// maker, so a connection made from another network namespace is not there
// for us to ask about.
struct Peer {
  enum { kFound, kNotOurNetwork, kUnknown } state = kUnknown;
  uint32_t inode = 0;
};

Peer PeerOf(int connection) {
  struct stat st;
  if (::fstat(connection, &st) != 0) return {};
  const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return {};
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_UNIX;
  query.request.udiag_ino = static_cast<uint32_t>(st.st_ino);
  query.request.udiag_show = UDIAG_SHOW_PEER;
  query.request.udiag_cookie[0] = query.request.udiag_cookie[1] = ~0U;  // any socket of that inode
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof query)) {
    return {};
  }
  alignas(nlmsghdr) char answer[1024];
  ssize_t got;
  do {
    got = ::recv(diag.get(), answer, sizeof answer, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return {};
  // NLMSG_OK() spelt out: its int length meets the header's unsigned one.
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  const size_t left = static_cast<size_t>(got);
  if (left < sizeof(nlmsghdr) || header->nlmsg_len < sizeof(nlmsghdr) ||
      header->nlmsg_len > left) {
    return {};
  }
  if (header->nlmsg_type == NLMSG_ERROR) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
    const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    return {failure->error == -ENOENT ? Peer::kNotOurNetwork : Peer::kUnknown, 0};
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
    return {};
  }
  const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
  if (message->udiag_ino != st.st_ino) return {};
  int attributes = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
  for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(message) +
                                                 NLMSG_ALIGN(sizeof(unix_diag_msg)));
       RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
    if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
      Peer peer{Peer::kFound, 0};
      std::memcpy(&peer.inode, RTA_DATA(a), sizeof peer.inode);
      return peer;
    }
  }
  return {};
}

// True when process `pid` has the socket of inode `inode` among its
// descriptors.
bool HoldsSocket(pid_t pid, uint32_t inode) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path), ::closedir);
  if (!dir) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  while (const dirent* entry = ::readdir(dir.get())) {
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(dir.get()), entry->d_name, target, sizeof target);
    if (n >= 0 && std::string_view(target, static_cast<size_t>(n)) == wanted) return true;
  }
  return false;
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

  // A pid taken over by another process after the caller died passes the
  // checks below, also while the caller's end of the connection lives on in
  // a process it handed it to. The process read must hold that end itself;
  // where the kernel cannot tell us that end, the connection was made from
  // another network namespace, and a process in ours did not make it.
  if (by_pid) {
    const Peer peer = PeerOf(connection);
    const bool confirmed = peer.state == Peer::kFound
                               ? HoldsSocket(cred.pid, peer.inode)
                               : peer.state == Peer::kNotOurNetwork && net != own.net;
    if (!confirmed) {
      *error = "process " + std::to_string(cred.pid) + " is not the one that connected";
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
