// SPDX-License-Identifier: MIT
// Where the service's socket lives, and the checks on its directory.
//
// The socket <name>.sock and the lock file <name>.lock beside it go into the
// first of these places that is private to the user (a real directory, owned
// by the user, no group or other access; a link is never followed into one):
//   $XDG_RUNTIME_DIR, when set;
//   /run/user/<uid>, when it is there;
//   /tmp/<name>-<uid>, created 0700 when it is not there;
//   $HOME/.cache/<name>, created 0700 when it is not there (and $HOME/.cache
//     too), when $HOME and $HOME/.cache are the user's alone to change.
// A place whose socket path would not fit a socket address is passed over too.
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

// The socket's file name, "<service_name>.sock", in whichever place.
std::string SocketFileName(std::string_view service_name);

// Resolves (and, for the last two places, creates) the socket directory of
// the service called `service_name`. On failure returns false with a message fit
// for standard error.
bool ResolveSocketPaths(std::string_view service_name, SocketPaths* paths, std::string* error);

namespace detail {
// ResolveSocketPaths with /run/user and /tmp in other places, for tests.
bool ResolveSocketPathsUnder(std::string_view service_name, const std::string& run_user_root,
                             const std::string& tmp_root, SocketPaths* paths, std::string* error);
}  // namespace detail

// Fills `addr` for the Unix socket at `path`; false when the path does not
// fit. Every bind and connect of ours takes its address from here.
bool FillSocketAddress(std::string_view path, sockaddr_un* addr);

// True when `dir` is a real directory owned by `uid` with no group or other
// access; otherwise false with the reason in `error`.
bool CheckPrivateDirectory(const std::string& dir, unsigned uid, std::string* error);

}  // namespace helper
