#include "XPCService/file_operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <uriparser/Uri.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "XPCService/caller_paths.h"
#include "XPCService/file_attributes.h"
#include "XPCService/service_exported.h"
#include "XPCService/service_state.h"
#include "base/text_rules.h"
#include "base/unique_fd.h"
#include "common/request_string.h"

namespace helper {

namespace {

constexpr size_t kPathBufferSize = 256;  // the path and its NUL
// Each is a name that vanished between two steps, which only another caller
// busy with the same name can make happen so often.
constexpr int kPathAttempts = 32;
// How often a passing probe of another path test is looked at again, a
// millisecond apart, before it counts as a file there.
constexpr int kPassingProbeLooks = 50;
// As many links as the kernel follows in one path before it gives up.
constexpr int kMaxLinks = 40;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool SameFile(int a, int b) {
  struct stat sa, sb;
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && SameFile(sa, sb);
}

// What the open below with O_CREAT and mode 0 makes where a name went away
// meanwhile: a file nobody else would keep.
bool IsPassingProbe(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0 && st.st_size == 0 &&
         st.st_uid == ::geteuid();
}

bool IsPassingProbe(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && IsPassingProbe(st);
}

// Removes `name` while it is still the file `made`; the outcome does not
// change an answer.
void RemoveIfStill(const char* name, const struct stat& made) {
  struct stat now;
  if (::lstat(name, &now) == 0 && SameFile(made, now)) ::unlink(name);
}

// The name by which the kernel reached the file open as `fd`, past any link;
// empty where /proc cannot tell.
std::string KernelName(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::array<char, PATH_MAX> target;
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  return n > 0 && static_cast<size_t>(n) < target.size() ? std::string(target.data(), n)
                                                          : std::string();
}

// stat(2) of `path` as the caller sees it.
int StatInView(const CallerView& view, const char* path, struct stat* st) {
  if (view.SeesHostFiles()) return ::stat(path, st);
  const UniqueFd fd(OpenInRoot(view.root(), path, O_PATH | O_CLOEXEC));
  return fd ? ::fstat(fd.get(), st) : -1;
}

// RemoveIfStill() beneath a caller's root, where the kernel's name for a file
// is no name in the caller's view. The file the test made is `path` itself
// or, when `path` led to it through links, the end of those links: they are
// read only to find that name, which is removed only while it is still the
// file made.
void RemoveInRootIfStill(int root, std::string path, const struct stat& made) {
  for (int links = 0; links <= kMaxLinks; ++links) {
    std::string last;
    const UniqueFd dir = OpenParentInRoot(root, path, &last);
    struct stat now;
    if (!dir || ::fstatat(dir.get(), last.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (SameFile(made, now)) {
      ::unlinkat(dir.get(), last.c_str(), 0);
      return;
    }
    std::array<char, PATH_MAX> target;
    const ssize_t n = S_ISLNK(now.st_mode)
                          ? ::readlinkat(dir.get(), last.c_str(), target.data(), target.size())
                          : -1;
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return;
    // A relative target starts in the link's own directory.
    const size_t slash = path.rfind('/');
    std::string next = target[0] == '/' || slash == std::string::npos
                           ? std::string()
                           : path.substr(0, slash + 1);
    next.append(target.data(), static_cast<size_t>(n));
    path = std::move(next);
  }
}

}  // namespace

bool isFilePathWritable_XPC(std::string_view path, const CallerView& view) {
  return detail::PathWritable(path, {}, view);
}

bool detail::PathWritable(std::string_view path, const std::function<void()>& between,
                          const CallerView& view) {
  std::array<char, kPathBufferSize> buffer{};
  if (path.size() >= buffer.size() || path.find('\0') != std::string_view::npos ||
      !text::IsValidUtf8(path)) {
    return false;
  }
  std::memcpy(buffer.data(), path.data(), path.size());

  // Whatever the caller names, the open neither waits (a FIFO, a device) nor
  // makes a terminal the service's own, whose hang-up would end it.
  constexpr int kOpenFlags = O_RDWR | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  SetCreationMask();
  UniqueFd fd;
  bool created = false;
  auto before_open = [&between, called = false]() mutable {
    if (!std::exchange(called, true) && between) between();
  };
  // Another caller may create or remove the same path between the steps
  // below; a file that vanishes between them is looked at afresh.
  int looks = 0;
  for (int attempt = 0; attempt < kPathAttempts && !fd; ++attempt) {
    struct stat before;
    if (StatInView(view, buffer.data(), &before) != 0) {
      // Exclusive creation: only a file made here may be removed again, and a
      // dangling link is never followed into creating its target.
      before_open();
      fd.reset(OpenInView(view, buffer.data(), kOpenFlags | O_CREAT | O_EXCL, 0664));
      created = fd.valid();
      if (!fd && errno != EEXIST) return false;
      continue;
    }
    // An existing name is opened as the shell's `>` opens it, with O_CREAT,
    // so that the kernel refuses what it refuses the shell: another's file in
    // a shared sticky directory (fs.protected_regular). Where the file (or a
    // link's target) went since the look, that open makes one. The file
    // pinned before it tells such a file from the one looked at, and its
    // mode 0 from one that someone else put there: a file of mode 0 that is
    // already there opens for writing to nobody but the super-user.
    const UniqueFd pinned(OpenInView(view, buffer.data(), O_PATH | O_CLOEXEC));
    if (!pinned) {
      if (errno == ENOENT) continue;
      return false;
    }
    // A file of mode 0, empty and ours, may be the one another test of this
    // path made just below and is about to remove: it is looked at again,
    // for a while, before it is answered for as a file there.
    const auto look_again = [&attempt, &looks] {
      if (++looks > kPassingProbeLooks) return false;
      --attempt;  // not a vanished name
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return true;
    };
    before_open();
    fd.reset(OpenInView(view, buffer.data(), kOpenFlags | O_CREAT, 0));
    if (!fd) {
      if (errno == EACCES && IsPassingProbe(pinned.get()) && look_again()) continue;
      return false;
    }
    if (SameFile(fd.get(), pinned.get())) {
      if (IsPassingProbe(fd.get()) && look_again()) fd.reset();
    } else {
      struct stat made;
      if (::fstat(fd.get(), &made) == 0 && IsPassingProbe(made)) {
        if (view.SeesHostFiles()) {
          const std::string reached = KernelName(fd.get());
          RemoveIfStill(reached.empty() ? buffer.data() : reached.c_str(), made);
        } else {
          RemoveInRootIfStill(view.root(), buffer.data(), made);
        }
      }
      fd.reset();
    }
  }
  if (!fd) return false;

  struct stat made;
  const bool know_made = ::fstat(fd.get(), &made) == 0;
  // Agrees with the URL write: a file without any write bit is refused, also
  // where the super-user's open went through.
  if (!created && know_made && S_ISREG(made.st_mode) && (made.st_mode & 0222) == 0) return false;
  fd.reset();
  if (created && know_made) {
    if (view.SeesHostFiles()) {
      RemoveIfStill(buffer.data(), made);
    } else {
      RemoveInRootIfStill(view.root(), buffer.data(), made);
    }
  }
  return true;
}

bool FileUrlToPath(std::string_view url, std::string* path) {
  UriUriA uri;
  const char* error_pos = nullptr;
  const std::string text(url);
  if (uriParseSingleUriA(&uri, text.c_str(), &error_pos) != URI_SUCCESS) return false;
  std::unique_ptr<UriUriA, void (*)(UriUriA*)> owner(&uri, uriFreeUriMembersA);

  const std::string_view scheme(uri.scheme.first,
                                static_cast<size_t>(uri.scheme.afterLast - uri.scheme.first));
  if (scheme.size() != 4 || strncasecmp(scheme.data(), "file", 4) != 0) return false;
  const std::string_view host(uri.hostText.first,
                              static_cast<size_t>(uri.hostText.afterLast - uri.hostText.first));
  if (!host.empty() && !(host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0)) {
    return false;
  }
  if (uri.query.first != nullptr || uri.fragment.first != nullptr) return false;
  if (!uri.absolutePath && uri.hostText.first == nullptr) return false;

  std::string filename;
  for (const UriPathSegmentA* seg = uri.pathHead; seg != nullptr; seg = seg->next) {
    std::string segment(seg->text.first, static_cast<size_t>(seg->text.afterLast - seg->text.first));
    const char* end = uriUnescapeInPlaceA(segment.data());
    segment.resize(static_cast<size_t>(end - segment.data()));
    // A decoded %00 or %2F would change which file is meant.
    if (segment.find('\0') != std::string::npos || segment.find('/') != std::string::npos) {
      return false;
    }
    filename += '/';
    filename += segment;
  }
  if (filename.empty()) return false;
  *path = std::move(filename);
  return true;
}

namespace {

constexpr int kWriteAttempts = 4;

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A temporary name that fits beside any name the file system takes, however
// long: it does not grow with the name it stands in for.
UniqueFd CreateTemporary(int dirfd, mode_t mode, std::string* name) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) break;
    *name = ".helper-write.";
    for (unsigned char r : random) *name += kLetters[r % (sizeof kLetters - 1)];
    UniqueFd fd(::openat(dirfd, name->c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
    if (fd || errno != EEXIST) return fd;
  }
  return UniqueFd();
}

// Writes `data` to a new file in `dirfd` and renames it onto `name`. `keep`
// is the status of the file that `name` was opened as (`keep_fd`), whose
// owner, group, mode and extended attributes the new one must carry, or null
// when there was no file. The rename lands on `name` only while it still is
// that file (or, for a new file, while there is none): a link or another file
// put there meanwhile is never replaced. Unless done, nothing was changed:
// kCannotKeep, what the file carries could not be carried over; kNameChanged,
// the name is another file now.
enum class Replaced { kDone, kFailed, kCannotKeep, kNameChanged };

Replaced ReplaceAtomically(int dirfd, const std::string& name, std::string_view data,
                           const struct stat* keep, int keep_fd) {
  std::string temp;
  // A new file's mode is what open(2) would give it (0666 less the mask).
  UniqueFd fd = CreateTemporary(dirfd, keep ? 0600 : 0666, &temp);
  if (!fd) return Replaced::kFailed;
  auto discard = [&](Replaced result) {
    fd.reset();
    ::unlinkat(dirfd, temp.c_str(), 0);
    return result;
  };
  if (keep != nullptr) {
    // Without the rights to give the new file the old one's owner, group,
    // mode (a setgid bit is dropped silently) or attributes, the rename would
    // change them. The attributes come last: a change of owner or mode may
    // change some of them.
    struct stat made;
    const mode_t mode = keep->st_mode & 07777;
    const bool kept = ::fchown(fd.get(), keep->st_uid, keep->st_gid) == 0 &&
                      ::fchmod(fd.get(), mode) == 0 && ::fstat(fd.get(), &made) == 0 &&
                      made.st_uid == keep->st_uid && made.st_gid == keep->st_gid &&
                      (made.st_mode & 07777) == mode && CarryAttributes(keep_fd, fd.get());
    if (!kept) return discard(Replaced::kCannotKeep);
  }
  if (!WriteAll(fd.get(), data) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    return discard(Replaced::kFailed);
  }
  if (keep == nullptr) {
    // Only where the name is still free; a file or link made there meanwhile
    // is looked at afresh by the caller.
    if (::renameat2(dirfd, temp.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) == 0) {
      return Replaced::kDone;
    }
    if (errno == EINVAL && ::linkat(dirfd, temp.c_str(), dirfd, name.c_str(), 0) == 0) {
      ::unlinkat(dirfd, temp.c_str(), 0);  // a file system without the flag
      return Replaced::kDone;
    }
    return discard(errno == EEXIST ? Replaced::kNameChanged : Replaced::kFailed);
  }
  struct stat now;
  if (::fstatat(dirfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode) ||
      now.st_dev != keep->st_dev || now.st_ino != keep->st_ino) {
    return discard(Replaced::kNameChanged);
  }
  if (::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) return discard(Replaced::kFailed);
  return Replaced::kDone;
}

// Overwrites the opened file itself, so that every name of it sees the new
// contents and its owner, group, mode and extended attributes stay as they
// are. Not atomic: only for files a rename would turn into another file. The
// room for the new contents is taken before the first old byte is
// overwritten, so that a full file system fails the write with the old
// contents whole. A file system that cannot set room aside is written all the
// same, and there a write that runs out of room leaves the file cut short.
bool WriteInPlace(UniqueFd fd, std::string_view data) {
  if (!data.empty() &&
      ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(data.size())) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    return false;
  }
  return WriteAll(fd.get(), data) && ::ftruncate(fd.get(), static_cast<off_t>(data.size())) == 0 &&
         ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0;
}

// Whether a rename onto its name in `dirfd` would leave the opened file (status
// `st`, descriptor `fd`) what it was: it has no other names, its directory is
// the user's to change, and it has no access list, which a new file would not
// get.
bool MayReplace(int dirfd, int fd, const struct stat& st) {
  return st.st_nlink == 1 && ::faccessat(dirfd, ".", W_OK | X_OK, AT_EACCESS) == 0 &&
         ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0) <= 0;
}

enum class Outcome { kWritten, kFailed, kAgain };

// `path` is the whole path as the caller named it, `name` its last
// component in `dirfd`, the directory it led to.
Outcome WriteOnce(const CallerView& view, const std::string& path, int dirfd,
                  const std::string& name, std::string_view data) {
  struct stat named;
  if (::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Outcome::kFailed;
    switch (ReplaceAtomically(dirfd, name, data, nullptr, -1)) {
      case Replaced::kDone: return Outcome::kWritten;
      case Replaced::kFailed: return Outcome::kFailed;
      case Replaced::kNameChanged: return Outcome::kAgain;  // made meanwhile
      case Replaced::kCannotKeep: return Outcome::kFailed;  // not for new files
    }
  }
  // A name that is there is opened as the shell's `>` opens it for this user,
  // with O_CREAT: the kernel follows a link or refuses to
  // (fs.protected_symlinks), refuses another's file in a shared sticky
  // directory (fs.protected_regular), and makes the file that a dangling link
  // names. A FIFO or a device cannot hold the call nor become the service's
  // terminal. Beneath a caller's root the whole path is opened, since a link
  // in `dirfd` must lead where it leads in the caller's view; what it opened
  // is checked against the name in `dirfd` below all the same.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(view.SeesHostFiles() ? ::openat(dirfd, name.c_str(), kFlags, 0666)
                                   : OpenInRoot(view.root(), path.c_str(), kFlags, 0666));
  if (!fd) return Outcome::kFailed;

  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Outcome::kFailed;
  // No write bit at all is a file made read-only on purpose; the super-user
  // could write it anyway, but the service acts for a user and keeps to the
  // file's own bits, as editors do.
  if ((st.st_mode & 0222) == 0) return Outcome::kFailed;
  if (::fcntl(fd.get(), F_SETFL, 0) != 0) return Outcome::kFailed;

