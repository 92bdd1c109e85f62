#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "XPCService/MIB/snmp_message.h"
#include "snmp_test_bytes.h"

namespace helper {
namespace {

using test::Binding;
using test::Bytes;
using test::BytesOf;
using test::Cat;
using test::FromHex;
using test::Message;
using test::ToHex;
using test::Tlv;

const Bytes kSysDescr = FromHex("2B 06 01 02 01 01 01 00");
const Bytes kPublic = BytesOf("public");

// ---- Value records ----

struct ValueCase {
  const char* title;
  Bytes message;
  uint64_t offset;
  int32_t rtnChar;
  std::optional<std::string> typed;  // four-argument text
  uint8_t type;
  std::optional<std::string> plain;  // two-argument text
};

const ValueCase kValueCases[] = {
    {"INTEGER -1", FromHex("00 02 01 FF"), 1, 0, "-1", 2, "-1"},
    {"INTEGER 255 needs a leading zero", FromHex("00 02 02 00 FF"), 1, 0, "255", 2, "255"},
    {"INTEGER largest", FromHex("00 02 04 7F FF FF FF"), 1, 0, "2147483647", 2, "2147483647"},
    {"INTEGER smallest", FromHex("00 02 04 80 00 00 00"), 1, 0, "-2147483648", 2, "-2147483648"},
    {"empty INTEGER takes the sign of the next byte", FromHex("00 02 00 80"), 1, 0, "-1", 2, "-1"},
    {"OCTET STRING as text", FromHex("00 04 02 61 62"), 1, 0, "ab", 4, "    6162"},
    {"OCTET STRING as hex on request", FromHex("00 04 02 61 62"), 1, 1, "6162", 4, "    6162"},
    {"binary OCTET STRING as hex on request", FromHex("00 04 06 00 12 AB 34 CD 56"), 1, 1,
     "0012AB34CD56", 4, "    0012AB34CD56"},
    {"binary OCTET STRING falls back to hex", FromHex("00 04 06 00 12 AB 34 CD 56"), 1, 0,
     "0012AB34CD56", 4, "    0012AB34CD56"},
    {"OCTET STRING of two-byte UTF-8", FromHex("00 04 02 C3 A9"), 1, 0, "\xC3\xA9", 4, "    C3A9"},
    {"overlong UTF-8 is not text", FromHex("00 04 02 C0 AF"), 1, 0, "C0AF", 4, "    C0AF"},
    {"UTF-8 cut inside a character is not text", FromHex("00 04 02 61 E2 00"), 1, 0, "61E2", 4,
     "    61E2"},
    {"empty OCTET STRING", FromHex("00 04 00 00"), 1, 0, "", 4, "    "},
    {"NULL has no text", FromHex("00 05 00 00"), 1, 0, std::nullopt, 5, std::nullopt},
    {"OBJECT IDENTIFIER value", FromHex("00 06 03 2B 06 01"), 1, 0, "1.3.6.1", 6, "1.3.6.1"},
    {"OBJECT IDENTIFIER ending inside an arc", FromHex("00 06 02 2B 81"), 1, 0, std::nullopt, 6,
     std::nullopt},
    {"IpAddress", FromHex("00 40 04 7F 00 00 01"), 1, 0, "127.0.0.1", 5, "127.0.0.1"},
    {"IpAddress ignores its length byte", FromHex("00 40 00 0A 00 00 01"), 1, 0, "10.0.0.1", 5,
     "10.0.0.1"},
    {"IpAddress one byte short", FromHex("00 40 04 7F 00 00"), 1, 0, std::nullopt, 5, std::nullopt},
    {"Counter", FromHex("00 41 02 01 00"), 1, 0, "256", 5, ""},
    {"Gauge largest", FromHex("00 42 04 FF FF FF FF"), 1, 0, "4294967295", 5, ""},
    {"TimeTicks", FromHex("00 43 01 64"), 1, 0, "100", 5, ""},
    {"tag 47", FromHex("00 47 01 07"), 1, 0, "7", 5, ""},
    {"Counter past the end", FromHex("00 41 04 01 00"), 1, 0, std::nullopt, 5, ""},
    {"type 3 value is unmarked", FromHex("00 03 02 00 FF"), 1, 0, "", 5, ""},
    {"content past the end", FromHex("00 04 05 61 62"), 1, 0, std::nullopt, 4, std::nullopt},
    {"INTEGER past the end", FromHex("00 02 04 01 02"), 1, 0, std::nullopt, 2, std::nullopt},
    {"length byte is the last byte", FromHex("00 02 01"), 1, 0, std::nullopt, 5, std::nullopt},
    {"offset 0", FromHex("02 01 05 00"), 0, 0, std::nullopt, 5, std::nullopt},
    {"offset past the end", FromHex("00 02 01 05"), 9, 0, std::nullopt, 5, std::nullopt},
    {"offset that wraps when 2 is added", FromHex("00 02 01 05"), UINT64_MAX - 1, 0, std::nullopt,
     5, std::nullopt},
    {"empty message", {}, 1, 0, std::nullopt, 5, std::nullopt},
};

class ValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueTest, DecodesTheValue) {
  const ValueCase& c = GetParam();
  uint8_t type = 0xEE;
  EXPECT_EQ(SNMPMessage::extractValueStringFromMessage(c.message, c.offset, &type, c.rtnChar), c.typed);
  EXPECT_EQ(type, c.type);
  EXPECT_EQ(SNMPMessage::extractValueStringFromMessage(c.message, c.offset), c.plain);
}

INSTANTIATE_TEST_SUITE_P(Table, ValueTest, ::testing::ValuesIn(kValueCases),
                         [](const auto& info) { return test::TitleName(info.param.title); });

TEST(SNMPDecoder, TypedValueNeedsItsTypeOutParameter) {
  EXPECT_EQ(SNMPMessage::extractValueStringFromMessage(FromHex("00 02 01 05"), 1, nullptr, 0),
            std::nullopt);
}

struct DataCase {
  const char* title;
  Bytes message;
  uint64_t offset;
  std::optional<Bytes> data;
};

const DataCase kDataCases[] = {
    {"content bytes", FromHex("00 04 02 61 62"), 1, FromHex("61 62")},
    {"tag is not examined", FromHex("00 FF 01 07"), 1, FromHex("07")},
    {"empty content at the end", FromHex("00 04 00"), 1, Bytes{}},
    {"content past the end", FromHex("00 04 03 61 62"), 1, std::nullopt},
    {"length byte past the end", FromHex("00 04"), 1, std::nullopt},
    {"offset 0", FromHex("04 01 07"), 0, std::nullopt},
    {"offset that wraps when 1 is added", FromHex("00 04 01 07"), UINT64_MAX, std::nullopt},
};

TEST(SNMPDecoder, ValueBytes) {
  for (const DataCase& c : kDataCases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(SNMPMessage::extractValueDataFromMessage(c.message, c.offset), c.data);
  }
}

// ---- Identifier bytes ----

struct OidTextCase {
  const char* title;
  Bytes bytes;
  std::optional<std::string> text;
};

const OidTextCase kOidTextCases[] = {
    {"system description", kSysDescr, "1.3.6.1.2.1.1.1.0"},
    {"first byte alone", FromHex("2B"), "1.3"},
    {"two-byte arc", FromHex("2B 81 48"), "1.3.200"},
    {"arc with seven zero bits in the middle", FromHex("2B 81 80 00"), "1.3.16384"},
    {"any first byte but 2B reads 0.0", FromHex("2C 01"), "0.0.1"},
    {"five-byte arc keeps its low 32 bits", FromHex("2B 9F FF FF FF 7F"), "1.3.4294967295"},
    {"six-byte arc keeps its low 32 bits", FromHex("2B 81 80 80 80 80 01"), "1.3.1"},
    {"ends inside a multi-byte arc", FromHex("2B 06 81"), std::nullopt},
    {"no bytes", {}, std::nullopt},
};

TEST(SNMPDecoder, IdentifierText) {
  for (const OidTextCase& c : kOidTextCases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(SNMPMessage::convertOIDDataToString(c.bytes), c.text);
  }
}

// ---- Whole datagrams ----

struct DatagramCase {
  const char* title;
  Bytes datagram;
  std::vector<std::array<size_t, 3>> triples;
  // The four-argument first-binding text operation: what lands in nextOID and
  // contents (nullopt: left alone); it answers true when both land.
  std::optional<std::string> nextOid;
  std::optional<std::string> contents;
  std::vector<std::pair<std::string, std::string>> all;  // oids and values of every binding
};

Bytes Truncated(Bytes b, size_t cut) {
  b.resize(b.size() - cut);
  return b;
}

const DatagramCase kDatagramCases[] = {
    {"answer with an OCTET STRING", Message(Binding(kSysDescr, Tlv(0x04, BytesOf("Printer")))),
     {{28, 29, 8}}, "1.3.6.1.2.1.1.1.0", "    5072696E746572",
     {{"1.3.6.1.2.1.1.1.0", "    5072696E746572"}}},
    {"answer with an INTEGER", Message(Binding(kSysDescr, FromHex("02 01 2A"))),
     {{28, 29, 8}}, "1.3.6.1.2.1.1.1.0", "42", {{"1.3.6.1.2.1.1.1.0", "42"}}},
    {"NULL value", Message(Binding(kSysDescr, FromHex("05 00"))), {{28, 29, 8}},
     "1.3.6.1.2.1.1.1.0", std::nullopt, {{"1.3.6.1.2.1.1.1.0", ""}}},
    {"truncated inside the value",
     Truncated(Message(Binding(kSysDescr, Tlv(0x04, BytesOf("Printer")))), 3),
     {{28, 29, 8}}, "1.3.6.1.2.1.1.1.0", std::nullopt, {{"1.3.6.1.2.1.1.1.0", ""}}},
    {"cut right after the pattern", FromHex("30 0C 06"), {}, std::nullopt, std::nullopt, {}},
    {"identifier length past the end", FromHex("30 0C 06 08 2B 06"), {{2, 3, 8}}, std::nullopt,
     std::nullopt, {{"", ""}}},
    {"identifier ends inside a multi-byte arc",
     Message(Binding(FromHex("2B 06 81"), FromHex("02 01 07"))), {{28, 29, 3}},
     std::nullopt, std::nullopt, {{"", "7"}}},
    {"pattern inside the community",
     Message(Binding(kSysDescr, FromHex("02 01 2A")), {.community = FromHex("30 00 06 01 2B 04 00")}),
     {{9, 10, 1}, {29, 30, 8}}, "1.3", "    ", {{"1.3", "    "}, {"1.3.6.1.2.1.1.1.0", "42"}}},
    {"pattern inside a value",
     Message(Binding(kSysDescr, Tlv(0x04, FromHex("30 00 06 01 2B 02 01 05")))),
     {{28, 29, 8}, {42, 43, 1}}, "1.3.6.1.2.1.1.1.0", "    300006012B020105",
     {{"1.3.6.1.2.1.1.1.0", "    300006012B020105"}, {"1.3", "5"}}},
    {"pattern inside an identifier",
     Message(Binding(FromHex("2B 30 00 06 01 2B"), FromHex("02 01 07"))),
     {{28, 29, 6}, {33, 34, 1}}, "1.3.48.0.6.1.43", "7",
     {{"1.3.48.0.6.1.43", "7"}, {"1.3", "7"}}},
    {"binding of 128 content bytes is not found",
     Message(Binding(kSysDescr, Tlv(0x04, Bytes(120, 'x')))), {}, std::nullopt,
     std::nullopt, {}},
    // 1517 community bytes make the outer length 06 10, which reads as a
    // binding at the very start: its 16 identifier bytes are the header's.
    {"long-form outer length with high byte 06",
     Message(Binding(kSysDescr, FromHex("02 01 2A")), {.community = Bytes(1517, 'c')}),
     {{2, 3, 0x10}, {1543, 1544, 8}}, "0.0.1.0.4.261.14051.99.99.99.99.99.99.99.99", "",
     {{"0.0.1.0.4.261.14051.99.99.99.99.99.99.99.99", ""}, {"1.3.6.1.2.1.1.1.0", "42"}}},
};

class DatagramTest : public ::testing::TestWithParam<DatagramCase> {};

TEST_P(DatagramTest, FindsAndReadsTheBindings) {
  const DatagramCase& c = GetParam();
  std::vector<std::array<size_t, 3>> triples;
  for (const OidTriple& t : SNMPMessage::extractAllOIDPositionAndLengthFromMessage(c.datagram)) {
    triples.push_back({t.position, t.lengthIndex, t.length});
  }
  EXPECT_EQ(triples, c.triples);

  std::string nextOid = "untouched";
  std::string contents = "untouched";
  const bool found = SNMPMessage::extractStringFromMsg(c.datagram, "public", &nextOid, &contents);
  EXPECT_EQ(found, c.nextOid && c.contents);
  EXPECT_EQ(nextOid, c.nextOid.value_or("untouched"));
  EXPECT_EQ(contents, c.contents.value_or("untouched"));

  std::vector<std::string> oids = {"kept"};
  std::vector<std::string> values = {"kept"};
  SNMPMessage::extractAllStringsFromMsg(c.datagram, "public", &oids, &values);
  std::vector<std::pair<std::string, std::string>> all;
  ASSERT_EQ(oids.size(), values.size());
  for (size_t i = 1; i < oids.size(); ++i) all.emplace_back(oids[i], values[i]);
  EXPECT_EQ(oids.front(), "kept");  // appended to, never cleared
  EXPECT_EQ(all, c.all);
}

INSTANTIATE_TEST_SUITE_P(Table, DatagramTest, ::testing::ValuesIn(kDatagramCases),
                         [](const auto& info) { return test::TitleName(info.param.title); });

// ---- The first binding, read by the message's structure ----

// The header of a GetResponse from community "public" with request id 1, up
// to its binding list; the caller writes the lengths.
Bytes Head(std::string_view message, std::string_view pdu) {
  return Cat({FromHex(message), FromHex("02 01 00 04 06"), kPublic, FromHex(pdu),
              FromHex("02 01 01 02 01 00 02 01 00")});
}

std::string Repeated(std::string_view unit, size_t size) {
  std::string out;
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

const std::string kDescr190 = Repeated("Lab printer 9000, firmware 1.2.3; ", 190);
const std::string kText300 = Repeated("Tray 2 empty. ", 300);

struct StructureCase {
  const char* title;
  Bytes datagram;
  bool found;
  std::string oid;  // the binding's identifier as text
  uint8_t type;
  std::optional<std::string> text;
};

const StructureCase kStructureCases[] = {
    {"short lengths", Cat({Head("30 28", "A2 1B"), FromHex("30 10 30 0E 06 08"), kSysDescr, FromHex("02 02 00 FF")}),
     true, "1.3.6.1.2.1.1.1.0", 2, "255"},
    // A 190-byte sysDescr: every enclosing length in the 81 form.
    {"sysDescr of 190 bytes", Cat({Head("30 81 E8", "A2 81 DA"), FromHex("30 81 CE 30 81 CB 06 08"), kSysDescr,
                                   FromHex("04 81 BE"), BytesOf(kDescr190)}),
     true, "1.3.6.1.2.1.1.1.0", 4, kDescr190},
    {"value of 300 bytes", Cat({Head("30 82 01 5A", "A2 82 01 4B"), FromHex("30 82 01 3E 30 82 01 3A 06 08"), kSysDescr,
                                FromHex("04 82 01 2C"), BytesOf(kText300)}),
     true, "1.3.6.1.2.1.1.1.0", 4, kText300},
    {"long forms where short ones would do",
     Cat({Head("30 81 2F", "A2 84 00 00 00 1E"), FromHex("30 81 12 30 82 00 0E 06 08"), kSysDescr, FromHex("04 81 01 41")}),
     true, "1.3.6.1.2.1.1.1.0", 4, "A"},
    {"Counter32 of five bytes", Cat({Head("30 2B", "A2 1E"), FromHex("30 13 30 11 06 08"), kSysDescr, FromHex("41 05 00 FF FF FF FF")}),
     true, "1.3.6.1.2.1.1.1.0", 5, "4294967295"},
    {"Gauge32", Cat({Head("30 28", "A2 1B"), FromHex("30 10 30 0E 06 08"), kSysDescr, FromHex("42 02 03 E8")}),
     true, "1.3.6.1.2.1.1.1.0", 5, "1000"},
    {"TimeTicks", Cat({Head("30 2A", "A2 1D"), FromHex("30 12 30 10 06 08"), kSysDescr, FromHex("43 04 07 5B CD 15")}),
     true, "1.3.6.1.2.1.1.1.0", 5, "123456789"},
    {"tag 47", Cat({Head("30 27", "A2 1A"), FromHex("30 0F 30 0D 06 08"), kSysDescr, FromHex("47 01 07")}),
     true, "1.3.6.1.2.1.1.1.0", 5, "7"},
    {"IpAddress", Cat({Head("30 2A", "A2 1D"), FromHex("30 12 30 10 06 08"), kSysDescr, FromHex("40 04 C0 00 02 14")}),
     true, "1.3.6.1.2.1.1.1.0", 5, "192.0.2.20"},
    {"IpAddress of three bytes", Cat({Head("30 29", "A2 1C"), FromHex("30 11 30 0F 06 08"), kSysDescr, FromHex("40 03 C0 00 02")}),
     true, "1.3.6.1.2.1.1.1.0", 5, std::nullopt},
    {"Opaque", Cat({Head("30 28", "A2 1B"), FromHex("30 10 30 0E 06 08"), kSysDescr, FromHex("44 02 9F 78")}),
     true, "1.3.6.1.2.1.1.1.0", 5, ""},
    {"Counter64", Cat({Head("30 2E", "A2 21"), FromHex("30 16 30 14 06 08"), kSysDescr, FromHex("46 08 00 00 00 01 00 00 00 00")}),
     true, "1.3.6.1.2.1.1.1.0", 5, ""},
    {"BIT STRING", Cat({Head("30 28", "A2 1B"), FromHex("30 10 30 0E 06 08"), kSysDescr, FromHex("03 02 00 FF")}),
     true, "1.3.6.1.2.1.1.1.0", 5, ""},
    {"exception 80", Cat({Head("30 26", "A2 19"), FromHex("30 0E 30 0C 06 08"), kSysDescr, FromHex("80 00")}),
     true, "1.3.6.1.2.1.1.1.0", 5, ""},
    {"exception 81", Cat({Head("30 26", "A2 19"), FromHex("30 0E 30 0C 06 08"), kSysDescr, FromHex("81 00")}),
     true, "1.3.6.1.2.1.1.1.0", 5, ""},
    {"exception 82", Cat({Head("30 26", "A2 19"), FromHex("30 0E 30 0C 06 08"), kSysDescr, FromHex("82 00")}),
     true, "1.3.6.1.2.1.1.1.0", 5, ""},
    {"NULL", Cat({Head("30 26", "A2 19"), FromHex("30 0E 30 0C 06 08"), kSysDescr, FromHex("05 00")}),
     true, "1.3.6.1.2.1.1.1.0", 5, std::nullopt},
    {"second binding is not read",
     Cat({Head("30 35", "A2 28"), FromHex("30 1D 30 0C 06 08"), kSysDescr, FromHex("05 00 30 0D 06 08"), kSysDescr, FromHex("47 01 07")}),
     true, "1.3.6.1.2.1.1.1.0", 5, std::nullopt},
    // A binding list and a binding that claim more than arrived are read as
    // far as they go.
    {"sequence lengths longer than the datagram",
     Cat({Head("30 7F", "A2 7F"), FromHex("30 7F 30 7F 06 08"), kSysDescr, FromHex("02 01 07")}),
     true, "1.3.6.1.2.1.1.1.0", 2, "7"},
    {"empty binding list with tooBig", Cat({FromHex("30 18 02 01 00 04 06"), kPublic, FromHex("A2 0B 02 01 01 02 01 01 02 01 00 30 00")}),
     false, "", 5, std::nullopt},
    {"empty binding list followed by a binding outside it",
     Cat({Head("30 27", "A2 1A"), FromHex("30 00 30 0D 06 08"), kSysDescr, FromHex("02 01 07")}), false, "", 5, std::nullopt},
    {"not a message", BytesOf("hello"), false, "", 5, std::nullopt},
    {"empty datagram", {}, false, "", 5, std::nullopt},
    {"value runs past the datagram", Cat({Head("30 2C", "A2 1F"), FromHex("30 14 30 12 06 08"), kSysDescr, FromHex("04 06 61 62")}),
     false, "", 5, std::nullopt},
    {"indefinite length", Cat({Head("30 80", "A2 1A"), FromHex("30 0F 30 0D 06 08"), kSysDescr, FromHex("02 01 07")}),
     false, "", 5, std::nullopt},
    // Leading zero length bytes are BER too, as many as a 64-bit length has.
    {"eight length bytes", Cat({Head("30 88 00 00 00 00 00 00 00 27", "A2 1A"), FromHex("30 0F 30 0D 06 08"), kSysDescr, FromHex("02 01 07")}),
     true, "1.3.6.1.2.1.1.1.0", 2, "7"},
    {"nine length bytes", Cat({Head("30 89 00 00 00 00 00 00 00 00 27", "A2 1A"), FromHex("30 0F 30 0D 06 08"), kSysDescr, FromHex("02 01 07")}),
     false, "", 5, std::nullopt},
    {"binding without an identifier", Cat({Head("30 1F", "A2 12"), FromHex("30 07 30 05 02 01 07 05 00")}),
     false, "", 5, std::nullopt},
};

class StructureTest : public ::testing::TestWithParam<StructureCase> {};

TEST_P(StructureTest, ReadsTheFirstBinding) {
  const StructureCase& c = GetParam();
  const std::optional<FirstBinding> binding = SNMPMessage::readFirstBinding(c.datagram);
  ASSERT_EQ(binding.has_value(), c.found) << ToHex(c.datagram);
  if (!binding) return;
  EXPECT_EQ(SNMPMessage::convertOIDDataToString(binding->oid), c.oid);
  uint8_t type = 0xEE;
  EXPECT_EQ(SNMPMessage::bindingValueString(*binding, &type, 0), c.text);
  EXPECT_EQ(type, c.type);
}

INSTANTIATE_TEST_SUITE_P(Table, StructureTest, ::testing::ValuesIn(kStructureCases),
                         [](const auto& info) { return test::TitleName(info.param.title); });

TEST(SNMPDecoder, LongBindingValueAsHex) {
  // A 200-byte binary value: the hex form covers all of it, rtnChar 1 or not.
  Bytes value(200);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(0x80 + i % 64);
  const Bytes datagram = Cat({Head("30 81 F2", "A2 81 E4"), FromHex("30 81 D8 30 81 D5 06 08"), kSysDescr,
                              FromHex("04 81 C8"), value});
  std::string hex = ToHex(value);
  hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
  const auto binding = SNMPMessage::readFirstBinding(datagram);
  ASSERT_TRUE(binding);
  for (const int32_t rtnChar : {0, 1, 2}) {
    uint8_t type = 0;
    EXPECT_EQ(SNMPMessage::bindingValueString(*binding, &type, rtnChar), hex) << rtnChar;
    EXPECT_EQ(type, 4);
  }
}

// What decides whether a datagram is the answer: the PDU's tag and the
// request id as a signed number, however many bytes encode it.
TEST(SNMPDecoder, PduTagAndRequestId) {
  const auto with_id = [](Bytes id, uint8_t pdu = 0xA2) {
    test::Envelope e;
    e.pdu = pdu;
    e.requestId = std::move(id);
    return Message(Binding(kSysDescr, Tlv(0x05, {})), e);
  };
  const struct {
    const char* title;
    Bytes datagram;
    std::optional<std::pair<uint8_t, int64_t>> header;
  } cases[] = {
      {"GetResponse, one byte", with_id({0x2A}), std::pair<uint8_t, int64_t>{0xA2, 42}},
      {"GetRequest", with_id({0x2A}, 0xA0), std::pair<uint8_t, int64_t>{0xA0, 42}},
      {"negative, two bytes", with_id({0x80, 0x01}), std::pair<uint8_t, int64_t>{0xA2, -32767}},
      {"leading zero byte", with_id({0x00, 0xFF}), std::pair<uint8_t, int64_t>{0xA2, 255}},
      {"eight bytes", with_id({0x7F, 0, 0, 0, 0, 0, 0, 1}),
       std::pair<uint8_t, int64_t>{0xA2, 0x7F00000000000001}},
      {"long-form lengths", Cat({FromHex("30 81 0E 02 01 00 04 00 A2 81 06 02 01 07"),
                                 FromHex("02 01 00")}),
       std::pair<uint8_t, int64_t>{0xA2, 7}},
      {"nine bytes", with_id({1, 0, 0, 0, 0, 0, 0, 0, 0}), std::nullopt},
      {"empty id", with_id({}), std::nullopt},
      {"id that is no INTEGER", FromHex("30 0B 02 01 00 04 00 A2 04 04 02 00 01"), std::nullopt},
      {"id cut short", FromHex("30 0A 02 01 00 04 00 A2 03 02 02 00"), std::nullopt},
      {"no PDU", FromHex("30 05 02 01 00 04 00"), std::nullopt},
      {"no message", BytesOf("hello"), std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<PduHeader> header = SNMPMessage::readPduHeader(c.datagram);
    ASSERT_EQ(header.has_value(), c.header.has_value()) << c.title;
    if (!header) continue;
    EXPECT_EQ(header->tag, c.header->first) << c.title;
    EXPECT_EQ(header->requestId, c.header->second) << c.title;
  }
}

// A v3 message carries the same PDU as a community message, on its own:
// it is cut out of one and read without the other's envelope.
TEST(SNMPDecoder, ThePduAlone) {
  const Bytes pdu = Tlv(0xA2, Cat({Tlv(0x02, {0x2A}), FromHex("02 01 00 02 01 00"),
                                   Tlv(0x30, Binding(kSysDescr, Tlv(0x04, BytesOf("ab"))))}));
  const Bytes message = Tlv(0x30, Cat({FromHex("02 01 01"), Tlv(0x04, BytesOf("public")), pdu}));
  const auto cut = SNMPMessage::pduOfMessage(message);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(ToHex(*cut), ToHex(pdu));
  EXPECT_FALSE(SNMPMessage::pduOfMessage(FromHex("30 05 02 01 00 04 00")).has_value());
  EXPECT_FALSE(SNMPMessage::pduOfMessage(Bytes(message.begin(), message.end() - 1)).has_value());

  const auto binding = SNMPMessage::readFirstBindingOfPdu(pdu);
  ASSERT_TRUE(binding.has_value());
  EXPECT_EQ(binding->tag, 0x04);
  EXPECT_EQ(ToHex(binding->value), ToHex(BytesOf("ab")));
  EXPECT_FALSE(SNMPMessage::readFirstBindingOfPdu(message).has_value()) << "a whole message";
  EXPECT_FALSE(SNMPMessage::readFirstBindingOfPdu(Bytes(pdu.begin(), pdu.end() - 1)).has_value());
}

TEST(SNMPDecoder, FirstBindingInEightBits) {
  const Bytes answer = Message(Binding(kSysDescr, FromHex("02 01 2A")));
  uint8_t position = 0;
  uint8_t lengthIndex = 0;
  uint64_t length = 0;
  SNMPMessage::extractOIDPositionAndLengthFromMessage(answer, &position, &lengthIndex, &length);
  EXPECT_EQ(position, 28);
  EXPECT_EQ(lengthIndex, 29);
  EXPECT_EQ(length, 8u);
  uint8_t type = 0;
  EXPECT_EQ(SNMPMessage::extractValueStringFromMessage(answer, length + lengthIndex + 1, &type, 0),
            "42");

  // A missing out-parameter means nothing is written.
  position = lengthIndex = 0x77;
  SNMPMessage::extractOIDPositionAndLengthFromMessage(answer, &position, &lengthIndex, nullptr);
  EXPECT_EQ(position, 0x77);
  EXPECT_EQ(lengthIndex, 0x77);
}

TEST(SNMPDecoder, FirstBindingPastByte255) {
  // A 250-byte community puts the binding's length byte at offset 276.
  const Bytes answer = Message(Binding(kSysDescr, FromHex("02 01 2A")), {.community = Bytes(250, 'c')});
  uint8_t position = 0;
  uint8_t lengthIndex = 0;
  uint64_t length = 0;
  SNMPMessage::extractOIDPositionAndLengthFromMessage(answer, &position, &lengthIndex, &length);
  // Cut to eight bits it would point into the community; it reports nothing.
  EXPECT_EQ(position, 0);
  EXPECT_EQ(lengthIndex, 0);
  EXPECT_EQ(length, 0u);
  // The wrappers work at full width and read the real binding.
  std::string nextOid;
  std::string contents;
  ASSERT_TRUE(SNMPMessage::extractStringFromMsg(answer, "public", &nextOid, &contents));
  EXPECT_EQ(nextOid, "1.3.6.1.2.1.1.1.0");
  EXPECT_EQ(contents, "42");
}

TEST(SNMPDecoder, FirstValueWrappers) {
  const Bytes answer = Message(Binding(kSysDescr, Tlv(0x04, BytesOf("ab"))));
  std::string text;
  EXPECT_TRUE(SNMPMessage::extractStringFromMsg(answer, "any", &text));
  EXPECT_EQ(text, "    6162");
  std::vector<uint8_t> data;
  EXPECT_TRUE(SNMPMessage::extractDataFromMsg(answer, "any", &data));
  EXPECT_EQ(data, BytesOf("ab"));
  std::string sysID;
  SNMPMessage::extractSysIDFromMsg(answer, &sysID);
  EXPECT_EQ(sysID, "    6162");

  // NULL: no text, and sysID becomes empty.
  const Bytes null = Message(Binding(kSysDescr, FromHex("05 00")));
  text = "before";
  EXPECT_FALSE(SNMPMessage::extractStringFromMsg(null, "any", &text));
  EXPECT_EQ(text, "before");
  SNMPMessage::extractSysIDFromMsg(null, &sysID);
  EXPECT_EQ(sysID, "");
}

TEST(SNMPDecoder, WithoutBindingTheValueIsLookedForAtOffset1) {
  // The outer length byte 02 reads as an INTEGER tag whose length is 01.
  const Bytes noBinding = FromHex("30 02 01 2A");
  std::string text;
  EXPECT_TRUE(SNMPMessage::extractStringFromMsg(noBinding, "any", &text));
  EXPECT_EQ(text, "42");
}

TEST(SNMPDecoder, AbsentArgumentsChangeNothing) {
  const Bytes answer = Message(Binding(kSysDescr, FromHex("02 01 2A")));
  std::string text = "before";
  std::string oid = "before";
  std::vector<uint8_t> data = {1};
  std::vector<std::string> oids;
  std::vector<std::string> values;
  EXPECT_FALSE(SNMPMessage::extractStringFromMsg(answer, nullptr, &text));
  EXPECT_FALSE(SNMPMessage::extractStringFromMsg({}, "public", &text));
  EXPECT_FALSE(SNMPMessage::extractStringFromMsg(answer, nullptr, &oid, &text));
  EXPECT_FALSE(SNMPMessage::extractStringFromMsg(answer, "public", nullptr, &text));
  EXPECT_FALSE(SNMPMessage::extractDataFromMsg(answer, nullptr, &data));
  EXPECT_FALSE(SNMPMessage::extractDataFromMsg(answer, "public", nullptr));
  SNMPMessage::extractAllStringsFromMsg(answer, nullptr, &oids, &values);
  SNMPMessage::extractAllStringsFromMsg(answer, "public", &oids, nullptr);
  SNMPMessage::extractSysIDFromMsg({}, &text);
  EXPECT_EQ(text, "before");
  EXPECT_EQ(oid, "before");
  EXPECT_EQ(data, std::vector<uint8_t>{1});
  EXPECT_TRUE(oids.empty());
}

}  // namespace
}  // namespace helper
