#include "XPCService/magic_packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "XPCService/service_exported.h"

namespace helper {
namespace {

struct MacCase {
  const char* title;
  std::optional<std::string_view> text;
  std::optional<MacAddressBytes> expected;  // nullopt: no MAC, nothing sent
};

TEST(MagicPacketTest, MacTextReadsEachPartAsScanfHex) {
  const MacCase cases[] = {
      {"mixed case", "00:11:22:aa:BB:cc", MacAddressBytes{0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}},
      {"hyphens", "00-11-22-aa-BB-cc", MacAddressBytes{0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}},
      {"single digits", "0:1:2:3:4:5", MacAddressBytes{0, 1, 2, 3, 4, 5}},
      {"low 8 bits and 0x prefix", "1FF:0x1a:0X1A:12345678A:fF:0",
       MacAddressBytes{0xFF, 0x1A, 0x1A, 0x8A, 0xFF, 0}},
      {"signs go through unsigned long", "-1:-0x2:+f:-0:+0x:7",
       MacAddressBytes{0xFF, 0xFE, 0x0F, 0, 0, 7}},
      {"leading space, trailing junk", " 7:\t8:1aZZ:0x:0g:1-", MacAddressBytes{7, 8, 0x1A, 0, 0, 1}},
      {"nine bytes fit", "0000000ab:1:2:3:4:5", MacAddressBytes{0xAB, 1, 2, 3, 4, 5}},
      {"absent", std::nullopt, MacAddressBytes{}},
      {"ten bytes do not", "00000000ab:1:2:3:4:5", std::nullopt},
      {"dotted", "0011.22aa.bbcc", std::nullopt},
      {"five parts", "00:11:22:aa:bb", std::nullopt},
      {"seven parts", "00:11:22:aa:bb:cc:dd", std::nullopt},
      {"five hyphenated parts", "00-11-22-aa-bb", std::nullopt},
      {"seven hyphenated parts", "00-11-22-aa-bb-cc-dd", std::nullopt},
      {"colons and hyphens", "00-11:22-33:44:55", std::nullopt},
      {"empty parts", ":::::", std::nullopt},
      {"a part without hex digits", "00:11:22:zz:bb:cc", std::nullopt},
      {"a sign without digits", "00:11:22:- 1:bb:cc", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const MacCase& c : cases) {
    EXPECT_EQ(MacAddressFromText(c.text), c.expected) << c.title;
  }
}

struct PasswordCase {
  const char* title;
  std::optional<std::string_view> text;
  MagicPasswordBytes expected;
};

TEST(MagicPacketTest, PasswordCountsUtf16UnitsAndCopiesThatManyBytes) {
  const PasswordCase cases[] = {
      {"absent", std::nullopt, {}},
      {"empty", "", {}},
      {"short", "ab", {'a', 'b', 0, 0, 0, 0}},
      {"six ASCII", "abcdef", {'a', 'b', 'c', 'd', 'e', 'f'}},
      {"seven ASCII", "abcdefg", {}},
      {"two-byte character, one unit", "\xC3\xA9", {0xC3, 0, 0, 0, 0, 0}},
      {"three units, six bytes", "\xC3\xA9\xC3\xA9\xC3\xA9", {0xC3, 0xA9, 0xC3, 0, 0, 0}},
      {"surrogate pair, two units", "\xF0\x9F\x98\x80", {0xF0, 0x9F, 0, 0, 0, 0}},
      {"seven units in UTF-16", "abcde\xF0\x9F\x98\x80", {}},
  };
  for (const PasswordCase& c : cases) {
    EXPECT_EQ(PasswordFromText(c.text), c.expected) << c.title;
  }
}

TEST(MagicPacketTest, PacketIsSyncMacSixteenTimesThenPassword) {
  const MagicPacket packet = BuildMagicPacket({0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC},
                                              {'s', 'e', 'c', 'r', 'e', 't'});
  std::vector<uint8_t> expected(6, 0xFF);
  for (int copy = 0; copy < 16; ++copy) {
    expected.insert(expected.end(), {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC});
  }
  expected.insert(expected.end(), {'s', 'e', 'c', 'r', 'e', 't'});
  ASSERT_EQ(expected.size(), 108u);
  EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.end()), expected);

