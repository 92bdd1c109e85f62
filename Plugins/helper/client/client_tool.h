// SPDX-License-Identifier: MIT
// helper-client: one call of helper-service per run, its reply printed as
// one line on standard output.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace helper {

// Set to 1 once the call has ended: its reply printed, or its failure told.
extern std::atomic<int32_t> g_LoopFlag;
// Set to 1 before the call when the magic packet's reply is to be printed.
extern std::atomic<int32_t> g_X;

// Writes `length` bytes of `source` as upper-case hex pairs and a NUL into
// `destination` (room for 2 * length + 1). Returns the digits written.
int32_t TVCStringEncode(const void* source, char* destination, int32_t length);

// `text` fit to print on a terminal as one line: control characters (C0 but
// tab, DEL, C1) and bytes that are no UTF-8 become \xHH, one per byte, and a
// backslash becomes \\, so that the bytes can be read back; the rest is kept.
std::string EscapeForTerminal(std::string_view text);

// The whole tool; returns the exit status (0, or 2 for a usage error).
int RunClient(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace helper
