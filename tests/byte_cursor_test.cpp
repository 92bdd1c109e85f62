#include "base/byte_cursor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace helper {
namespace {

// A read that does not fit answers nothing and leaves the position alone;
// offsets near the top of the 64-bit range must not wrap into range.
TEST(ByteCursorTest, EveryReadStaysInsideTheBytes) {
  struct Case {
    const char* title;
    uint64_t start;       // position before the read
    uint64_t count;       // bytes asked for
    bool fits;
    std::string_view got;  // when it fits
  };
  constexpr std::string_view kBytes = "abcdef";
  const Case cases[] = {
      {"all of it", 0, 6, true, "abcdef"},
      {"nothing at the end", 6, 0, true, ""},
      {"one past the end", 5, 2, false, {}},
      {"huge count", 1, UINT64_MAX, false, {}},
      {"count that wraps with the position", 2, UINT64_MAX - 1, false, {}},
  };
  for (const Case& c : cases) {
    ByteCursor cursor(kBytes);
    ASSERT_TRUE(cursor.seek(c.start)) << c.title;
    const auto read = cursor.readBytes(c.count);
    ASSERT_EQ(read.has_value(), c.fits) << c.title;
    if (c.fits) {
      EXPECT_EQ(AsText(*read), c.got) << c.title;
      EXPECT_EQ(cursor.position(), c.start + c.count) << c.title;
    } else {
      EXPECT_EQ(cursor.position(), c.start) << c.title;
    }
    const auto at = cursor.bytesAt(c.start, c.count);
    EXPECT_EQ(at.has_value(), c.fits) << c.title;
  }

  ByteCursor cursor(kBytes);
  EXPECT_FALSE(cursor.seek(7));
  EXPECT_FALSE(cursor.seek(UINT64_MAX));
  EXPECT_EQ(cursor.position(), 0u);
  EXPECT_FALSE(cursor.byteAt(6));
  EXPECT_FALSE(cursor.bytesAt(UINT64_MAX, 2));
  ASSERT_TRUE(cursor.seek(6));
  EXPECT_TRUE(cursor.atEnd());
  EXPECT_FALSE(cursor.peek());
  EXPECT_FALSE(cursor.readByte());
  EXPECT_EQ(cursor.position(), 6u);
}

TEST(ByteCursorTest, ReadUntilTakesTheDelimiterOnlyWhenFound) {
  ByteCursor cursor(std::string_view("ab:cd"));
  bool found = false;
  EXPECT_EQ(AsText(cursor.readUntil(':', &found)), "ab");
  EXPECT_TRUE(found);
  EXPECT_EQ(cursor.position(), 3u);
  EXPECT_EQ(AsText(cursor.readUntil(':', &found)), "cd");
  EXPECT_FALSE(found);
  EXPECT_TRUE(cursor.atEnd());
  EXPECT_EQ(AsText(cursor.readUntil(':', &found)), "");
  EXPECT_FALSE(found);
}

}  // namespace
}  // namespace helper
