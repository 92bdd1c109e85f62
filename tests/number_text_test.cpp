#include "common/number_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace helper {
namespace {

TEST(NumberTextTest, ReadsLikeIntValue) {
  struct Case {
    const char* text;
    int32_t int_value;
    int64_t long_value;
  };
  const Case cases[] = {
      {"42", 42, 42},
      {"  -17xyz", -17, -17},
      {"\t\n+8", 8, 8},
      {"abc", 0, 0},
      {"", 0, 0},
      {"-", 0, 0},
      {"12 34", 12, 12},
      {"2147483648", 2147483647, 2147483648LL},
      {"-2147483649", -2147483647 - 1, -2147483649LL},
      {"99999999999999999999", 2147483647, 9223372036854775807LL},
      {"-99999999999999999999", -2147483647 - 1, -9223372036854775807LL - 1},
      {"\xE2\x80\x83" "5", 5, 5},  // em space is white space
      {"\xEF\xBC\x95", 0, 0},      // a full-width digit is not a digit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IntValue(std::string_view(c.text)), c.int_value) << c.text;
    EXPECT_EQ(LongLongValue(std::string_view(c.text)), c.long_value) << c.text;
  }
  // An absent field reads as 0.
  EXPECT_EQ(IntValue(std::optional<std::string_view>{}), 0);
  EXPECT_EQ(LongLongValue(std::optional<std::string_view>{}), 0);
}

}  // namespace
}  // namespace helper