  // The name is the opened file itself, or a link that led to it; anything
  // else was put there since the open and is looked at afresh.
  if (::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return Outcome::kAgain;
  const bool itself = named.st_dev == st.st_dev && named.st_ino == st.st_ino;
  if (!itself && !S_ISLNK(named.st_mode)) return Outcome::kAgain;

  // The atomic replace where it keeps the file what it was; else, as careful
  // editors do, the file itself is written, and a link stays a link.
  if (itself && MayReplace(dirfd, fd.get(), st)) {
    switch (ReplaceAtomically(dirfd, name, data, &st, fd.get())) {
      case Replaced::kDone: return Outcome::kWritten;
      case Replaced::kFailed: return Outcome::kFailed;
      case Replaced::kNameChanged: return Outcome::kAgain;
      case Replaced::kCannotKeep: break;
    }
  }
  return WriteInPlace(std::move(fd), data) ? Outcome::kWritten : Outcome::kFailed;
}

}  // namespace

bool writeDictionaryToPlistFile_XPC(std::string_view url, std::string_view data,
                                    const CallerView& view) {
  std::string path;
  if (!FileUrlToPath(url, &path)) return false;
  const size_t slash = path.rfind('/');
  const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  if (name.empty()) return false;
  // Names of directories, which no write can replace; ".." taken in the
  // caller's root itself would look outside it.
  if (!view.SeesHostFiles() && (name == "." || name == "..")) return false;

  // Every step below works in this one directory, whatever happens to the
  // path that led to it meanwhile.
  const UniqueFd dirfd(OpenInView(view, directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd) return false;
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    switch (WriteOnce(view, path, dirfd.get(), name, data)) {
      case Outcome::kWritten: return true;
      case Outcome::kFailed: return false;
      case Outcome::kAgain: break;
    }
  }
  return false;
}

void MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::isFilePathWritable_XPC(
    const RequestString& request, const ReplyHandler& reply) {
  reply(request && helper::isFilePathWritable_XPC(*request, caller()) ? "TRUE" : "FALSE");
}

void MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::writeDictionaryToPlistFile_XPC(
    const RequestString& request_string, const ReplyHandler& reply) {
  if (!request_string) {
    reply("FALSE");
    return;
  }
  const request::PlistFields fields = request::CutPlist(*request_string);
  const bool ok =
      fields.url && helper::writeDictionaryToPlistFile_XPC(*fields.url, fields.contents, caller());
  reply(ok ? "TRUE" : "FALSE");
}

}  // namespace helper
