// SPDX-License-Identifier: MIT
// The cancel file: created empty by an SNMP GET request, grown by a cancel
// request, watched for growth by the shared cancel watcher. Both openers set
// the creation mask to 002 first so a created file is rw-rw-r--.
#pragma once

#include <string_view>

namespace helper {

// Opens `path` for appending, creating it (0664) when missing, and closes it
// again without writing or truncating. False when it cannot be opened, the
// path is empty, or it holds a NUL byte (no file can have that name).
bool CreateCancelFile(std::string_view path);

// Appends one byte of value 1 to an existing file; never creates one. A
// failed write is tried once more. True when the last write wrote the byte.
bool AppendCancelByte(std::string_view path);

}  // namespace helper
