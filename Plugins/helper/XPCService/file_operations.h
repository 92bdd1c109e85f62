// SPDX-License-Identifier: MIT
// The two file-system operations: whether a path can be opened for writing,
// and writing a text to the file a `file:` URL names.
#pragma once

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
}  // namespace detail

// Replaces the contents of the file named by a `file:` URL (empty host or
// "localhost", absolute path) atomically: a reader sees the old contents or
// the new, never a mix. An existing file keeps its mode; a new one gets
// 0666 reduced by the process's creation mask. Other URL kinds fail.
bool writeDictionaryToPlistFile_XPC(std::string_view url, std::string_view data);

// The file-system path a `file:` URL names, or false when it names none.
bool FileUrlToPath(std::string_view url, std::string* path);

}  // namespace helper
