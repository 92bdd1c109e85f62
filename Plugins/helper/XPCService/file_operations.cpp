#include "XPCService/file_operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <uriparser/Uri.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "XPCService/service_exported.h"
#include "XPCService/service_state.h"
#include "base/text_rules.h"
#include "base/unique_fd.h"
#include "common/request_string.h"

namespace helper {

namespace {

constexpr size_t kPathBufferSize = 256;  // the path and its NUL
constexpr int kPathAttempts = 8;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool isFilePathWritable_XPC(std::string_view path) { return detail::PathWritable(path, {}); }

bool detail::PathWritable(std::string_view path, const std::function<void()>& between) {
  std::array<char, kPathBufferSize> buffer{};
  if (path.size() >= buffer.size() || path.find('\0') != std::string_view::npos ||
      !text::IsValidUtf8(path)) {
    return false;
  }
  std::memcpy(buffer.data(), path.data(), path.size());

  SetCreationMask();
  UniqueFd fd;
  bool created = false;
  // Another caller may create or remove the same path between the steps
  // below; a file that vanishes between them is looked at afresh.
  for (int attempt = 0; attempt < kPathAttempts && !fd; ++attempt) {
    struct stat before;
    const bool existed = ::stat(buffer.data(), &before) == 0;
    if (attempt == 0 && between) between();
    if (!existed) {
      // Exclusive creation: only a file made here may be removed again, and a
      // dangling link is never followed into creating its target.
      fd.reset(::open(buffer.data(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0664));
      created = fd.valid();
      if (!fd && errno != EEXIST) return false;
    }
    if (!fd) fd.reset(::open(buffer.data(), O_RDWR | O_APPEND | O_CLOEXEC));
    if (!fd && errno != ENOENT) return false;
  }
  if (!fd) return false;

  struct stat made;
  const bool know_made = ::fstat(fd.get(), &made) == 0;
  // Agrees with the URL write: a file without any write bit is refused, also
  // where the super-user's open went through.
  if (!created && know_made && S_ISREG(made.st_mode) && (made.st_mode & 0222) == 0) return false;
  fd.reset();
  struct stat now;
  if (created && know_made && ::lstat(buffer.data(), &now) == 0 && SameFile(made, now)) {
    ::unlink(buffer.data());  // its outcome does not change the answer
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

mode_t CurrentCreationMask() {
  // Reading the mask without changing it: another thread may be creating a
  // file right now.
  std::unique_ptr<FILE, int (*)(FILE*)> status(std::fopen("/proc/self/status", "re"), std::fclose);
  char line[256];
  while (status && std::fgets(line, sizeof line, status.get())) {
    unsigned mask;
    if (std::sscanf(line, "Umask: %o", &mask) == 1) return static_cast<mode_t>(mask);
  }
  return 022;
}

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

}  // namespace

namespace {

// Replaces the file at `path` by a new one holding `data`: a temporary file in
// the same directory, flushed, then renamed over it. `keep` is the old file's
// status, whose owner, group and mode the new one must carry, or null for a
// new file. kCannotKeep: they could not be carried over and nothing changed.
enum class Replaced { kDone, kFailed, kCannotKeep };

Replaced ReplaceAtomically(const std::string& path, std::string_view data,
                           const struct stat* keep) {
  std::string temp = path + ".XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return Replaced::kFailed;
  if (keep != nullptr) {
    // Without the rights to give the new file the old one's owner, group or
    // mode (a setgid bit is dropped silently), the rename would change them.
    struct stat made;
    const mode_t mode = keep->st_mode & 07777;
    const bool kept = ::fchown(fd.get(), keep->st_uid, keep->st_gid) == 0 &&
                      ::fchmod(fd.get(), mode) == 0 && ::fstat(fd.get(), &made) == 0 &&
                      made.st_uid == keep->st_uid && made.st_gid == keep->st_gid &&
                      (made.st_mode & 07777) == mode;
    if (!kept) {
      fd.reset();
      ::unlink(temp.c_str());
      return Replaced::kCannotKeep;
    }
  } else if (::fchmod(fd.get(), 0666 & ~CurrentCreationMask()) != 0) {
    fd.reset();
    ::unlink(temp.c_str());
    return Replaced::kFailed;
  }
  const bool written = WriteAll(fd.get(), data) && ::fsync(fd.get()) == 0;
  const bool closed = ::close(fd.release()) == 0;
  if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return Replaced::kFailed;
  }
  return Replaced::kDone;
}

// Overwrites the file itself, so that every name of it sees the new contents
// and its owner, group, mode and extended attributes stay as they are. Not
// atomic: only for files a rename would turn into another file.
bool WriteInPlace(const std::string& path, std::string_view data) {
  // Non-blocking, so that a FIFO put there meanwhile cannot hold the call.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::fcntl(fd.get(), F_SETFL, 0) == 0 && WriteAll(fd.get(), data) &&
         ::ftruncate(fd.get(), static_cast<off_t>(data.size())) == 0 &&
         ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0;
}

bool DirectoryWritable(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
  return ::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// An access list would not pass to the new file of a rename.
bool HasAccessList(const std::string& path) {
  return ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
}

}  // namespace

bool detail::MayWrite(const std::string& path, const struct stat& st) {
  // No write bit at all is a file made read-only on purpose; the super-user
  // could write it anyway, but the service acts for a user and keeps to the
  // file's own bits, as editors do.
  if ((st.st_mode & 0222) == 0) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

bool writeDictionaryToPlistFile_XPC(std::string_view url, std::string_view data) {
  std::string path;
  if (!FileUrlToPath(url, &path)) return false;

  // Write through a link to the file it names, as an in-place write would.
  char resolved[PATH_MAX];
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
      ::realpath(path.c_str(), resolved) != nullptr) {
    path = resolved;
  }
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT && ReplaceAtomically(path, data, nullptr) == Replaced::kDone;
  }
  if (!S_ISREG(st.st_mode) || !detail::MayWrite(path, st)) return false;

  // The atomic replace where it keeps the file what it was; else, as careful
  // editors do, the file itself is written.
  if (st.st_nlink > 1 || !DirectoryWritable(path) || HasAccessList(path)) {
    return WriteInPlace(path, data);
  }
  switch (ReplaceAtomically(path, data, &st)) {
    case Replaced::kDone:
      return true;
    case Replaced::kFailed:
      return false;
    case Replaced::kCannotKeep:
      return WriteInPlace(path, data);
  }
  return false;
}

void MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::isFilePathWritable_XPC(
    const RequestString& request, const ReplyHandler& reply) {
  reply(request && helper::isFilePathWritable_XPC(*request) ? "TRUE" : "FALSE");
}

void MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::writeDictionaryToPlistFile_XPC(
    const RequestString& request_string, const ReplyHandler& reply) {
  if (!request_string) {
    reply("FALSE");
    return;
  }
  const request::PlistFields fields = request::CutPlist(*request_string);
  const bool ok = fields.url && helper::writeDictionaryToPlistFile_XPC(*fields.url, fields.contents);
  reply(ok ? "TRUE" : "FALSE");
}

}  // namespace helper
