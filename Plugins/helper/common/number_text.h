// SPDX-License-Identifier: MIT
// Decimal number reading with the rules of the request strings: leading white
// space and line breaks skipped, an optional sign, the digits up to the first
// other character, saturation at the type's range, 0 when there are no digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace helper {

int32_t IntValue(std::string_view text);
int64_t LongLongValue(std::string_view text);

// An absent field reads as 0.
inline int32_t IntValue(const std::optional<std::string_view>& text) {
  return text ? IntValue(*text) : 0;
}
inline int64_t LongLongValue(const std::optional<std::string_view>& text) {
  return text ? LongLongValue(*text) : 0;
}

}  // namespace helper
