#include "XPCService/MIB/snmp_message.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "snmp_test_bytes.h"

namespace helper {
namespace {

using test::Bytes;
using test::BytesOf;
using test::Cat;
using test::FromHex;
using test::ToHex;

// ---- Object identifier texts ----

struct OidCase {
  const char* title;
  std::string text;
  std::optional<Bytes> encoded;  // nullopt: the text is refused
};

// "1.3" followed by `n` arcs of 1: 3 + 2n characters.
std::string OnesAfter13(int n) {
  std::string s = "1.3";
  for (int i = 0; i < n; ++i) s += ".1";
  return s;
}

const OidCase kOidCases[] = {
    {"system description", "1.3.6.1.2.1.1.1.0", FromHex("2B 06 01 02 01 01 01 00")},
    {"arc 127 is one byte", "1.3.6.1.4.1.127", FromHex("2B 06 01 04 01 7F")},
    {"arc 128 is two bytes", "1.3.6.1.4.1.128", FromHex("2B 06 01 04 01 81 00")},
    {"arc 200", "1.3.6.1.4.1.200.1", FromHex("2B 06 01 04 01 81 48 01")},
    {"arc 16384 has seven zero bits in the middle", "1.3.6.1.4.1.16384",
     FromHex("2B 06 01 04 01 81 80 00")},
    {"largest arc", "1.3.2147483647", FromHex("2B 87 FF FF FF 7F")},
    {"text 1.3", "1.3", FromHex("2B")},
    {"text 0.0", "0.0", FromHex("00")},
    {"text 2.9", "2.9", FromHex("59")},
    {"dot after the first two arcs only", "1.3.", FromHex("2B")},
    {"longest text gives the longest identifier", OnesAfter13(126),
     Cat({FromHex("2B"), Bytes(126, 0x01)})},
    {"zero byte ends the text", std::string("1.3.6\0.1", 9), FromHex("2B 06")},
    {"arc of twenty digits with leading zeros", "1.3.00000000000000000001.2",
     FromHex("2B 01 02")},
    {"letter after an arc's digits", "1.3.6a.1", FromHex("2B 06 01")},
    {"empty text", "", std::nullopt},
    {"one character", "1", std::nullopt},
    {"two characters", "12", std::nullopt},
    {"first byte above FF", "9.9.1", std::nullopt},
    {"first byte negative", "\xFF.3.1", std::nullopt},
    {"empty arc in the middle", "1.3..6", std::nullopt},
    {"empty arc at the end", "1.3.6.", std::nullopt},
    {"negative arc", "1.3.-1", std::nullopt},
    {"arc above 2147483647", "1.3.2147483648", std::nullopt},
    {"text of 256 characters", OnesAfter13(126) + "1", std::nullopt},
};

class OidTest : public ::testing::TestWithParam<OidCase> {};

TEST_P(OidTest, EncodesOrRefuses) {
  const OidCase& c = GetParam();
  std::array<uint8_t, SNMPMessage::kOidBufferSize> buffer{};
  const uint64_t count = SNMPMessage::copyOid(c.text, buffer);
  const Bytes expected = c.encoded.value_or(Bytes{});
  EXPECT_EQ(ToHex(Bytes(buffer.begin(), buffer.begin() + count)), ToHex(expected));
  // A refused text leaves the buffer as it was handed over.
  if (!c.encoded) {
    EXPECT_EQ(buffer, (std::array<uint8_t, SNMPMessage::kOidBufferSize>{}));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, OidTest, ::testing::ValuesIn(kOidCases),
                         [](const auto& info) { return test::TitleName(info.param.title); });

TEST(SNMPMessage, ExpectedOidLength) {
  EXPECT_EQ(SNMPMessage::getVarbindOIDLength("1.3.6.1.2.1.1.1.0"), 8u);
  EXPECT_EQ(SNMPMessage::getVarbindOIDLength("1.3.6.1.4.1.200.1"), 8u);
  EXPECT_EQ(SNMPMessage::getVarbindOIDLength("1.3.6.1.4.1.16384"), 8u);
  EXPECT_EQ(SNMPMessage::getVarbindOIDLength(std::nullopt), 0u);
}

TEST(SNMPMessage, BaseOneTwentyEight) {
  std::array<uint8_t, 10> out{};
  ASSERT_EQ(SNMPMessage::seventhBitHasMoreValue(300000, out), 3u);
  EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + 3)), "92 A7 60");
  // Values past 2^35 need more than five groups; all ten fit.
  ASSERT_EQ(SNMPMessage::seventhBitHasMoreValue(UINT64_MAX, out), 10u);
  EXPECT_EQ(ToHex(Bytes(out.begin(), out.end())), "81 FF FF FF FF FF FF FF FF 7F");
  // Too little room writes nothing.
  std::array<uint8_t, 2> small{};
  EXPECT_EQ(SNMPMessage::seventhBitHasMoreValue(16384, small), 0u);
  EXPECT_EQ(ToHex(Bytes(small.begin(), small.end())), "00 00");
}

