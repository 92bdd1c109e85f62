// SPDX-License-Identifier: MIT
// Paths as a connection's caller sees them. A caller that sees the service's
// own file system has its paths opened with open(2), exactly as always; a
// sandboxed caller's are resolved beneath its own root with openat2(2)
// (RESOLVE_IN_ROOT, no magic links), so that "..", an absolute link or a
// relative path all stay in its view: what the sandbox does not show does
// not exist for it, and its read-only mounts stay read-only.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "platform/caller_view.h"

namespace helper {

// openat2(2) of `path` beneath the directory `root`, as open(2) takes
// `flags` and `mode` (the mode only counts with O_CREAT). -1 with errno set
// on failure; a resolution that a concurrent rename upset is tried again.
int OpenInRoot(int root, const char* path, int flags, mode_t mode = 0);

// open(2) for the host's view, OpenInRoot() from the caller's root otherwise.
int OpenInView(const CallerView& view, const char* path, int flags, mode_t mode = 0);

// The directory holding the last component of `path` beneath `root`, opened
// O_PATH, with that component in `last`, for the *at() calls that act on one
// name. Invalid for a path whose last component is empty, "." or "..": those
// name directories, never a name to create, rename or remove, and ".." from
// the root itself would leave it.
UniqueFd OpenParentInRoot(int root, std::string_view path, std::string* last);

}  // namespace helper
