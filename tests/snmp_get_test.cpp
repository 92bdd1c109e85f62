#include "XPCService/snmp_get.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "XPCService/service_exported.h"
#include "XPCService/service_state.h"
#include "base/text_rules.h"
#include "common/request_string.h"
#include "scripted_agent.h"
#include "test_support.h"

namespace helper {
namespace {

using test::Bytes;
using test::BytesOf;
using test::GetResponse;
using test::kLabOid;
using test::ScratchDir;
using test::ScriptedAgent;
using test::Tlv;
using test::WriteFile;

constexpr char kReplacement[] = "\xEF\xBF\xBD";

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool Contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// Absence of a datagram can only be shown by waiting a while for it.
void LetItArrive() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

// The words of one request, as the client takes them from its command line.
struct Query {
  std::string i_type = "2";
  std::string cancel_flag = "NULL";
  std::string cancel_file;
  std::string timeout = "5000";
  std::string retries = "3";
  std::string rtn_char = "0";
  std::vector<std::string> pieces = {"a", "b", "c", "public", "e", "f", "127.0.0.1",
                                     "1.3.6.1.4.1.99999.1.1.0"};

  // Written out here rather than by the client's builder, so that a mistake
  // shared by that builder and the service's cutter cannot pass.
  std::string Build() const {
    std::string out = std::to_string(6 + pieces.size()) + ":argCount:" + i_type + ":iType:" +
                      cancel_flag + ":cancelFlag:" + cancel_file + ":CancelFileName:" + timeout +
                      ":gSnmpTimeout:" + retries + ":gSnmpRetries:" + rtn_char + ":rtnCharFlag:";
    for (const std::string& piece : pieces) out += piece + ":arg:";
    return out;
  }
};

class SnmpGetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_timeout_ = gSnmpTimeout.load();
    saved_retries_ = gSnmpRetries.load();
    gCancelFlag = 0;
  }
  void TearDown() override {
    gCancelFlag = 0;
    gSnmpTimeout = saved_timeout_;
    gSnmpRetries = saved_retries_;
  }

  Query NewQuery() {
    Query q;
    q.cancel_file = dir_.File("cancel-" + std::to_string(++files_));
    return q;
  }

  // The operation as a client sees it, aimed at a scripted agent.
  std::string Ask(const ScriptedAgent& agent, const Query& q) {
    return detail::PdeSnmpGetReply(service_, q.Build(), agent.port());
  }

  // The exported method itself, port 161 and all.
  std::string Call(const RequestString& request) {
    std::string answer;
    int calls = 0;
    service_.pdeSnmpGet_XPC(request, [&](const std::string& reply) {
      answer = reply;
      ++calls;
    });
    EXPECT_EQ(calls, 1);
    return answer;
  }

  ScratchDir dir_;
  MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61 service_;
  int files_ = 0;
  int64_t saved_timeout_ = 0;
  int32_t saved_retries_ = 0;
};

