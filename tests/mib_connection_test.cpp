#include "XPCService/MIB/mib_connection.h"

#include <gtest/gtest.h>

#include <string>

#include "snmp_test_bytes.h"

namespace helper {
namespace {

using test::BytesOf;
using test::Cat;
using test::FromHex;
using test::ToHex;

// The expected request is head + community + tail, so long communities need
// no spelling out.
struct BuildCase {
  const char* title;
  std::string community;
  const char* oid;
  uint16_t id;
  const char* head;
  const char* tail;
};

constexpr const char* kSysDescrTail =
    "A0 1A 02 02 34 12 02 01 00 02 01 00 30 0E 30 0C 06 08 2B 06 01 02 01 01 01 00 05 00";

const BuildCase kBuildCases[] = {
    {"worked example", "public", "1.3.6.1.2.1.1.1.0", 0x1234, "30 27 02 01 00 04 06", kSysDescrTail},
    {"identifier 0 keeps both zero bytes", "public", "1.3.6.1.2.1.1.1.0", 0x0000,
     "30 27 02 01 00 04 06",
     "A0 1A 02 02 00 00 02 01 00 02 01 00 30 0E 30 0C 06 08 2B 06 01 02 01 01 01 00 05 00"},
    {"identifier FF00 goes low byte first", "public", "1.3.6.1.2.1.1.1.0", 0xFF00,
     "30 27 02 01 00 04 06",
     "A0 1A 02 02 00 FF 02 01 00 02 01 00 30 0E 30 0C 06 08 2B 06 01 02 01 01 01 00 05 00"},
    {"community of 94: last short outer length", std::string(94, 'c'), "1.3.6.1.2.1.1.1.0", 0x1234,
     "30 7F 02 01 00 04 5E", kSysDescrTail},
    {"community of 95: outer length goes long", std::string(95, 'c'), "1.3.6.1.2.1.1.1.0", 0x1234,
     "30 82 00 80 02 01 00 04 5F", kSysDescrTail},
    {"community of 127: last short community length", std::string(127, 'c'), "1.3.6.1.2.1.1.1.0",
     0x1234, "30 82 00 A0 02 01 00 04 7F", kSysDescrTail},
    {"community of 128: community length goes long", std::string(128, 'c'), "1.3.6.1.2.1.1.1.0",
     0x1234, "30 82 00 A3 02 01 00 04 82 00 80", kSysDescrTail},
    {"shorter identifier with a two-byte arc", "public", "1.3.6.1.2.1.128", 0x1234,
     "30 26 02 01 00 04 06",
     "A0 19 02 02 34 12 02 01 00 02 01 00 30 0D 30 0B 06 07 2B 06 01 02 01 81 00 05 00"},
    {"identifier 1.3 is the single byte 2B", "public", "1.3", 0x1234, "30 20 02 01 00 04 06",
     "A0 13 02 02 34 12 02 01 00 02 01 00 30 07 30 05 06 01 2B 05 00"},
    {"identifier 0.0 is the single byte 00", "public", "0.0", 0x1234, "30 20 02 01 00 04 06",
     "A0 13 02 02 34 12 02 01 00 02 01 00 30 07 30 05 06 01 00 05 00"},
};

class BuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildTest, EncodesTheRequest) {
  const BuildCase& c = GetParam();
  MIBConnection connection;
  ASSERT_TRUE(connection.requestGenericWithSingleResponse(c.community.c_str(), nullptr, c.oid, c.id));
  const auto expected = Cat({FromHex(c.head), BytesOf(c.community), FromHex(c.tail)});
  EXPECT_EQ(ToHex(connection.msg().data()), ToHex(expected));
  EXPECT_EQ(connection.reqType(), MIBConnection::kReqTypeGet);
  EXPECT_EQ(connection.requestIdentifier(), c.id);
}

INSTANTIATE_TEST_SUITE_P(Table, BuildTest, ::testing::ValuesIn(kBuildCases),
                         [](const auto& info) { return test::TitleName(info.param.title); });

TEST(MIBConnection, UserDataHasNoEffect) {
  MIBConnection plain;
  MIBConnection withData;
  int userData = 42;
  ASSERT_TRUE(plain.requestGenericWithSingleResponse("public", nullptr, "1.3.6.1", 7));
  ASSERT_TRUE(withData.requestGenericWithSingleResponse("public", &userData, "1.3.6.1", 7));
  EXPECT_EQ(plain.msg().data(), withData.msg().data());
}

TEST(MIBConnection, SecondRequestIsRefusedAndKeepsTheFirst) {
  MIBConnection connection;
  ASSERT_TRUE(connection.requestGenericWithSingleResponse("public", nullptr, "1.3.6.1.2.1.1.1.0", 1));
  const auto first = connection.msg().data();
  ASSERT_FALSE(first.empty());

  EXPECT_FALSE(connection.requestGenericWithSingleResponse("private", nullptr, "1.3.6.1", 2));
  EXPECT_EQ(connection.msg().data(), first);
  EXPECT_EQ(connection.requestIdentifier(), 1);
}

struct RefusedCase {
  const char* title;
  const char* community;
  const char* oid;
};

// Each of these uses the object up without encoding anything.
const RefusedCase kRefusedCases[] = {
    {"absent community", nullptr, "1.3.6.1"},
    {"empty community", "", "1.3.6.1"},
    {"absent identifier", "public", nullptr},
};

TEST(MIBConnection, RefusedRequestsUseTheObjectUp) {
  for (const RefusedCase& c : kRefusedCases) {
    SCOPED_TRACE(c.title);
    MIBConnection connection;
    EXPECT_FALSE(connection.requestGenericWithSingleResponse(c.community, nullptr, c.oid, 0x55));
    EXPECT_EQ(connection.reqType(), MIBConnection::kReqTypeGet);
    EXPECT_EQ(connection.requestIdentifier(), 0x55);
    EXPECT_TRUE(connection.msg().data().empty());
    EXPECT_EQ(connection.msg().varbindCount(), 0);  // msg untouched
    // A good request afterwards is refused all the same.
    EXPECT_FALSE(connection.requestGenericWithSingleResponse("public", nullptr, "1.3.6.1", 1));
    EXPECT_TRUE(connection.msg().data().empty());
  }
}

TEST(MIBConnection, UnencodableIdentifierAnswersYesWithNoMessage) {
  for (const char* oid : {"1", "1.3..6", "9.9.1", "1.3.6.4294967296"}) {
    SCOPED_TRACE(oid);
    MIBConnection connection;
    EXPECT_TRUE(connection.requestGenericWithSingleResponse("public", nullptr, oid, 1));
    EXPECT_TRUE(connection.msg().data().empty());
  }
}

}  // namespace
}  // namespace helper
