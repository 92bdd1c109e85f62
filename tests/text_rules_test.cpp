#include "base/text_rules.h"

#include <gtest/gtest.h>

namespace helper::text {
namespace {

TEST(TextRulesTest, TrimsOnePassOfEachSet) {
  struct Case {
    const char* title;
    std::string_view (*trim)(std::string_view);
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"blanks, no-break space last", TrimWhitespace, " \t127.0.0.1 \xC2\xA0", "127.0.0.1"},
      {"line breaks, U+2028 last", TrimNewlines, "\r\n127.0.0.1\n\xE2\x80\xA8", "127.0.0.1"},
      {"breaks are not blanks", TrimWhitespace, "\n x \n", "\n x \n"},
      {"all blank", TrimWhitespace, "   ", ""},
      {"malformed byte stops the trim", TrimNewlines, "a\xFF\n", "a\xFF"},
      // E3 80 80 is U+3000, a blank; the stray 80 after it is not.
      {"stray byte after a blank", TrimWhitespace, "127.0.0.1\xE3\x80\x80\x80",
       "127.0.0.1\xE3\x80\x80\x80"},
      {"stray byte after a break", TrimNewlines, "x\xE2\x80\xA8\x80", "x\xE2\x80\xA8\x80"},
      {"truncated blank", TrimWhitespace, "x\xE3\x80", "x\xE3\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.trim(c.in), c.out) << c.title;
  // Blanks first, then line breaks: a blank before the final break stays.
  EXPECT_EQ(TrimNewlines(TrimWhitespace("  1.2.3.4 \n")), "1.2.3.4 ");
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

TEST(TextRulesTest, HexIsTwoUpperCaseDigitsPerByte) {
  EXPECT_EQ(Hex({}), "");
  const uint8_t bytes[] = {0x00, 0x0F, 0xA0, 0xFF};
  EXPECT_EQ(Hex(bytes), "000FA0FF");
}

}  // namespace
}  // namespace helper::text