  const MagicPacket bare = BuildMagicPacket({}, {});
  EXPECT_EQ(std::vector<uint8_t>(bare.begin() + 6, bare.end()), std::vector<uint8_t>(102, 0));
}

// inet_addr answers the broadcast address for text it cannot read, so only
// an absent address may mean broadcast; every text must name its address
// whole, in the forms inet_aton reads.
TEST(MagicPacketTest, DestinationIsAbsentOrAWholeAddress) {
  // Leading zeros make an octal part, whose value is the same for "1".
  const std::string fits = "127.0.0." + std::string(254 - 9, '0') + "1";
  const std::string too_long = "127.0.0." + std::string(254 - 8, '0') + "1";
  const struct {
    const char* title;
    std::optional<std::string_view> text;
    std::optional<in_addr_t> expected;
  } cases[] = {
      {"absent is broadcast", std::nullopt, INADDR_BROADCAST},
      {"broadcast written out", "255.255.255.255", INADDR_BROADCAST},
      {"a subnet's broadcast", "192.0.2.255", htonl(0xC00002FF)},
      {"dotted", "127.0.0.1", htonl(0x7F000001)},
      {"short form", "127.1", htonl(0x7F000001)},
      {"hexadecimal part", "0x7f.0.0.1", htonl(0x7F000001)},
      {"254 bytes", fits, htonl(0x7F000001)},
      {"255 bytes", too_long, std::nullopt},
      {"empty", "", std::nullopt},
      {"a word", "not-an-ip", std::nullopt},
      {"lower-case null is a word", "null", std::nullopt},
      {"letter after the last part", "10.77.0.2x", std::nullopt},
      {"word after a space", "10.77.0.2 x", std::nullopt},
      {"trailing space", "10.77.0.2 ", std::nullopt},
      {"leading space", " 10.77.0.2", std::nullopt},
      {"zero byte inside", std::string_view("10.77.0.2\0x", 11), std::nullopt},
      {"part over 255", "10.77.0.256", std::nullopt},
      {"five parts", "10.77.0.2.1", std::nullopt},
      {"empty part", "10..0.2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MagicPacketDestination(c.text), c.expected) << c.title;
  }
}

std::vector<std::string> CallExported(const RequestString& request) {
  std::vector<std::string> replies;
  MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61 service;
  service.sendMagicPacket_XPC(request, [&](const std::string& r) { replies.push_back(r); });
  return replies;
}

// Only requests that name a loopback address or cannot be cut: anything else
// would leave this machine (absent addresses broadcast).
TEST(MagicPacketTest, ExportedMethodRepliesOnceWithTheResultCode) {
  using Replies = std::vector<std::string>;
  EXPECT_EQ(CallExported("127.0.0.1:ARGipAddressStr:00:11:22:aa:BB:cc:ARGmacAddressStr:"
                         "NULL:ARGpasswordStr:"),
            Replies{"0"});
  EXPECT_EQ(CallExported("127.0.0.1:ARGipAddressStr:NULL:ARGmacAddressStr:toolongpw"
                         ":ARGpasswordStr:"),
            Replies{"0"});
  // A MAC text that gives no MAC: nothing is sent.
  EXPECT_EQ(CallExported("127.0.0.1:ARGipAddressStr:00-11:ARGmacAddressStr:NULL"
                         ":ARGpasswordStr:"),
            Replies{"-1"});
  // Tags out of order: nothing is sent.
  EXPECT_EQ(CallExported("00:11:22:aa:bb:cc:ARGmacAddressStr:127.0.0.1:ARGipAddressStr:"),
            Replies{"-1"});
  EXPECT_EQ(CallExported("127.0.0.1:ARGipAddressStr:pw:ARGpasswordStr:"), Replies{"-1"});
  EXPECT_EQ(CallExported(std::nullopt), Replies{"-1"});
}

}  // namespace
}  // namespace helper
