// SPDX-License-Identifier: MIT
// The two file-system operations: whether a path can be opened for writing,
// and writing a text to the file a `file:` URL names.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace helper {

// True when `path` (at most 255 bytes of UTF-8, no NUL) opens for reading and
// writing as open(2) opens it for the user, and, when it is a file already
// there, has a write bit (so that the super-user is refused a read-only file
// too). An existing file is only opened; a file this test had to create is
// removed again; a file that someone else put there meanwhile is left alone.
bool isFilePathWritable_XPC(std::string_view path);

namespace detail {
// The path test with `between` run after the existence check and before the
// open, so that tests can put a file there in the meantime.
bool PathWritable(std::string_view path, const std::function<void()>& between);
}  // namespace detail

// Replaces the contents of the file named by a `file:` URL (empty host or
// "localhost", absolute path). The name is opened as open(2) opens it for the
// user: the kernel follows a link, or refuses to, and the write never follows
// one itself. A file without any write bit is refused and left alone, and so
// is anything but a regular file. Otherwise the write is atomic, a new file
// renamed over the old so that a reader sees the old contents or the new,
// never a mix, wherever that keeps the file what it was and the name is that
// very file; it is made in place, through what was opened, when the name is a
// link (which stays a link) or a rename would change the file: other hard
// links, a directory the user cannot write, an owner, group or mode the new
// file could not be given, or an access list. A new file gets what open(2)
// gives: 0666 reduced by the process's creation mask. Other URL kinds fail.
bool writeDictionaryToPlistFile_XPC(std::string_view url, std::string_view data);

// The file-system path a `file:` URL names, or false when it names none.
bool FileUrlToPath(std::string_view url, std::string* path);

}  // namespace helper
