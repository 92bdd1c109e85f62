// SPDX-License-Identifier: MIT
#include "XPCService/file_attributes.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_cursor.h"

namespace helper {

namespace {

// A list or a value that grows between sizing and reading is sized again.
constexpr int kReadAttempts = 4;

// The names of the attributes of the file open as `fd`, sorted; none on a
// file system without them; nullopt when they cannot be read.
std::optional<std::vector<std::string>> Names(int fd) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return std::vector<std::string>{};
      return std::nullopt;
    }
    std::string list(static_cast<size_t>(size), '\0');
    const ssize_t got = size == 0 ? 0 : ::flistxattr(fd, list.data(), list.size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return std::nullopt;
    list.resize(static_cast<size_t>(got));
    std::vector<std::string> names;
    ByteCursor cursor(list);
    while (!cursor.atEnd()) {
      bool ended = false;
      const std::string_view name = AsText(cursor.readUntil('\0', &ended));
      if (!name.empty()) names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  return std::nullopt;
}

std::optional<std::string> Value(int fd, const std::string& name) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return std::nullopt;
    std::string value(static_cast<size_t>(size), '\0');
    const ssize_t got = size == 0 ? 0 : ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return std::nullopt;
    value.resize(static_cast<size_t>(got));
    return value;
  }
  return std::nullopt;
}

// The namespace whose attributes are the file's owner's to give any file.
bool IsUsers(const std::string& name) { return name.rfind("user.", 0) == 0; }

}  // namespace

bool CarryAttributes(int from, int to) {
  const std::optional<std::vector<std::string>> names = Names(from);
  if (!names) return false;
  for (const std::string& name : *names) {
    if (!IsUsers(name)) continue;
    const std::optional<std::string> value = Value(from, name);
    if (!value || ::fsetxattr(to, name.c_str(), value->data(), value->size(), 0) != 0) {
      return false;
    }
  }
  if (Names(to) != names) return false;
  for (const std::string& name : *names) {
    if (IsUsers(name)) continue;
    const std::optional<std::string> theirs = Value(from, name);
    if (!theirs || Value(to, name) != theirs) return false;
  }
  return true;
}

}  // namespace helper