TEST_F(SnmpGetTest, RepliesInTheFormOfTheDecodedValue) {
  const std::string long_oid = [] {
    std::string t = "1.3";
    for (int i = 0; i < 100; ++i) t += ".127";
    return t;
  }();
  Bytes long_oid_bytes{0x2B};
  long_oid_bytes.insert(long_oid_bytes.end(), 100, 0x7F);
  const std::string R = kReplacement;
  std::string descr = "Lab printer 9000";
  while (descr.size() < 190) descr += " series";
  descr.resize(190);
  // 254 ASCII bytes, then two-byte characters: a cut after 255 bytes would
  // split one.
  std::string long_text(254, 't');
  while (long_text.size() < 300) long_text += "\xC3\xA9";
  Bytes long_binary(200);
  for (size_t i = 0; i < long_binary.size(); ++i) long_binary[i] = static_cast<uint8_t>(0x80 + i);

  struct Case {
    const char* title;
    std::string i_type;
    std::string rtn_char;
    Bytes value;  // the binding's value record
    std::string reply;
  };
  const Case cases[] = {
      {"negative integer", "2", "0", Tlv(0x02, {0xD6}), "TRUE:uResult.integer=-42"},
      {"two-byte negative integer", "2", "0", Tlv(0x02, {0xFC, 0x18}),
       "TRUE:uResult.integer=-1000"},
      {"largest integer", "2", "0", Tlv(0x02, {0x7F, 0xFF, 0xFF, 0xFF}),
       "TRUE:uResult.integer=2147483647"},
      {"text", "4", "0", Tlv(0x04, BytesOf("Lab printer")), "TRUE:uResult.string=Lab printer"},
      {"UTF-8 text", "4", "0", Tlv(0x04, BytesOf("Drücker ü")),
       "TRUE:uResult.string=Drücker ü"},
      {"bytes that are not UTF-8 come as hex", "4", "0",
       Tlv(0x04, {0x00, 0x12, 0xAB, 0x34, 0xCD, 0x56}), "TRUE:uResult.string=0012AB34CD56"},
      {"MAC form", "4", "1", Tlv(0x04, {0x00, 0x12, 0xAB, 0x34, 0xCD, 0x56}),
       "TRUE:uResult.string=00:12:AB:34:CD:56"},
      {"MAC form of eight bytes keeps six", "4", "1",
       Tlv(0x04, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}),
       "TRUE:uResult.string=01:02:03:04:05:06"},
      {"MAC form of five bytes is empty", "4", "1", Tlv(0x04, {0x01, 0x02, 0x03, 0x04, 0x05}),
       "TRUE:uResult.string="},
      {"pair form of readable text", "4", "2", Tlv(0x04, BytesOf("ABCDEFGHIJKLMN")),
       "TRUE:uResult.string=AB:CD:EF:GH:IJ:KL"},
      {"pair form splitting characters stays UTF-8", "4", "2",
       Tlv(0x04, BytesOf("a\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9")),
       "TRUE:uResult.string=a" + R + ":" + R + R + ":" + R + R + ":" + R + R + ":" + R + R +
           ":" + R + R},
      {"object identifier", "6", "0",
       Tlv(0x06, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x86, 0x8D, 0x1F, 0x07}),
       "TRUE:uResult.string=1.3.6.1.4.1.99999.7"},
      {"identifier longer than the value buffer is cut", "6", "0", Tlv(0x06, long_oid_bytes),
       "TRUE:uResult.string=" + long_oid.substr(0, 255)},
      {"NULL where text is expected", "4", "0", Tlv(0x05, {}), "TRUE:uResult.string="},
      {"NULL where a number is expected", "2", "0", Tlv(0x05, {}),
       "FALSE:rtn_ExitValue=-30896"},
      {"sysDescr of 190 bytes", "4", "0", Tlv(0x04, BytesOf(descr)),
       "TRUE:uResult.string=" + descr},
      {"text of 300 bytes is cut where a character starts", "4", "0",
       Tlv(0x04, BytesOf(long_text)), "TRUE:uResult.string=" + long_text.substr(0, 254)},
      {"value near the receive buffer's size", "4", "0", Tlv(0x04, Bytes(1900, 'z')),
       "TRUE:uResult.string=" + std::string(255, 'z')},
      {"hex too long for the value buffer keeps whole bytes", "4", "0",
       Tlv(0x04, Bytes(200, 0x00)), "TRUE:uResult.string=" + std::string(254, '0')},
      {"MAC form of a long value", "4", "1", Tlv(0x04, long_binary),
       "TRUE:uResult.string=80:81:82:83:84:85"},
      {"pair form of a long text", "4", "2", Tlv(0x04, BytesOf(descr)),
       "TRUE:uResult.string=La:b :pr:in:te:r "},
      {"Counter32 as text", "4", "0", Tlv(0x41, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}),
       "TRUE:uResult.string=4294967295"},
      {"Gauge32 as text", "4", "0", Tlv(0x42, {0x03, 0xE8}), "TRUE:uResult.string=1000"},
      {"TimeTicks as text", "4", "0", Tlv(0x43, {0x07, 0x5B, 0xCD, 0x15}),
       "TRUE:uResult.string=123456789"},
      {"tag 47 as text", "4", "0", Tlv(0x47, {0x07}), "TRUE:uResult.string=7"},
      {"counter in the MAC form stays a number", "4", "1", Tlv(0x41, {0x01, 0x00}),
       "TRUE:uResult.string=256"},
      {"IpAddress as text", "4", "0", Tlv(0x40, {192, 0, 2, 20}),
       "TRUE:uResult.string=192.0.2.20"},
      // Binary values that happen to be UTF-8: a NUL inside makes them hex,
      // NULs that only close a text are dropped.
      {"MAC with NULs", "4", "0", Tlv(0x04, {0x00, 0x1F, 0x12, 0x30, 0x47, 0x00}),
       "TRUE:uResult.string=001F12304700"},
      {"error bitmask", "4", "0", Tlv(0x04, {0x00, 0x04}), "TRUE:uResult.string=0004"},
      {"DateAndTime", "4", "0", Tlv(0x04, {0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}),
       "TRUE:uResult.string=0000010100000000"},
      // Before NULs, a control character makes it a number, not a name;
      // without NULs such text stays text, as it always was.
      {"one control byte closed by NULs", "4", "0", Tlv(0x04, {0x01, 0x00, 0x00, 0x00}),
       "TRUE:uResult.string=01000000"},
      {"tab-separated text closed by a NUL", "4", "0",
       Tlv(0x04, BytesOf(std::string("a\tb\0", 4))), "TRUE:uResult.string=a\tb"},
      {"control byte without NULs", "4", "0", Tlv(0x04, {0x01, 0x41}),
       "TRUE:uResult.string=\x01" "A"},
      {"a lone NUL", "4", "0", Tlv(0x04, {0x00}), "TRUE:uResult.string=00"},
      {"NUL between texts", "4", "0", Tlv(0x04, BytesOf(std::string("a\0b", 3))),
       "TRUE:uResult.string=610062"},
      {"text closed by NULs", "4", "0", Tlv(0x04, BytesOf(std::string("Lab\0\0", 5))),
       "TRUE:uResult.string=Lab"},
      {"MAC form of a MAC with NULs", "4", "1", Tlv(0x04, {0x00, 0x1F, 0x12, 0x30, 0x47, 0x00}),
       "TRUE:uResult.string=00:1F:12:30:47:00"},
      // Counters asked for as numbers are numbers where a signed 32-bit
      // integer holds them; the other unmarked types keep the NULL answer.
      {"Counter32 as number", "2", "0", Tlv(0x41, {0x01}), "TRUE:uResult.integer=1"},
      {"largest Gauge32 that fits", "2", "0", Tlv(0x42, {0x7F, 0xFF, 0xFF, 0xFF}),
       "TRUE:uResult.integer=2147483647"},
      {"Counter32 past 2^31", "2", "0", Tlv(0x41, {0x00, 0x80, 0x00, 0x00, 0x00}),
       "FALSE:rtn_ExitValue=-50"},
      {"TimeTicks as number", "0", "0", Tlv(0x43, {0x07, 0x5B, 0xCD, 0x15}),
       "TRUE:uResult.integer=123456789"},
      {"tag 47 as number", "6", "0", Tlv(0x47, {0x07}), "TRUE:uResult.integer=7"},
      {"Counter64 as number", "2", "0", Tlv(0x46, {0x01}), "FALSE:rtn_ExitValue=-30896"},
      {"Opaque as number", "2", "0", Tlv(0x44, {0x01}), "FALSE:rtn_ExitValue=-30896"},
      {"noSuchObject as number", "2", "0", Tlv(0x80, {}), "FALSE:rtn_ExitValue=-30896"},
      {"IpAddress as number", "2", "0", Tlv(0x40, {192, 0, 2, 20}),
       "FALSE:rtn_ExitValue=-30896"},
      {"BIT STRING as number", "2", "0", Tlv(0x03, {0x00, 0xFF}), "FALSE:rtn_ExitValue=-30896"},
      // Where text is expected, a value with no text of its own is unusable.
      {"IpAddress of three bytes", "4", "0", Tlv(0x40, {192, 0, 2}), "FALSE:rtn_ExitValue=-50"},
      {"Opaque", "4", "0", Tlv(0x44, {0x9F, 0x78}), "FALSE:rtn_ExitValue=-50"},
      {"Counter64", "4", "0", Tlv(0x46, {0x01, 0x00, 0x00, 0x00, 0x00}),
       "FALSE:rtn_ExitValue=-50"},
      {"BIT STRING", "4", "0", Tlv(0x03, {0x00, 0xFF}), "FALSE:rtn_ExitValue=-50"},
      {"noSuchObject", "4", "0", Tlv(0x80, {}), "FALSE:rtn_ExitValue=-50"},
      {"noSuchInstance", "4", "0", Tlv(0x81, {}), "FALSE:rtn_ExitValue=-50"},
      {"endOfMibView", "4", "0", Tlv(0x82, {}), "FALSE:rtn_ExitValue=-50"},
  };
  for (const Case& c : cases) {
    ScriptedAgent agent(ScriptedAgent::Always(GetResponse(kLabOid, c.value)));
    ASSERT_TRUE(agent.ready());
    Query q = NewQuery();
    q.i_type = c.i_type;
    q.rtn_char = c.rtn_char;
    const std::string reply = Ask(agent, q);
    EXPECT_EQ(reply, c.reply) << c.title;
    EXPECT_TRUE(text::IsValidUtf8(reply)) << c.title;
  }
}

