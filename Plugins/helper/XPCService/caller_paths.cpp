// SPDX-License-Identifier: MIT
#include "XPCService/caller_paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace helper {

namespace {

// RESOLVE_IN_ROOT answers EAGAIN when a rename or mount elsewhere might have
// led the walk astray; that is worth a few more tries, not an answer.
constexpr int kResolveAttempts = 16;

}  // namespace

int OpenInRoot(int root, const char* path, int flags, mode_t mode) {
  if (root < 0) {
    errno = EBADF;  // never the service's own root instead
    return -1;
  }
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  // openat2 refuses a mode that would not be used.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if ((errno != EAGAIN && errno != EINTR) || attempt + 1 >= kResolveAttempts) return -1;
  }
}

int OpenInView(const CallerView& view, const char* path, int flags, mode_t mode) {
  if (view.SeesHostFiles()) return ::open(path, flags, mode);
  return OpenInRoot(view.root(), path, flags, mode);
}

UniqueFd OpenParentInRoot(int root, std::string_view path, std::string* last) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    errno = EISDIR;
    return UniqueFd();
  }
  // A name without a slash is in the directory a relative path starts from,
  // the root.
  std::string directory = ".";
  if (slash != std::string_view::npos) {
    directory = slash == 0 ? "/" : std::string(path.substr(0, slash));
  }
  UniqueFd dirfd(OpenInRoot(root, directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dirfd) last->assign(name);
  return dirfd;
}

}  // namespace helper
