// SPDX-License-Identifier: MIT
// Text rules shared by both programs: which code points count as white space
// and as line breaks, UTF-8 stepping, and UTF-16 length of UTF-8 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace helper::text {

// Unicode space separators (Zs) and tab.
bool IsWhitespace(char32_t c);
// U+000A..U+000D, U+0085, U+2028, U+2029.
bool IsNewline(char32_t c);

// Decodes one code point at `pos`; on malformed UTF-8 returns U+FFFD and
// advances by one byte. `*len` receives the number of bytes consumed (>= 1).
char32_t DecodeAt(std::string_view s, size_t pos, size_t* len);

bool IsValidUtf8(std::string_view s);

// Two upper-case hex digits per byte, no separator; "" for no bytes.
std::string Hex(std::span<const uint8_t> bytes);

// Number of UTF-16 code units the text would take (invalid bytes count one).
size_t Utf16Length(std::string_view s);

// Removes characters of the set from both ends, one pass.
std::string_view TrimWhitespace(std::string_view s);
std::string_view TrimNewlines(std::string_view s);

// All parts between separators, empty ones included (one part when there is
// no separator).
std::vector<std::string_view> SplitAt(std::string_view text, char separator);

// Longest prefix of `s` of at most `max_bytes` bytes that does not end inside
// a UTF-8 sequence.
std::string_view CutAtCharBoundary(std::string_view s, size_t max_bytes);

}  // namespace helper::text