// Whatever arrives, the answer is one of the operation's replies.
TEST_F(SnmpGetTest, DamagedDatagramsEndInAReply) {
  const Bytes integer = GetResponse(kLabOid, Tlv(0x02, {0x00, 0x00, 0x00, 0x2A}));
  const Bytes text = GetResponse(kLabOid, Tlv(0x04, BytesOf("Lab printer")));
  Bytes padded = GetResponse(kLabOid, Tlv(0x02, {0xD6}));
  padded.resize(3000, 0x00);
  // tooBig (1) with no binding at all.
  const Bytes empty_list = test::Cat(
      {{0x30, 0x18, 0x02, 0x01, 0x00}, Tlv(0x04, BytesOf("public")),
       {0xA2, 0x0B, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x30, 0x00}});
  Bytes overlong_binding = GetResponse(kLabOid, Tlv(0x02, {0x07}));
  overlong_binding[overlong_binding.size() - 17] = 0x7F;
  struct Case {
    const char* title;
    std::string i_type;
    Bytes datagram;
    std::string reply;
  };
  const Case cases[] = {
      {"integer cut short", "2", Bytes(integer.begin(), integer.end() - 2),
       "FALSE:rtn_ExitValue=-9780"},
      {"text cut short", "4", Bytes(text.begin(), text.end() - 3), "FALSE:rtn_ExitValue=-9780"},
      {"identifier ending inside an arc", "6",
       GetResponse(kLabOid, Tlv(0x06, {0x2B, 0x06, 0x81})), "FALSE:rtn_ExitValue=-9780"},
      {"empty datagram", "2", {}, "FALSE:rtn_ExitValue=-9780"},
      {"not a message, number expected", "2", BytesOf("hello"), "FALSE:rtn_ExitValue=-9780"},
      {"not a message, text expected", "4", BytesOf("hello"), "FALSE:rtn_ExitValue=-9780"},
      // Its outer length byte 02 once read as an INTEGER tag.
      {"no binding where a length looks like a tag", "2", {0x30, 0x02, 0x01, 0x2A},
       "FALSE:rtn_ExitValue=-9780"},
      {"empty binding list, number expected", "2", empty_list, "FALSE:rtn_ExitValue=-9780"},
      {"empty binding list, text expected", "4", empty_list, "FALSE:rtn_ExitValue=-9780"},
      {"longer than the receive buffer", "2", padded, "TRUE:uResult.integer=-42"},
      // The binding claims 0x7F bytes; what arrived of it is read.
      {"binding length longer than the datagram", "2", overlong_binding,
       "TRUE:uResult.integer=7"},
  };
  for (const Case& c : cases) {
    ScriptedAgent agent(ScriptedAgent::Always(c.datagram));
    ASSERT_TRUE(agent.ready());
    Query q = NewQuery();
    q.i_type = c.i_type;
    // What is no message is skipped until the wait ends.
    q.timeout = "1000";
    EXPECT_EQ(Ask(agent, q), c.reply) << c.title;
  }
}

