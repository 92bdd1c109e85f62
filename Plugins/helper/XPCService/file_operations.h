// SPDX-License-Identifier: MIT
// The two file-system operations: whether a path can be opened for writing,
// and writing a text to the file a `file:` URL names.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

namespace helper {

// True when `path` (at most 255 bytes of UTF-8, no NUL) opens for reading and
// writing. A file this test had to create is removed again; a file that was
// there before, or that someone else put there meanwhile, is left alone.
bool isFilePathWritable_XPC(std::string_view path);

namespace detail {
// The path test with `between` run after the existence check and before the
// open, so that tests can put a file there in the meantime.
bool PathWritable(std::string_view path, const std::function<void()>& between);

// Whether the user may write the existing file `path` with status `st`: it
// has a write bit for someone, and the process's own ids may write it.
bool MayWrite(const std::string& path, const struct stat& st);
}  // namespace detail

// Replaces the contents of the file named by a `file:` URL (empty host or
// "localhost", absolute path). A file the user may not write (see
// detail::MayWrite) is refused and left alone. Otherwise the write is atomic,
// a new file renamed over the old so that a reader sees the old contents or
// the new, never a mix, wherever that keeps the file what it was; it is made
// in place when a rename would change that: a file with other hard links, in
// a directory the user cannot write, with an owner, group or mode the new file
// could not be given, or with an access list. A new file gets 0666 reduced by
// the process's creation mask. Other URL kinds fail.
bool writeDictionaryToPlistFile_XPC(std::string_view url, std::string_view data);

// The file-system path a `file:` URL names, or false when it names none.
bool FileUrlToPath(std::string_view url, std::string* path);

}  // namespace helper
