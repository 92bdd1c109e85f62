// SPDX-License-Identifier: MIT
// Where the service's socket lives, and the checks on its directory.
//
// $XDG_RUNTIME_DIR/<service-name>.sock when that directory exists, belongs to
// the user and has mode 0700; otherwise /tmp/<service-name>-<uid>/<name>.sock
// in a directory created 0700 and checked before use (a real directory, owned
// by the user, no group or other access). A lock file sits beside the socket.
#pragma once

#include <sys/un.h>

#include <string>
#include <string_view>

namespace helper {

struct SocketPaths {
  std::string directory;
  std::string socket;
  std::string lock;
};

// Resolves (and, for the /tmp fallback, creates) the socket directory of the
// service called `service_name`. On failure returns false with a message fit
// for standard error.
bool ResolveSocketPaths(std::string_view service_name, SocketPaths* paths, std::string* error);

// Fills `addr` for the Unix socket at `path`; false when the path does not
// fit. Every bind and connect of ours takes its address from here.
bool FillSocketAddress(std::string_view path, sockaddr_un* addr);

// True when `dir` is a real directory owned by `uid` with no group or other
// access; otherwise false with the reason in `error`.
bool CheckPrivateDirectory(const std::string& dir, unsigned uid, std::string* error);

}  // namespace helper