TEST_F(SnmpGetTest, AnswersARequestStringAsTheClientSendsIt) {
  ScriptedAgent agent(ScriptedAgent::Always(GetResponse(kLabOid, Tlv(0x04, BytesOf("Lab")))));
  const std::string path = dir_.File("literal");
  const std::string request = "14:argCount:4:iType:NULL:cancelFlag:" + path +
                              ":CancelFileName:5000:gSnmpTimeout:3:gSnmpRetries:0:rtnCharFlag:"
                              "a:arg:b:arg:c:arg:public:arg:e:arg:f:arg:127.0.0.1:arg:"
                              "1.3.6.1.4.1.99999.1.1.0:arg:";
  EXPECT_EQ(detail::PdeSnmpGetReply(service_, request, agent.port()), "TRUE:uResult.string=Lab");
  EXPECT_TRUE(Contains(agent.last_request(), Tlv(0x06, kLabOid)));
  EXPECT_TRUE(Exists(path));
}

TEST_F(SnmpGetTest, SendsOneRequestAndTakesAnswersOnlyFromThePrinter) {
  {
    ScriptedAgent silent(ScriptedAgent::Silent());
    Query q = NewQuery();
    q.timeout = "100";
    EXPECT_EQ(Ask(silent, q), "FALSE:rtn_ExitValue=-9780");
    ASSERT_TRUE(silent.WaitForRequest(std::chrono::seconds(10)));
    LetItArrive();
    EXPECT_EQ(silent.received(), 1u) << "there is no resend";
    // Community and identifier come from slots 3 and 7.
    EXPECT_TRUE(Contains(silent.last_request(), Tlv(0x04, BytesOf("public"))));
    EXPECT_TRUE(Contains(silent.last_request(), Tlv(0x06, kLabOid)));
  }
  {
    // A perfectly good answer, but from 127.0.0.2.
    ScriptedAgent impostor(
        ScriptedAgent::Always(GetResponse(kLabOid, Tlv(0x02, {0xD6})), /*from_other=*/true));
    Query q = NewQuery();
    q.timeout = "300";
    EXPECT_EQ(Ask(impostor, q), "FALSE:rtn_ExitValue=-9780");
    EXPECT_EQ(impostor.received(), 1u);
  }
}

