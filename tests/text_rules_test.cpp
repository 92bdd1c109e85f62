#include "platform/text_rules.h"

#include <gtest/gtest.h>

namespace helper::text {
namespace {

TEST(TextRulesTest, TrimsOnePassOfEachSet) {
  EXPECT_EQ(TrimWhitespace(" \t127.0.0.1 \xC2\xA0"), "127.0.0.1");
  EXPECT_EQ(TrimNewlines("\r\n127.0.0.1\n\xE2\x80\xA8"), "127.0.0.1");
  // Blanks first, then line breaks: a blank before the final break stays.
  EXPECT_EQ(TrimNewlines(TrimWhitespace("  1.2.3.4 \n")), "1.2.3.4 ");
  EXPECT_EQ(TrimWhitespace("\n x \n"), "\n x \n");
  EXPECT_EQ(TrimWhitespace("   "), "");
  EXPECT_EQ(TrimNewlines("a\xFF\n"), "a\xFF");
}

TEST(TextRulesTest, CountsUtf16UnitsAndCutsAtCharacterBoundaries) {
  EXPECT_EQ(Utf16Length("public"), 6u);
  EXPECT_EQ(Utf16Length("\xC3\xA9t\xC3\xA9"), 3u);          // été
  EXPECT_EQ(Utf16Length("\xF0\x9F\x96\xA8"), 2u);           // one astral character
  EXPECT_EQ(CutAtCharBoundary("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(CutAtCharBoundary("ab\xC3\xA9", 4), "ab\xC3\xA9");
  EXPECT_EQ(CutAtCharBoundary("\xF0\x9F\x96\xA8x", 3), "");
  EXPECT_TRUE(IsValidUtf8("\xEF\xBF\xBD ok"));
  EXPECT_FALSE(IsValidUtf8("\xC0\x80"));   // overlong
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(IsValidUtf8("\xE2\x82"));   // truncated
}

}  // namespace
}  // namespace helper::text
