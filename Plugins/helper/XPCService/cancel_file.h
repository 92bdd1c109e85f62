// SPDX-License-Identifier: MIT
// The cancel file: created empty by an SNMP GET request, grown by a cancel
// request, watched for growth by the shared cancel watcher while that GET
// runs. Both openers set
// the creation mask to 002 first so a created file is rw-rw-r--.
//
// The path is the caller's: both openers open it without waiting (a FIFO or
// a device named there cannot hold the calling thread) and never let a
// terminal become the service's controlling terminal. Both resolve it in
// the caller's view (caller_paths.h).
#pragma once

#include <string>
#include <string_view>

#include "platform/caller_view.h"

namespace helper {

// What a GET request found at its cancel file's path, which decides whether
// its watcher may delete the file once it fires.
enum class CancelFileState {
  kUnusable,   // could not be opened or created: there is no cancel file
  kCancelFile, // absent, empty or holding only cancel bytes: deleted when fired
  kUserData,   // holds something else, or is no regular file: left in place
};

// Opens `path` for appending, creating it (0664) when missing, and closes it
// again without writing or truncating. kUnusable when it cannot be opened,
// the path is empty, or it holds a NUL byte (no file can have that name).
CancelFileState CreateCancelFile(std::string_view path,
                                 const CallerView& view = CallerView::Host());

// True when the open file is a regular file that is empty or holds cancel
// bytes only: what the cancel requests leave, nothing of the user's.
bool HoldsOnlyCancelBytes(int fd);

// Appends one byte of value 1 to an existing file; never creates one. A
// failed write is tried once more. True when the last write wrote the byte.
bool AppendCancelByte(std::string_view path, const CallerView& view = CallerView::Host());

// The caller's text as the log shows it: at most kLoggedTextLimit bytes of
// it, every byte outside printable ASCII (and the backslash) as \xHH, and
// "[cut]" behind a text that was longer.
inline constexpr size_t kLoggedTextLimit = 256;
std::string LoggedText(std::string_view text);

}  // namespace helper