// Reading goes on past whatever is not the answer to this request, until
// the wait ends: the answer counts only as a GetResponse with the id sent.
TEST_F(SnmpGetTest, OnlyTheAnswerToThisRequestCounts) {
  using Answer = ScriptedAgent::Answer;
  using std::chrono::milliseconds;
  const Bytes real = GetResponse(kLabOid, Tlv(0x04, BytesOf("Lab")));
  // Ids of three bytes: the request's id is 16 bits, so never one of these.
  test::Envelope get_request;
  get_request.pdu = 0xA0;
  get_request.community = BytesOf("intruder");
  get_request.requestId = {0x01, 0x00, 0x01};
  const Bytes forged = test::Message(test::Binding(kLabOid, Tlv(0x04, BytesOf("Forged"))),
                                     get_request);
  test::Envelope other_id;
  other_id.requestId = {0x01, 0x00, 0x00};
  const Bytes wrong_id = test::Message(test::Binding(kLabOid, Tlv(0x04, BytesOf("Stale"))),
                                       other_id);
  const Bytes junk = BytesOf("junk");
  const Answer later{real, false, false, false, milliseconds(100)};
  struct Case {
    const char* title;
    std::vector<Answer> answers;
    std::string timeout;
    std::string reply;
  };
  const Case cases[] = {
      {"forged GetRequest alone", {{forged, false, false, true}}, "500",
       "FALSE:rtn_ExitValue=-9780"},
      {"forged GetRequest, then the answer", {{forged, false, false, true}, later}, "5000",
       "TRUE:uResult.string=Lab"},
      {"wrong id alone", {{wrong_id, false, false, true}}, "500", "FALSE:rtn_ExitValue=-9780"},
      {"wrong id, then the answer", {{wrong_id, false, false, true}, later}, "5000",
       "TRUE:uResult.string=Lab"},
      {"junk from another port, then the answer", {{junk, false, true}, later}, "5000",
       "TRUE:uResult.string=Lab"},
      {"four non-answers from the printer, then the answer",
       {{junk}, {junk}, {wrong_id, false, false, true}, {forged, false, false, true}, later},
       "5000", "TRUE:uResult.string=Lab"},
  };
  for (const Case& c : cases) {
    ScriptedAgent agent([&c](const Bytes&) { return c.answers; });
    ASSERT_TRUE(agent.ready());
    Query q = NewQuery();
    q.i_type = "4";
    q.timeout = c.timeout;
    EXPECT_EQ(Ask(agent, q), c.reply) << c.title;
  }
}

TEST_F(SnmpGetTest, ArgumentsThatCannotMakeARequestAnswerWithoutSending) {
  ScriptedAgent agent(ScriptedAgent::Always(GetResponse(kLabOid, Tlv(0x02, {0xD6}))));
  struct Case {
    const char* title;
    std::vector<std::string> pieces;
    std::string reply;
  };
  const std::string oid = "1.3.6.1.4.1.99999.1.1.0";
  const Case cases[] = {
      {"fewer than eight pieces", {"a", "b", "c", "public", "e", "f", "127.0.0.1"},
       "FALSE:rtn_ExitValue=-9780"},
      {"no pieces", {}, "FALSE:rtn_ExitValue=-9780"},
      {"empty community", {"a", "b", "c", "", "e", "f", "127.0.0.1", oid},
       "FALSE:rtn_ExitValue=-9780"},
      {"printer name instead of an address",
       {"a", "b", "c", "public", "e", "f", "localhost", oid}, "FALSE:rtn_ExitValue=-9780"},
      {"arc beyond 32 bits", {"a", "b", "c", "public", "e", "f", "127.0.0.1", "1.3.6.4294967296.0"},
       "FALSE:rtn_ExitValue=-9780"},
      {"empty arc", {"a", "b", "c", "public", "e", "f", "127.0.0.1", "1.3..6.0"},
       "FALSE:rtn_ExitValue=-9780"},
      {"identifier too short", {"a", "b", "c", "public", "e", "f", "127.0.0.1", "1"},
       "FALSE:rtn_ExitValue=-9780"},
      {"empty identifier", {"a", "b", "c", "public", "e", "f", "127.0.0.1", ""},
       "FALSE:rtn_ExitValue=-9780"},
  };
  for (const Case& c : cases) {
    Query q = NewQuery();
    q.timeout = "50";
    q.pieces = c.pieces;
    EXPECT_EQ(Ask(agent, q), c.reply) << c.title;
  }
  LetItArrive();
  EXPECT_EQ(agent.received(), 0u);

  // Blanks before and line breaks after the address are not part of it, and
  // pieces beyond the 512 slots are dropped, not written past them.
  Query padded = NewQuery();
  padded.pieces[6] = "  127.0.0.1\r\n";
  padded.pieces.resize(600, "x");
  EXPECT_EQ(Ask(agent, padded), "TRUE:uResult.integer=-42");
}