TEST(SNMPMessage, TotalByteCount) {
  EXPECT_EQ(SNMPMessage::getTotalByteCount(127), 129);
  EXPECT_EQ(SNMPMessage::getTotalByteCount(128), 132);
  EXPECT_EQ(SNMPMessage::getTotalByteCount(std::numeric_limits<int32_t>::max()),
            std::numeric_limits<int32_t>::max());
}

// ---- Whole messages ----

// Fills a GetRequest with placeholder lengths that the writer must replace.
void Fill(SNMPMessage& msg, std::optional<std::string_view> community,
          const std::vector<std::string_view>& oids, uint8_t placeholder = 0) {
  static const uint8_t kId[2] = {0x34, 0x12};
  msg.setMessageSequenceLength(placeholder);
  msg.setVersion(0);
  msg.setCommunityString(community);
  msg.setPduWithType(0xA0, placeholder);
  msg.setRequestId(kId, 0x02, 2);
  msg.setError(0);
  msg.setErrorIndex(0);
  msg.setVarbindListSequenceLength(placeholder);
  msg.setVarbindSequenceLength(placeholder);
  msg.setVarbindOidsWithNilValues(oids);
}

constexpr const char* kHeaderTail = "A0 1A 02 02 34 12 02 01 00 02 01 00";
constexpr const char* kSysDescrBinding = "30 0E 30 0C 06 08 2B 06 01 02 01 01 01 00 05 00";

struct MessageCase {
  const char* title;
  std::optional<std::string> community;
  std::vector<std::string_view> oids;
  const char* head;  // expected = head + community + tail; both empty: no message
  std::string tail;
};

const MessageCase kMessageCases[] = {
    {"no bindings", "public", {}, "30 19 02 01 00 04 06",
     "A0 0C 02 02 34 12 02 01 00 02 01 00 30 00"},
    {"two bindings", "public", {"1.3.6.1", "1.3"}, "30 29 02 01 00 04 06",
     "A0 1C 02 02 34 12 02 01 00 02 01 00 30 10 30 07 06 03 2B 06 01 05 00 30 05 06 01 2B 05 00"},
    {"absent community", std::nullopt, {"1.3.6.1.2.1.1.1.0"}, "30 21 02 01 00 04 00",
     std::string(kHeaderTail) + " " + kSysDescrBinding},
    {"empty community", "", {"1.3.6.1.2.1.1.1.0"}, "30 21 02 01 00 04 00",
     std::string(kHeaderTail) + " " + kSysDescrBinding},
    {"largest message with one-byte lengths (community of 94)", std::string(94, 'c'),
     {"1.3.6.1.2.1.1.1.0"}, "30 7F 02 01 00 04 5E",
     std::string(kHeaderTail) + " " + kSysDescrBinding},
    {"outer header in the long form (community of 95)", std::string(95, 'c'),
     {"1.3.6.1.2.1.1.1.0"}, "30 82 00 80 02 01 00 04 5F",
     std::string(kHeaderTail) + " " + kSysDescrBinding},
    {"community past 255 bytes is kept whole", std::string(300, 'c'), {"1.3.6.1.2.1.1.1.0"},
     "30 82 01 4F 02 01 00 04 82 01 2C", std::string(kHeaderTail) + " " + kSysDescrBinding},
    {"largest message the long form can carry", std::string(65500, 'c'), {"1.3.6.1.2.1.1.1.0"},
     "30 82 FF FF 02 01 00 04 82 FF DC", std::string(kHeaderTail) + " " + kSysDescrBinding},
    {"one byte more than the long form can carry", std::string(65501, 'c'), {"1.3.6.1.2.1.1.1.0"},
     "", ""},
    {"one unencodable identifier among good ones", "public", {"1.3.6.1", "1.3..1", "1.3"}, "", ""},
};

class MessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageTest, WritesTheMessage) {
  const MessageCase& c = GetParam();
  SNMPMessage msg;
  Fill(msg, c.community, c.oids);
  msg.writeSnmpMessageToData();
  Bytes expected;
  if (*c.head != '\0') {
    expected = Cat({FromHex(c.head), BytesOf(c.community.value_or("")), FromHex(c.tail)});
  }
  EXPECT_EQ(msg.data().size(), expected.size());
  EXPECT_TRUE(msg.data() == expected) << ToHex(msg.data()).substr(0, 200);
  EXPECT_EQ(msg.isSnmpValid(), !expected.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, MessageTest, ::testing::ValuesIn(kMessageCases),
                         [](const auto& info) { return test::TitleName(info.param.title); });

TEST(SNMPMessage, PlaceholderLengthsMakeNoDifference) {
  SNMPMessage a;
  SNMPMessage b;
  Fill(a, "public", {"1.3.6.1.4.1.16384"}, 0);
  Fill(b, "public", {"1.3.6.1.4.1.16384"}, 0xFF);
  a.writeSnmpMessageToData();
  b.writeSnmpMessageToData();
  ASSERT_FALSE(a.data().empty());
  EXPECT_EQ(a.data(), b.data());
}

TEST(SNMPMessage, RefillingReplacesBindingsAndRewritesFromScratch) {
  SNMPMessage msg;
  Fill(msg, "public", {"1.3.6.1", "1.3.6.2", "1.3..1"});
  msg.writeSnmpMessageToData();
  EXPECT_TRUE(msg.data().empty());

  msg.setVarbindOidsWithNilValues({"1.3.6.1.2.1.1.1.0"});
  EXPECT_EQ(msg.varbindCount(), 1);
  msg.writeSnmpMessageToData();
  msg.writeSnmpMessageToData();
  const Bytes expected = Cat({FromHex("30 27 02 01 00 04 06"), BytesOf("public"),
                              FromHex(kHeaderTail), FromHex(kSysDescrBinding)});
  EXPECT_EQ(ToHex(msg.data()), ToHex(expected));
}

TEST(SNMPMessage, RecordThatCannotDeliverItsContentYieldsNoMessage) {
  {
    SCOPED_TRACE("request id declared without bytes");
    SNMPMessage msg;
    Fill(msg, "public", {"1.3.6.1"});
    msg.setRequestId(nullptr, 0x02, 2);
    EXPECT_EQ(msg.copyVar(msg.requestId()), -1);
    msg.writeSnmpMessageToData();
    EXPECT_TRUE(msg.data().empty());
  }
  {
    // The two-argument setter raises the length over a one-byte value.
    SCOPED_TRACE("length raised past the value");
    SNMPMessage msg;
    Fill(msg, "public", {"1.3.6.1"});
    SNMPMessage::setSnmpVar(msg.version(), 0x02, 200);
    EXPECT_EQ(msg.copyVar(msg.version()), -1);
    msg.writeSnmpMessageToData();
    EXPECT_TRUE(msg.data().empty());
  }
}

TEST(SNMPMessage, CopyVarAppendsRecordsOfEveryLengthForm) {
  SNMPMessage msg;
  msg.setVersion(0);
  const std::string community(200, 'c');
  msg.setCommunityString(std::string_view(community));
  EXPECT_EQ(msg.copyVar(msg.version()), 0);
  EXPECT_EQ(msg.copyVar(msg.communityString()), 0);
  EXPECT_EQ(msg.copyVar(msg.version()), 0);
  const Bytes expected =
      Cat({FromHex("02 01 00 04 82 00 C8"), Bytes(200, 'c'), FromHex("02 01 00")});
  EXPECT_EQ(ToHex(msg.data()), ToHex(expected));
}

TEST(SNMPMessage, SetterWithoutBytesDropsTheOldValue) {
  SnmpVar var;
  const uint8_t bytes[3] = {1, 2, 3};
  SNMPMessage::setSnmpVar(var, 0x04, 3, bytes);
  EXPECT_TRUE(var.hasValue);
  EXPECT_EQ(Bytes(var.value.begin(), var.value.end()), Bytes({1, 2, 3}));
  SNMPMessage::setSnmpVar(var, 0x04, 3, nullptr);
  EXPECT_FALSE(var.hasValue);
  EXPECT_TRUE(var.value.empty());
}

struct ValidityCase {
  const char* title;
  Bytes data;
  bool valid;
};

const ValidityCase kValidityCases[] = {
    {"empty", {}, false},
    {"tag only", FromHex("30"), false},
    {"empty sequence", FromHex("30 00"), true},
    {"short length too big", FromHex("30 01"), false},
    {"long form cut after its first byte", FromHex("30 82 00"), false},
    {"long form, no content", FromHex("30 82 00 00"), true},
    {"long form, 256 bytes", Cat({FromHex("30 82 01 00"), Bytes(256, 0)}), true},
    {"long form, one byte short", Cat({FromHex("30 82 01 00"), Bytes(255, 0)}), false},
};

TEST(SNMPMessage, ValidityLooksAtTheOuterHeaderOnly) {
  for (const ValidityCase& c : kValidityCases) {
    SCOPED_TRACE(c.title);
    SNMPMessage msg;
    msg.setData(c.data);
    EXPECT_EQ(msg.isSnmpValid(), c.valid);
  }
}

}  // namespace
}  // namespace helper
