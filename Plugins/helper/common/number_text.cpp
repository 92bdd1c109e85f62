#include "common/number_text.h"

#include <limits>

#include "base/text_rules.h"

namespace helper {

namespace {

// Reads into a 64-bit accumulator that saturates, then lets the caller clamp.
template <typename T>
T ReadDecimal(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // A sign or a digit, the usual first byte, is neither white space nor a
    // line break and needs no decoding.
    const char first = s[i];
    if ((first >= '0' && first <= '9') || first == '-' || first == '+') break;
    size_t n;
    const char32_t c = text::DecodeAt(s, i, &n);
    if (!text::IsWhitespace(c) && !text::IsNewline(c)) break;
    i += n;
  }
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  constexpr T kMax = std::numeric_limits<T>::max();
  constexpr T kMin = std::numeric_limits<T>::min();
  T value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const int digit = s[i] - '0';
    if (negative) {
      if (value < (kMin + digit) / 10) return kMin;
      value = value * 10 - digit;
    } else {
      if (value > (kMax - digit) / 10) return kMax;
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace

int32_t IntValue(std::string_view text) { return ReadDecimal<int32_t>(text); }
int64_t LongLongValue(std::string_view text) { return ReadDecimal<int64_t>(text); }

}  // namespace helper