TEST_F(SnmpGetTest, CancelFlagStopsQueriesBeforeTheySendUntilReset) {
  ScriptedAgent agent(ScriptedAgent::Always(GetResponse(kLabOid, Tlv(0x02, {0xD6}))));
  Query q = NewQuery();
  q.cancel_flag = "1";
  EXPECT_EQ(Ask(agent, q), "FALSE:rtn_ExitValue=-1");

  // The flag outlives the request that set it.
  Query later = NewQuery();
  later.cancel_flag = "NULL";
  EXPECT_EQ(Ask(agent, later), "FALSE:rtn_ExitValue=-1");
  // Also when the argument pieces could never make a request.
  later.pieces.clear();
  EXPECT_EQ(Ask(agent, later), "FALSE:rtn_ExitValue=-1");
  LetItArrive();
  EXPECT_EQ(agent.received(), 0u);

  // Only the exact marker leaves the flag alone; "null" reads as 0.
  Query reset = NewQuery();
  reset.cancel_flag = "null";
  EXPECT_EQ(Ask(agent, reset), "TRUE:uResult.integer=-42");
  EXPECT_EQ(gCancelFlag.load(), 0);
  EXPECT_EQ(agent.received(), 1u);
}

TEST_F(SnmpGetTest, CancelWriteFromAnotherCallerEndsARunningQuery) {
  ScriptedAgent silent(ScriptedAgent::Silent());
  Query q = NewQuery();
  q.cancel_flag = "0";
  q.timeout = "3000";
  std::string reply;
  std::thread query([&] { reply = Ask(silent, q); });

  ASSERT_TRUE(silent.WaitForRequest(std::chrono::seconds(20)));
  MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61 other_connection;
  std::string cancel_reply;
  other_connection.cancelFileWrite_XPC(q.cancel_file + ":CancelFileName:",
                                       [&](const std::string& r) { cancel_reply = r; });
  query.join();
  EXPECT_EQ(cancel_reply, "TRUE");
  EXPECT_EQ(reply, "FALSE:rtn_ExitValue=-1");
  // The flag is set just before the file goes, so the file may outlast the reply a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Exists(q.cancel_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(Exists(q.cancel_file)) << "the watcher deletes the file it fired on";
}

// The cancel file is watched while its GET runs and no longer: what is
// written to that path after the reply (a late cancel, the user's own text
// in a file of the same name) cancels no later GET and is left alone.
TEST_F(SnmpGetTest, ACancelFileIsWatchedOnlyWhileItsGetRuns) {
  ScriptedAgent agent(ScriptedAgent::Always(GetResponse(kLabOid, Tlv(0x02, {0xD6}))));
  const struct {
    const char* title;
    std::string written;
  } cases[] = {{"a late cancel byte", "\x01"}, {"the user's text", "real notes\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Query q = NewQuery();
    q.cancel_flag = "0";
    EXPECT_EQ(Ask(agent, q), "TRUE:uResult.integer=-42");
    ASSERT_EQ(::unlink(q.cancel_file.c_str()), 0);
    WriteFile(q.cancel_file, c.written);
    LetItArrive();
    EXPECT_EQ(gCancelFlag.load(), 0);
    EXPECT_EQ(test::ReadFile(q.cancel_file), c.written);

    Query later = NewQuery();
    EXPECT_EQ(Ask(agent, later), "TRUE:uResult.integer=-42");
  }
}

TEST_F(SnmpGetTest, CancelFileStillHoldingDataCancelsTheNextQuery) {
  ScriptedAgent silent(ScriptedAgent::Silent());
  Query q = NewQuery();
  WriteFile(q.cancel_file, "\x01");
  q.cancel_flag = "0";
  q.timeout = "2000";
  EXPECT_EQ(Ask(silent, q), "FALSE:rtn_ExitValue=-1");
}

// A file that held something of the user's when the request named it is
// no cancel file of ours: it cancels as any grown file does, but stays.
TEST_F(SnmpGetTest, FiredCancelFileIsDeletedOnlyWhenItHeldNothingButCancelBytes) {
  ScriptedAgent silent(ScriptedAgent::Silent());
  const struct {
    const char* contents;
    bool survives;
  } cases[] = {{"\x01", false}, {"\x01\x01\x01", false}, {"thesis", true}, {"\x01x", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.contents)));
    Query q = NewQuery();
    WriteFile(q.cancel_file, c.contents);
    q.cancel_flag = "0";
    q.timeout = "2000";
    EXPECT_EQ(Ask(silent, q), "FALSE:rtn_ExitValue=-1");
    if (c.survives) {
      // Long enough for the watcher to have deleted it if it were to.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(test::ReadFile(q.cancel_file), c.contents);
    } else {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (Exists(q.cancel_file) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_FALSE(Exists(q.cancel_file));
    }
    gCancelFlag = 0;
  }
}

