// SPDX-License-Identifier: MIT
// The text of one value from its tag and content, shared by the GET's reading
// of the first binding and by the pattern-scan operations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace helper::value_text {

// kTyped: the four-argument form (type out-parameter, rtnChar). kPlain: the
// two-argument form, where an OCTET STRING is four blanks and its hex, and
// counters have no text.
enum class Form { kTyped, kPlain };

// nullopt: the content could not be read (absent content, an identifier
// that ends inside an arc, an IpAddress that is not four bytes, a NULL).
// `negative` is the sign an INTEGER's accumulator starts from. `*type`
// receives the type code: 2, 4 or 6, or 5 for everything else.
std::optional<std::string> Render(Form form, uint8_t tag,
                                  std::optional<std::span<const uint8_t>> content, bool negative,
                                  uint8_t* type, int32_t rtnChar);

}  // namespace helper::value_text
