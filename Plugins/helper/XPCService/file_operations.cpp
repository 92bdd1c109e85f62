#include "XPCService/file_operations.h"

#include <fcntl.h>
#include <sys/stat.h>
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
#include "common/request_string.h"
#include "platform/text_rules.h"
#include "platform/unique_fd.h"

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
  const bool know_made = created && ::fstat(fd.get(), &made) == 0;
  fd.reset();
  struct stat now;
  if (know_made && ::lstat(buffer.data(), &now) == 0 && SameFile(made, now)) {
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
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return false;
  const mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~CurrentCreationMask());

  std::string temp = path + ".XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return false;
  const bool written = WriteAll(fd.get(), data) && ::fchmod(fd.get(), mode) == 0 &&
                       ::fsync(fd.get()) == 0;
  const bool closed = ::close(fd.release()) == 0;
  if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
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