TEST_F(SnmpGetTest, UnusableRequestsAnswerWithoutEffects) {
  gSnmpTimeout = 250;
  gCancelFlag = 0;
  ASSERT_TRUE(std::filesystem::create_directory(dir_.File("a-directory")));
  const std::string path = dir_.File("cancel");
  auto with_file = [&](const std::string& file) {
    Query q;
    q.cancel_file = file;
    q.cancel_flag = "5";
    q.timeout = "777";
    return q.Build();
  };
  const std::string tail = "5:cancelFlag:" + path + ":CancelFileName:777:gSnmpTimeout:3:gSnmpRetries:";
  struct Case {
    const char* title;
    RequestString request;
    std::string reply;
  };
  const Case cases[] = {
      {"cancel file in a missing directory", with_file(dir_.File("none/cancel")), "FALSE"},
      {"cancel path is a directory", with_file(dir_.File("a-directory")), "FALSE"},
      {"empty cancel path", with_file(""), "FALSE"},
      {"no cancel file tag", std::string("8:argCount:2:iType:5:cancelFlag:"), "FALSE"},
      {"no request string", std::nullopt, "FALSE"},
      {"no rtnCharFlag tag", "8:argCount:2:iType:" + tail, "FALSE:rtn_ExitValue=-9780"},
      {"no argCount tag", "2:iType:" + tail + "0:rtnCharFlag:", "FALSE:rtn_ExitValue=-9780"},
      {"tags out of order", "8:argCount:" + tail + "2:iType:0:rtnCharFlag:",
       "FALSE:rtn_ExitValue=-9780"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(c.request), c.reply) << c.title;
    EXPECT_EQ(gSnmpTimeout.load(), 250) << c.title;
    EXPECT_EQ(gCancelFlag.load(), 0) << c.title;
  }
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(Exists(dir_.File("none")));
}

TEST_F(SnmpGetTest, OnlyPositiveTimeoutsAndRetriesChangeTheSettingsForLaterRequests) {
  gSnmpTimeout = 250;
  gSnmpRetries = 3;
  struct Step {
    const char* timeout;
    const char* retries;
    int64_t expected_timeout;
    int32_t expected_retries;
  };
  const Step steps[] = {
      {"1500", "7", 1500, 7}, {"0", "0", 1500, 7},     {"-5", "-1", 1500, 7},
      {"abc", "", 1500, 7},   {" 42ms", "9", 42, 9},   {"99999999999", "1", 2147483647, 1},
  };
  for (const Step& s : steps) {
    // A new exported object per request, as for a new connection each time.
    MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61 connection;
    Query q = NewQuery();
    q.timeout = s.timeout;
    q.retries = s.retries;
    q.pieces.clear();  // nothing to send: the settings are all that happens
    std::string reply;
    connection.pdeSnmpGet_XPC(q.Build(), [&](const std::string& r) { reply = r; });
    EXPECT_EQ(reply, "FALSE:rtn_ExitValue=-9780") << s.timeout;
    EXPECT_EQ(gSnmpTimeout.load(), s.expected_timeout) << s.timeout;
    EXPECT_EQ(gSnmpRetries.load(), s.expected_retries) << s.retries;
  }
}

// Another query may store its type between this query's decoding and its
// reply; the reply must keep the form of this query's own value. A thread
// that keeps storing a type nobody replies with plays that other query.
TEST_F(SnmpGetTest, ReplyFormComesFromThisQuerysOwnValue) {
  ScriptedAgent numbers(ScriptedAgent::Always(GetResponse(kLabOid, Tlv(0x02, {0xD6}))));
  ScriptedAgent texts(
      ScriptedAgent::Always(GetResponse(kLabOid, Tlv(0x04, BytesOf("Lab printer")))));
  std::atomic<bool> done{false};
  std::thread other_query([&] {
    while (!done) gtype.store(5, std::memory_order_relaxed);
  });
  int wrong = 0;
  for (int i = 0; i < 100; ++i) {
    Query q = NewQuery();
    if (Ask(numbers, q) != "TRUE:uResult.integer=-42") ++wrong;
    q.i_type = "4";
    if (Ask(texts, q) != "TRUE:uResult.string=Lab printer") ++wrong;
  }
  done = true;
  other_query.join();
  EXPECT_EQ(wrong, 0);

  // The decoded type is still published for whoever reads it.
  Query q = NewQuery();
  q.i_type = "4";
  q.pieces[7] = "1.3.6.1.4.1.99999.1.5.0";
  ScriptedAgent null_value(ScriptedAgent::Always(GetResponse(kLabOid, Tlv(0x05, {}))));
  EXPECT_EQ(Ask(null_value, q), "TRUE:uResult.string=");
  EXPECT_EQ(gtype.load(), 4);
}

