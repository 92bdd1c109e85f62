// SPDX-License-Identifier: MIT
// The SNMP GET end to end inside the lab: helper-client, the service it
// starts, and the lab's real SNMP agent on 127.0.0.1:161. Each value the
// helper reports is held against what the agent's own command-line tool
// reports for the same object.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace helper {
namespace {

using testing::ClientPath;
using testing::Run;
using testing::RunResult;
using testing::ScratchDir;

const std::string kLabBase = "1.3.6.1.4.1.99999.1.";
const std::string kSysDescr = "1.3.6.1.2.1.1.1.0";
// Nothing in the lab listens there.
const std::string kSilentAddress = "127.0.0.9";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The client prints its SNMP line as upper-case hex; "" when it is not one.
std::string DecodeLine(const std::string& out) {
  if (out.empty() || out.back() != '\n' || out.size() % 2 != 1) return "";
  std::string text;
  for (size_t i = 0; i + 1 < out.size(); i += 2) {
    const int high = HexDigit(out[i]);
    const int low = HexDigit(out[i + 1]);
    if (high < 0 || low < 0) return "";
    text.push_back(static_cast<char>(high * 16 + low));
  }
  return text;
}

struct Get {
  std::string oid;
  std::string i_type = "2";
  std::string rtn_char = "0";
  std::string address = "127.0.0.1";
  std::string timeout = "1000";
  std::string cancel_flag = "0";  // "0" also clears a cancellation left by another test
};

// One helper-client run; the decoded line, "PdeSnmpGet_XPC=" included.
std::string Query(const Get& get, const std::string& cancel_file) {
  const RunResult run =
      Run(ClientPath(), {"PdeSnmpGet_XPC", get.i_type, get.cancel_flag, cancel_file, get.timeout,
                         "3", get.rtn_char, "a", "b", "c", "public", "e", "f", get.address, get.oid});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string line = DecodeLine(run.out);
  EXPECT_FALSE(line.empty()) << "not one hex line: " << run.out << run.err;
  return line;
}

// What the agent's tool prints for the object, numeric and value only.
std::string Snmpget(const std::string& oid) {
  const RunResult run = Run("/usr/bin/snmpget", {"-v1", "-c", "public", "-Oqvn", "-m", "",
                                                 "127.0.0.1", oid});
  EXPECT_EQ(run.status, 0) << oid << ": " << run.err;
  std::string value = run.out;
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

std::string Unquoted(const std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// "00 12 AB" (quoted, maybe with a trailing blank) into its digit pairs.
std::vector<std::string> HexPairs(const std::string& s) {
  std::vector<std::string> pairs;
  std::string digits;
  for (char c : Unquoted(s)) {
    if (HexDigit(c) >= 0) digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) pairs.push_back(digits.substr(i, 2));
  return pairs;
}

std::string Joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}

TEST(SnmpGetLabTest, EveryReplyFormAgreesWithTheAgent) {
  HELPER_REQUIRE_LAB();
  ScratchDir dir;
  enum class Seen { kNumber, kText, kHex, kMac, kOid };
  struct Case {
    const char* title;
    Get get;
    Seen seen;
    std::string reply;  // the lab's fixed value; empty: only the agent's word
  };
  const Case cases[] = {
      {"integer", {kLabBase + "1.0", "2"}, Seen::kNumber, "TRUE:uResult.integer=-42"},
      {"text", {kLabBase + "2.0", "4"}, Seen::kText, "TRUE:uResult.string=Lab printer"},
      {"binary string as hex", {kLabBase + "3.0", "4"}, Seen::kHex,
       "TRUE:uResult.string=0012AB34CD56"},
      {"MAC form", {kLabBase + "3.0", "4", "1"}, Seen::kMac,
       "TRUE:uResult.string=00:12:AB:34:CD:56"},
      {"object identifier", {kLabBase + "4.0", "6"}, Seen::kOid,
       "TRUE:uResult.string=1.3.6.1.4.1.99999.7"},
      {"system description", {kSysDescr, "4"}, Seen::kText, ""},
  };
  for (const Case& c : cases) {
    const std::string seen = Snmpget(c.get.oid);
    std::string from_agent;
    switch (c.seen) {
      case Seen::kNumber: from_agent = "TRUE:uResult.integer=" + seen; break;
      case Seen::kText: from_agent = "TRUE:uResult.string=" + Unquoted(seen); break;
      case Seen::kHex: from_agent = "TRUE:uResult.string=" + Joined(HexPairs(seen), ""); break;
      case Seen::kMac: from_agent = "TRUE:uResult.string=" + Joined(HexPairs(seen), ":"); break;
      case Seen::kOid:
        from_agent = "TRUE:uResult.string=" + (seen.starts_with(".") ? seen.substr(1) : seen);
        break;
    }
    if (!c.reply.empty()) {
      EXPECT_EQ(from_agent, c.reply) << c.title << ": the lab's agent changed";
    }
    EXPECT_EQ(Query(c.get, dir.File("cancel")), "PdeSnmpGet_XPC=" + from_agent) << c.title;
  }
}

// Values the helper has no form for: the agent answers .5.0 with the request's
// NULL echoed (it cannot serve a NULL value), and a Gauge32 is no integer here.
TEST(SnmpGetLabTest, NullAndUnmarkedTypes) {
  HELPER_REQUIRE_LAB();
  ScratchDir dir;
  EXPECT_EQ(Snmpget(kLabBase + "6.0"), "4000000000");
  struct Case {
    const char* title;
    Get get;
    std::string reply;
  };
  const Case cases[] = {
      {"NULL as text", {kLabBase + "5.0", "4"}, "TRUE:uResult.string="},
      {"NULL as number", {kLabBase + "5.0", "2"}, "FALSE:rtn_ExitValue=-30896"},
      {"Gauge32", {kLabBase + "6.0", "2"}, "FALSE:rtn_ExitValue=-30896"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Query(c.get, dir.File("cancel")), "PdeSnmpGet_XPC=" + c.reply) << c.title;
  }
}

TEST(SnmpGetLabTest, SilentAddressAnswersNoAnswer) {
  HELPER_REQUIRE_LAB();
  ScratchDir dir;
  Get get{kLabBase + "1.0"};
  get.address = kSilentAddress;
  EXPECT_EQ(Query(get, dir.File("cancel")), "PdeSnmpGet_XPC=FALSE:rtn_ExitValue=-9780");
}

TEST(SnmpGetLabTest, SecondClientCancelsARunningQuery) {
  HELPER_REQUIRE_LAB();
  ScratchDir dir;
  const std::string cancel_file = dir.File("cancel");
  Get get{kLabBase + "1.0"};
  get.address = kSilentAddress;
  get.timeout = "5000";
  std::string reply;
  std::thread first([&] { reply = Query(get, cancel_file); });

  // The service makes the file when it takes the request on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  struct stat st;
  while (::stat(cancel_file.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const RunResult cancel = testing::Run(ClientPath(), {"CancelFileWrite_XPC", cancel_file});
  first.join();
  EXPECT_EQ(cancel.out, "CancelFileWrite_XPC=TRUE\n") << cancel.err;
  EXPECT_EQ(reply, "PdeSnmpGet_XPC=FALSE:rtn_ExitValue=-1");

  // The cancellation sticks until a request sets the flag again; this one
  // does, so later tests find the service as they expect.
  get.address = "127.0.0.1";
  get.timeout = "1000";
  get.cancel_flag = "NULL";
  EXPECT_EQ(Query(get, dir.File("after")), "PdeSnmpGet_XPC=FALSE:rtn_ExitValue=-1");
  get.cancel_flag = "0";
  EXPECT_EQ(Query(get, dir.File("reset")), "PdeSnmpGet_XPC=TRUE:uResult.integer=-42");
}

}  // namespace
}  // namespace helper
