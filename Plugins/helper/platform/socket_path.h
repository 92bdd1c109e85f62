// SPDX-License-Identifier: MIT
// Where the service's socket lives, and the checks on its directory.
//
// $XDG_RUNTIME_DIR/<service-name>.sock when that directory exists, belongs to
// the user and has mode 0700; otherwise /tmp/<service-name>-<uid>/<name>.sock
// in a directory created 0700 and checked before use (a real directory, owned
// by the user, no group or other access). A lock file sits beside the socket.
#pragma once

#include <string>

namespace helper {

struct SocketPaths {
  std::string directory;
  std::string socket;
  std::string lock;
};

// Resolves (and, for the /tmp fallback, creates) the socket directory.
// On failure returns false with a message fit for standard error.
bool ResolveSocketPaths(SocketPaths* paths, std::string* error);

// True when `dir` is a real directory owned by `uid` with no group or other
// access; otherwise false with the reason in `error`.
bool CheckPrivateDirectory(const std::string& dir, unsigned uid, std::string* error);

}  // namespace helper