// The envelope each printer's settings name, seen in the request bytes the
// printer receives. Without settings they are the v1 request of old, byte
// for byte; v2c differs from it in the version field only.
TEST_F(SnmpGetTest, EachPrinterGetsTheEnvelopeItsSettingsName) {
  ScriptedAgent agent(ScriptedAgent::Always(GetResponse(kLabOid, Tlv(0x02, {0xD6}))));
  ASSERT_TRUE(agent.ready());
  SnmpSettings settings;
  settings.wait_ms = 5000;
  settings.port = agent.port();
  settings.files.user = dir_.File("user.conf");
  settings.files.administrator = dir_.File("admin.conf");
  settings.files.user_uid = ::geteuid();
  settings.files.administrator_uid = ::geteuid();
  const Query q = NewQuery();
  ArgumentList args{};
  for (size_t i = 0; i < q.pieces.size(); ++i) args[i] = q.pieces[i].c_str();

  // The request a v1 GET has always sent, with the id this one carried.
  const auto v1_request = [](const Bytes& sent, const std::string& community) {
    const auto id = test::FindRequestId(sent);
    if (!id) return Bytes{};
    test::Envelope e;
    e.pdu = 0xA0;
    e.community = BytesOf(community);
    e.requestId = Bytes(sent.begin() + static_cast<ptrdiff_t>(id->id.content),
                        sent.begin() + static_cast<ptrdiff_t>(id->id.content + id->id.length));
    return test::Message(test::Binding(kLabOid, Tlv(0x05, {})), e);
  };
  const auto v2c_request = [&](const Bytes& sent, const std::string& community) {
    Bytes request = v1_request(sent, community);
    if (request.size() > 4) request[4] = 0x01;  // 30 LL 02 01 <version>
    return request;
  };
  const struct {
    const char* title;
    const char* user_file;  // null: no file
    const char* admin_file;
    std::function<Bytes(const Bytes&)> expected;
  } cases[] = {
      {"no files", nullptr, nullptr, [&](const Bytes& r) { return v1_request(r, "public"); }},
      {"no section for this printer", "[192.0.2.0/24]\nversion = 2c\ncommunity = other\n",
       "[10.0.0.0/8]\nversion = 3\nuser = u\nlevel = noAuthNoPriv\n",
       [&](const Bytes& r) { return v1_request(r, "public"); }},
      {"v1 with a community of its own", nullptr, "[127.0.0.0/8]\nversion = 1\ncommunity = s3cret\n",
       [&](const Bytes& r) { return v1_request(r, "s3cret"); }},
      {"v2c with a community", "[127.0.0.1]\nversion = 2c\ncommunity = s3cret\n", nullptr,
       [&](const Bytes& r) { return v2c_request(r, "s3cret"); }},
      {"v2c with the request's community", "[127.0.0.1]\nversion = 2c\n",
       "[127.0.0.1]\nversion = 1\ncommunity = admins\n",
       [&](const Bytes& r) { return v2c_request(r, "public"); }},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    ::unlink(settings.files.user.c_str());
    ::unlink(settings.files.administrator.c_str());
    if (c.user_file != nullptr) WriteFile(settings.files.user, c.user_file);
    if (c.admin_file != nullptr) WriteFile(settings.files.administrator, c.admin_file);
    ::chmod(settings.files.user.c_str(), 0600);
    ::chmod(settings.files.administrator.c_str(), 0600);
    const SnmpAnswer answer = detail::QueryPrinter(args, 2, 0, settings);
    EXPECT_EQ(detail::ReplyFor(answer), "TRUE:uResult.integer=-42") << c.title;
    ASSERT_EQ(agent.received(), ++seen) << c.title;
    const Bytes sent = agent.last_request();
    EXPECT_EQ(test::ToHex(sent), test::ToHex(c.expected(sent))) << c.title;
  }
}

// A settings file that cannot be used sends nothing, least of all the
// request's community in clear text, until it is mended.
TEST_F(SnmpGetTest, ARefusedSettingsFileSendsNothing) {
  ScriptedAgent agent(ScriptedAgent::Always(GetResponse(kLabOid, Tlv(0x02, {0xD6}))));
  ASSERT_TRUE(agent.ready());
  SnmpSettings settings;
  settings.wait_ms = 5000;
  settings.port = agent.port();
  settings.files.user = dir_.File("user.conf");
  settings.files.user_uid = ::geteuid();
  const Query q = NewQuery();
  ArgumentList args{};
  for (size_t i = 0; i < q.pieces.size(); ++i) args[i] = q.pieces[i].c_str();

  WriteFile(settings.files.user, "[192.0.2.10]\nversion = 2c\ncommunity = s3cret\n");
  ::chmod(settings.files.user.c_str(), 0644);
  EXPECT_EQ(detail::QueryPrinter(args, 2, 0, settings).result, kSnmpNoAnswer);
  ::chmod(settings.files.user.c_str(), 0600);
  WriteFile(settings.files.user, "[127.0.0.1]\nversion = 2c\ncommunity = \"s3cret ; old\n");
  EXPECT_EQ(detail::QueryPrinter(args, 2, 0, settings).result, kSnmpNoAnswer);
  LetItArrive();
  EXPECT_EQ(agent.received(), 0u);

  WriteFile(settings.files.user, "[127.0.0.1]\nversion = 2c\ncommunity = s3cret\n");
  EXPECT_EQ(detail::QueryPrinter(args, 2, 0, settings).result, kSnmpSuccess);
  EXPECT_EQ(agent.received(), 1u);
}

}  // namespace
}  // namespace helper
