#include "common/request_string.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace helper::request {
namespace {

using std::nullopt;

TEST(RequestStringTest, CutsClosedFieldsAndFlagsMalformedLayouts) {
  const std::array<std::string_view, 3> tags = {":A:", ":B:", ":C:"};
  struct Case {
    const char* title;
    std::string request;
    std::vector<Field> fields;
    bool malformed;
  };
  const Case cases[] = {
      {"all present", "x:A:y:B:z:C:rest", {"x", "y", "z"}, false},
      {"empty fields", ":A::B::C:", {"", "", ""}, false},
      {"missing from the end", "x:A:y", {"x", nullopt, nullopt}, false},
      {"none", "plain", {nullopt, nullopt, nullopt}, false},
      {"middle tag missing", "x:A:z:C:", {"x", nullopt, nullopt}, true},
      {"out of order", "z:C:y:B:x:A:", {"z:C:y:B:x", nullopt, nullopt}, true},
      {"first occurrence wins", "x:A:y:A:w:B:z:C:", {"x", "y:A:w", "z"}, false},
  };
  for (const Case& c : cases) {
    const CutResult cut = CutClosedFields(c.request, tags);
    EXPECT_EQ(cut.fields, c.fields) << c.title;
    EXPECT_EQ(cut.malformed, c.malformed) << c.title;
  }
}

TEST(RequestStringTest, ArgumentPiecesDropTheTailAndTheSurplus) {
  EXPECT_EQ(SplitArgumentPieces("a:arg:b:arg:"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(SplitArgumentPieces("a:arg:b"), (std::vector<std::string_view>{"a"}));
  EXPECT_TRUE(SplitArgumentPieces("no tag at all").empty());
  EXPECT_EQ(SplitArgumentPieces(":arg::arg:"), (std::vector<std::string_view>{"", ""}));

  std::string many;
  for (int i = 0; i < 600; ++i) many += std::to_string(i) + ":arg:";
  size_t dropped = 0;
  const auto pieces = SplitArgumentPieces(many, &dropped);
  ASSERT_EQ(pieces.size(), kArgumentSlots);
  EXPECT_EQ(pieces.back(), "511");
  EXPECT_EQ(dropped, 600 - kArgumentSlots);
}

TEST(RequestStringTest, ClientWordsComeBackAsServiceFields) {
  const std::vector<std::string_view> words = {"4", "NULL", "/tmp/c", "1500", "3", "1",
                                               "a", "b",    "c",      "public", "e", "f",
                                               " 127.0.0.1\n", "1.3.6.1.2.1.1.1.0"};
  const std::string built = BuildSnmpGet(words);
  EXPECT_EQ(built.substr(0, 14), "14:argCount:4:");
  const SnmpGetFields f = CutSnmpGet(built);
  EXPECT_FALSE(f.malformed);
  EXPECT_EQ(f.arg_count, "14");
  EXPECT_EQ(f.i_type, "4");
  EXPECT_EQ(f.cancel_flag, "NULL");
  EXPECT_EQ(f.cancel_file_name, "/tmp/c");
  EXPECT_EQ(f.timeout, "1500");
  EXPECT_EQ(f.retries, "3");
  EXPECT_EQ(f.rtn_char_flag, "1");
  ASSERT_EQ(f.pieces.size(), 8u);
  EXPECT_EQ(f.pieces[3], "public");
  EXPECT_EQ(f.pieces[6], " 127.0.0.1\n");
  EXPECT_EQ(f.pieces[7], "1.3.6.1.2.1.1.1.0");

  const std::string six_words =
      BuildSnmpGet(std::vector<std::string_view>(words.begin(), words.begin() + 6));
  const SnmpGetFields six = CutSnmpGet(six_words);
  EXPECT_EQ(six.arg_count, "6");
  EXPECT_TRUE(six.pieces.empty());

  const std::string magic = BuildMagicPacket("NULL", "null", "NULL ");
  const MagicPacketFields m = CutMagicPacket(magic);
  EXPECT_FALSE(m.ip_address);
  EXPECT_EQ(m.mac_address, "null");
  EXPECT_EQ(m.password, "NULL ");

  const std::string plist = BuildPlist("file:///x", "a:AddURL:ENDb");
  const PlistFields p = CutPlist(plist);
  EXPECT_EQ(p.url, "file:///x");
  EXPECT_EQ(p.contents, "a:AddURL:ENDb");

  const std::string echo = BuildEcho("127.0.0.1", "500");
  const EchoFields e = CutEcho(echo);
  EXPECT_EQ(e.address, "127.0.0.1");
  EXPECT_EQ(e.wait, "500");
  const std::string cancel = BuildCancelFileWrite("/tmp/c") + "/tmp/d:CancelFileName:";
  EXPECT_EQ(CutCancelFileName(cancel), "/tmp/c");
}

TEST(RequestStringTest, SnmpGetNeedsEveryTag) {
  EXPECT_TRUE(CutSnmpGet("1:argCount:2:iType:NULL:cancelFlag:/c:CancelFileName:").malformed);
  const SnmpGetFields no_file = CutSnmpGet("1:argCount:2:iType:NULL:cancelFlag:");
  EXPECT_TRUE(no_file.malformed);
  EXPECT_FALSE(no_file.cancel_file_name);
  EXPECT_TRUE(CutSnmpGet("").malformed);
}

}  // namespace
}  // namespace helper::request
