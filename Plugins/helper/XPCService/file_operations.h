// SPDX-License-Identifier: MIT
// The two file-system operations: whether a path can be opened for writing,
// and writing a text to the file a `file:` URL names.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/caller_view.h"

namespace helper {

// True when `path` (at most 255 bytes of UTF-8, no NUL) opens for reading and
// writing as open(2) opens it for the user, an existing name with O_CREAT as
// the shell's `>` opens it, and, when it is a file already there, has a write
// bit (so that the super-user is refused a read-only file too). An existing
// file is only opened; a file this test had to create is removed again; a
// file that someone else put there meanwhile is left alone. The path is
// resolved in the caller's `view` (caller_paths.h).
bool isFilePathWritable_XPC(std::string_view path, const CallerView& view = CallerView::Host());

namespace detail {
// The path test with `between` run once, after the look at the name and just
// before the first open that could create a file, so that tests can change
// the name in the meantime.
bool PathWritable(std::string_view path, const std::function<void()>& between,
                  const CallerView& view = CallerView::Host());
}  // namespace detail

// Replaces the contents of the file named by a `file:` URL (empty host or
// "localhost", absolute path). The name is opened as open(2) opens it for the
// user, an existing one with O_CREAT as the shell's `>` opens it: the kernel
// follows a link, or refuses to, refuses what it refuses the shell in a
// shared sticky directory, and the write never follows a link itself. A file
// without any write bit is refused and left alone, and so is anything but a
// regular file. Otherwise the write is atomic, a new file renamed over the
// old so that a reader sees the old contents or the new, never a mix,
// wherever that keeps the file what it was and the name is that very file;
// it is made in place, through what was opened, when the name is a link
// (which stays a link) or a rename would change the file: other hard links, a
// directory the user cannot write, an owner, group, mode or extended
// attributes the new file could not be given, or an access list. A write
// that does not fit fails with the old contents whole, except in place on a
// file system that cannot reserve room or copies on write. A new file gets
// what open(2) gives: 0666 reduced by the process's creation mask. Other URL
// kinds fail. The path is resolved in the caller's `view`: a link there
// leads where it leads in that view, never out of it.
bool writeDictionaryToPlistFile_XPC(std::string_view url, std::string_view data,
                                    const CallerView& view = CallerView::Host());

// The file-system path a `file:` URL names, or false when it names none.
bool FileUrlToPath(std::string_view url, std::string* path);

}  // namespace helper
