// SPDX-License-Identifier: MIT
// The SNMP GET end to end inside the lab: helper-client, the service it
// starts, and the lab's two real SNMP agents, net-snmp's snmpd on
// 127.0.0.1:161 and one on pysnmp on 127.0.0.2:161. Each value the helper
// reports is held against what net-snmp's command-line tool reports for the
// same object.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/text_rules.h"
#include "test_support.h"

namespace helper {
namespace {

using test::ClientPath;
using test::Run;
using test::RunResult;
using test::ScratchDir;

const std::string kLabBase = "1.3.6.1.4.1.99999.1.";
const std::string kPysnmpBase = "1.3.6.1.4.1.99999.2.";
const std::string kBinaryBase = "1.3.6.1.4.1.99999.3.";
const std::string kSysDescr = "1.3.6.1.2.1.1.1.0";
// Nothing in the lab listens there.
const std::string kSilentAddress = "127.0.0.9";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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
  const std::string line = test::DecodeHexLine(run.out);
  EXPECT_FALSE(line.empty()) << "not one hex line: " << run.out << run.err;
  return line;
}

// One value as an agent's own command-line tool reads it: its type word
// ("INTEGER", "STRING", "Hex-STRING", "Counter32", ...) and its value.
struct Seen {
  bool ok = false;  // false: the tool reports an error instead of a value
  std::string type;
  std::string value;
};

Seen Snmpget(const std::string& address, const std::string& oid) {
  const RunResult run = Run("/usr/bin/snmpget", {"-v1", "-c", "public", "-On", "-Ov", "-m", "",
                                                 "-t", "2", "-r", "1", address, oid});
  Seen seen;
  const size_t colon = run.out.find(": ");
  if (run.status != 0 || colon == std::string::npos) return seen;
  seen.ok = true;
  seen.type = run.out.substr(0, colon);
  seen.value = run.out.substr(colon + 2);
  while (!seen.value.empty() && (seen.value.back() == '\n' || seen.value.back() == ' ')) {
    seen.value.pop_back();
  }
  return seen;
}

std::string Unquoted(const std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// "00 12 AB" (quoted, maybe over several lines) into its digit pairs.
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

// What the helper should answer for the value the agent's tool saw.
std::string ReplyFor(const Seen& seen, const Get& get) {
  const bool as_text = get.i_type == "4";
  const std::string text = "TRUE:uResult.string=";
  if (seen.type == "INTEGER") return "TRUE:uResult.integer=" + seen.value;
  if (seen.type == "OID") return text + (seen.value.starts_with(".") ? seen.value.substr(1) : seen.value);
  if (seen.type == "STRING" || seen.type == "Hex-STRING") {
    std::string bytes;
    const std::vector<std::string> pairs = HexPairs(seen.value);
    if (seen.type == "STRING") {
      bytes = Unquoted(seen.value);
    } else {
      for (const std::string& pair : pairs) {
        bytes.push_back(static_cast<char>(HexDigit(pair[0]) * 16 + HexDigit(pair[1])));
      }
    }
    std::string hex;
    for (const unsigned char c : bytes) {
      hex += "0123456789ABCDEF"[c >> 4];
      hex += "0123456789ABCDEF"[c & 15];
    }
    if (get.rtn_char == "0") {
      // A NUL makes the value binary, unless NULs only close a text that
      // holds no control character.
      const size_t last = bytes.find_last_not_of('\0');
      const std::string body = last == std::string::npos ? "" : bytes.substr(0, last + 1);
      const bool controls = std::any_of(body.begin(), body.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F;
      });
      const bool is_text = bytes.empty() || (!body.empty() &&
                                             body.find('\0') == std::string::npos &&
                                             text::IsValidUtf8(body) &&
                                             !(body.size() < bytes.size() && controls));
      return text + std::string(text::CutAtCharBoundary(is_text ? body : hex, 255));
    }
    const std::string form = get.rtn_char != "1" && text::IsValidUtf8(bytes) ? bytes : hex;
    if (form.size() < 12) return text;
    std::vector<std::string> first_six;
    for (size_t i = 0; i < 12; i += 2) first_six.push_back(form.substr(i, 2));
    return text + Joined(first_six, ":");
  }
  // Addresses have a text, but no integer form; unsigned numbers have one
  // where a signed 32-bit integer holds them.
  if (seen.type == "IpAddress") return as_text ? text + seen.value : "FALSE:rtn_ExitValue=-30896";
  std::string number;
  if (seen.type == "Counter32" || seen.type == "Gauge32") {
    number = seen.value;
  } else if (seen.type == "Timeticks") {  // "(123456789) 14 days, 6:56:07.89"
    number = seen.value.substr(1, seen.value.find(')') - 1);
  } else {
    return as_text ? "FALSE:rtn_ExitValue=-50" : "FALSE:rtn_ExitValue=-30896";
  }
  if (as_text) return text + number;
  if (std::stoull(number) > 2147483647u) return "FALSE:rtn_ExitValue=-50";
  return "TRUE:uResult.integer=" + number;
}

// One object of the agent at `address`.
Get At(std::string address, std::string oid, std::string i_type, std::string rtn_char = "0") {
  Get get{std::move(oid), std::move(i_type), std::move(rtn_char)};
  get.address = std::move(address);
  return get;
}

const std::string kSnmpd = "127.0.0.1";
const std::string kPysnmp = "127.0.0.2";
const std::string kLabDescr =
    "Lab printer 9000 series, colour laser, duplex unit, two paper trays, firmware 4.12.7 build "
    "2026-11-30, network card 3.1 with IPv4 and IPv6, web server, IPP, LPD and raw port "
    "printing, page description";

// Every value of both agents, through helper-client, held against what
// snmpget reads from the same agent, and against the value the lab fixed.
TEST(SnmpGetLabTest, EveryReplyAgreesWithTheAgentsTool) {
  HELPER_REQUIRE_LAB();
  ScratchDir dir;
  const std::string console = "1.3.6.1.2.1.43.16.5.1.2.1.1";
  const std::string mac = "1.3.6.1.2.1.2.2.1.6.1";
  struct Case {
    const char* title;
    Get get;
    std::string reply;  // the lab's fixed value; empty: only the tool's word
  };
  const Case cases[] = {
      // net-snmp's snmpd
      {"snmpd integer", At(kSnmpd, kLabBase + "1.0", "2"), "TRUE:uResult.integer=-42"},
      {"snmpd text", At(kSnmpd, kLabBase + "2.0", "4"), "TRUE:uResult.string=Lab printer"},
      {"snmpd binary string as hex", At(kSnmpd, kLabBase + "3.0", "4"),
       "TRUE:uResult.string=0012AB34CD56"},
      {"snmpd MAC form", At(kSnmpd, kLabBase + "3.0", "4", "1"),
       "TRUE:uResult.string=00:12:AB:34:CD:56"},
      {"snmpd object identifier", At(kSnmpd, kLabBase + "4.0", "6"),
       "TRUE:uResult.string=1.3.6.1.4.1.99999.7"},
      {"snmpd sysDescr of 200 bytes", At(kSnmpd, kSysDescr, "4"),
       "TRUE:uResult.string=" + kLabDescr},
      {"snmpd pair form of the sysDescr", At(kSnmpd, kSysDescr, "4", "2"),
       "TRUE:uResult.string=La:b :pr:in:te:r "},
      {"snmpd text of 300 bytes", At(kSnmpd, kLabBase + "8.0", "4"), ""},
      {"snmpd Gauge32 as text", At(kSnmpd, kLabBase + "6.0", "4"),
       "TRUE:uResult.string=4000000000"},
      {"snmpd Gauge32 past 2^31 as number", At(kSnmpd, kLabBase + "6.0", "2"),
       "FALSE:rtn_ExitValue=-50"},
      {"snmpd Counter32 as number", At(kSnmpd, kLabBase + "7.0", "2"),
       "TRUE:uResult.integer=123456"},
      {"snmpd Counter32", At(kSnmpd, kLabBase + "7.0", "4"), "TRUE:uResult.string=123456"},
      {"snmpd TimeTicks", At(kSnmpd, kLabBase + "9.0", "4"), "TRUE:uResult.string=123456789"},
      {"snmpd IpAddress", At(kSnmpd, "1.3.6.1.2.1.4.20.1.1.127.0.0.1", "4"),
       "TRUE:uResult.string=127.0.0.1"},
      {"snmpd IpAddress as number", At(kSnmpd, "1.3.6.1.2.1.4.20.1.1.127.0.0.1", "2"),
       "FALSE:rtn_ExitValue=-30896"},
      // pysnmp's command responder
      {"pysnmp sysDescr of 200 bytes", At(kPysnmp, kSysDescr, "4"),
       "TRUE:uResult.string=" + kLabDescr},
      {"pysnmp sysObjectID", At(kPysnmp, "1.3.6.1.2.1.1.2.0", "6"),
       "TRUE:uResult.string=1.3.6.1.4.1.99999.2.1"},
      {"pysnmp TimeTicks", At(kPysnmp, "1.3.6.1.2.1.1.3.0", "4"),
       "TRUE:uResult.string=123456789"},
      {"pysnmp TimeTicks as number", At(kPysnmp, "1.3.6.1.2.1.1.3.0", "2"),
       "TRUE:uResult.integer=123456789"},
      {"pysnmp Gauge32", At(kPysnmp, "1.3.6.1.2.1.2.2.1.5.1", "4"),
       "TRUE:uResult.string=4294967295"},
      {"pysnmp MAC as hex", At(kPysnmp, mac, "4"), "TRUE:uResult.string=00807731A24F"},
      {"pysnmp MAC form", At(kPysnmp, mac, "4", "1"), "TRUE:uResult.string=00:80:77:31:A2:4F"},
      {"pysnmp IpAddress", At(kPysnmp, "1.3.6.1.2.1.4.20.1.1.192.0.2.20", "4"),
       "TRUE:uResult.string=192.0.2.20"},
      {"pysnmp INTEGER status", At(kPysnmp, "1.3.6.1.2.1.25.3.5.1.1.1", "2"),
       "TRUE:uResult.integer=3"},
      {"pysnmp Counter32 page count", At(kPysnmp, "1.3.6.1.2.1.43.10.2.1.4.1.1", "4"),
       "TRUE:uResult.string=2987654321"},
      {"pysnmp Counter32 past 2^31 as number",
       At(kPysnmp, "1.3.6.1.2.1.43.10.2.1.4.1.1", "2"), "FALSE:rtn_ExitValue=-50"},
      // Binary strings that would pass for text, and counters asked for as
      // numbers on either side of 2^31.
      {"pysnmp MAC with NULs", At(kPysnmp, kBinaryBase + "1.0", "4"),
       "TRUE:uResult.string=001F12304700"},
      {"pysnmp MAC with NULs in the MAC form", At(kPysnmp, kBinaryBase + "1.0", "4", "1"),
       "TRUE:uResult.string=00:1F:12:30:47:00"},
      {"pysnmp error bitmask", At(kPysnmp, kBinaryBase + "2.0", "4"),
       "TRUE:uResult.string=0004"},
      {"pysnmp DateAndTime", At(kPysnmp, kBinaryBase + "3.0", "4"),
       "TRUE:uResult.string=0000010100000000"},
      {"pysnmp text closed by NULs", At(kPysnmp, kBinaryBase + "4.0", "4"),
       "TRUE:uResult.string=Lab printer"},
      {"pysnmp a lone NUL", At(kPysnmp, kBinaryBase + "5.0", "4"), "TRUE:uResult.string=00"},
      {"pysnmp NUL inside text", At(kPysnmp, kBinaryBase + "6.0", "4"),
       "TRUE:uResult.string=4C6162007072696E746572"},
      {"pysnmp Counter32 below 2^31 as number", At(kPysnmp, kBinaryBase + "7.0", "2"),
       "TRUE:uResult.integer=123456"},
      {"pysnmp Counter32 above 2^31 as number", At(kPysnmp, kBinaryBase + "8.0", "0"),
       "FALSE:rtn_ExitValue=-50"},
      {"pysnmp Counter32 above 2^31 as text", At(kPysnmp, kBinaryBase + "8.0", "4"),
       "TRUE:uResult.string=3000000000"},
      {"pysnmp largest Gauge32 that fits as number", At(kPysnmp, kBinaryBase + "9.0", "2"),
       "TRUE:uResult.integer=2147483647"},
      {"pysnmp control byte closed by NULs", At(kPysnmp, kBinaryBase + "10.0", "4"),
       "TRUE:uResult.string=01000000"},
      // 300 bytes with three-byte characters: cut where a character starts.
      {"pysnmp text of 300 bytes", At(kPysnmp, console, "4"), ""},
      {"pysnmp text of 300 bytes in the pair form", At(kPysnmp, console, "4", "2"),
       "TRUE:uResult.string=Tr:ay: 2: e:mp:ty"},
      {"pysnmp Opaque as text", At(kPysnmp, kPysnmpBase + "1.0", "4"), "FALSE:rtn_ExitValue=-50"},
      {"pysnmp Opaque as number", At(kPysnmp, kPysnmpBase + "1.0", "2"),
       "FALSE:rtn_ExitValue=-30896"},
  };
  for (const Case& c : cases) {
    const Seen seen = Snmpget(c.get.address, c.get.oid);
    ASSERT_TRUE(seen.ok) << c.title << ": the agent's tool read nothing";
    const std::string from_agent = ReplyFor(seen, c.get);
    if (!c.reply.empty()) {
      EXPECT_EQ(from_agent, c.reply) << c.title << ": the lab's agent changed";
    }
    EXPECT_EQ(Query(c.get, dir.File("cancel")), "PdeSnmpGet_XPC=" + from_agent) << c.title;
  }
}

// Answers that carry no value: the NULL that snmpd echoes with noSuchName (it
// cannot serve a NULL value), and the tooBig answer without any binding that
// the pysnmp agent gives for one object.
TEST(SnmpGetLabTest, AnswersWithoutAValue) {
  HELPER_REQUIRE_LAB();
  ScratchDir dir;
  EXPECT_FALSE(Snmpget(kPysnmp, kPysnmpBase + "2.0").ok);
  struct Case {
    const char* title;
    Get get;
    std::string reply;
  };
  const Case cases[] = {
      {"NULL as text", At(kSnmpd, kLabBase + "5.0", "4"), "TRUE:uResult.string="},
      {"NULL as number", At(kSnmpd, kLabBase + "5.0", "2"), "FALSE:rtn_ExitValue=-30896"},
      {"no binding, text expected", At(kPysnmp, kPysnmpBase + "2.0", "4"),
       "FALSE:rtn_ExitValue=-9780"},
      {"no binding, number expected", At(kPysnmp, kPysnmpBase + "2.0", "2"),
       "FALSE:rtn_ExitValue=-9780"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Query(c.get, dir.File("cancel")), "PdeSnmpGet_XPC=" + c.reply) << c.title;
  }
}

// The pysnmp agent puts other datagrams in front of its answer for these
// objects (see printer_agent.py): only its GetResponse with our id counts.
TEST(SnmpGetLabTest, OnlyTheAnswerToThisRequestCounts) {
  HELPER_REQUIRE_LAB();
  ScratchDir dir;
  const std::string before = "1.3.6.1.4.1.99999.4.";
  const struct {
    const char* title;
    Get get;
    std::string reply;
  } cases[] = {
      {"a forged GetRequest first", At(kPysnmp, before + "1.0", "4"),
       "TRUE:uResult.string=Genuine"},
      {"a response with another id first", At(kPysnmp, before + "2.0", "4"),
       "TRUE:uResult.string=Genuine"},
      {"junk from another port first", At(kPysnmp, before + "3.0", "4"),
       "TRUE:uResult.string=Genuine"},
      // Control characters reach the reply as they are; the hex line keeps
      // them off the terminal.
      {"a name full of terminal escapes", At(kPysnmp, "1.3.6.1.4.1.99999.5.1.0", "4"),
       "TRUE:uResult.string=\x1B]0;title\x07\x1B[31mLab printer\nsecond line"},
  };
  for (const auto& c : cases) {
    Get get = c.get;
    get.timeout = "5000";
    EXPECT_EQ(Query(get, dir.File("cancel")), "PdeSnmpGet_XPC=" + c.reply) << c.title;
  }
}

// --text is for people at a terminal: the agent's escapes and line break come
// out escaped, on one line, so the printer cannot retitle, recolour or
// split it.
TEST(SnmpGetLabTest, TextLineShowsAnAgentsControlCharactersEscaped) {
  HELPER_REQUIRE_LAB();
  ScratchDir dir;
  const RunResult run = test::Run(
      ClientPath(), {"--text", "PdeSnmpGet_XPC", "4", "0", dir.File("cancel"), "5000", "3", "0",
                     "a", "b", "c", "public", "e", "f", kPysnmp, "1.3.6.1.4.1.99999.5.1.0"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "PdeSnmpGet_XPC=TRUE:uResult.string="
            "\\x1B]0;title\\x07\\x1B[31mLab printer\\x0Asecond line\n");
}

// The inodes of the sockets listed in /proc/net/<table> of this namespace.
std::set<std::string> SocketInodes(const std::string& table) {
  std::set<std::string> inodes;
  std::istringstream lines(test::ReadFile("/proc/net/" + table));
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 10 && fields >> field; ++i) {
    }
    if (fields) inodes.insert(field);
  }
  return inodes;
}

// The UDP and ICMP sockets that process `pid` holds.
size_t NetworkSockets(pid_t pid) {
  std::set<std::string> inodes;
  for (const char* table : {"udp", "icmp", "raw"}) inodes.merge(SocketInodes(table));
  size_t count = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[") &&
        inodes.contains(target.substr(8, target.size() - 9))) {
      ++count;
    }
  }
  return count;
}

size_t Threads(pid_t pid) {
  return static_cast<size_t>(std::atol(test::StatusField(pid, "Threads").c_str()));
}

// True once `done` holds; false when `limit` passed first (a hang guard).
bool Within(std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Calls whose callers have gone end at once: twenty GETs and five probes of
// the silent address, each allowed 20 s, whose clients die after half a
// second, leave the service without their sockets and threads long before
// their waits would have ended.
TEST(SnmpGetLabTest, AbandonedCallsEndWithTheirCallers) {
  HELPER_REQUIRE_LAB();
  ScratchDir dir;
  const char* silent_address = std::getenv("HELPER_LAB_SILENT");
  ASSERT_NE(silent_address, nullptr);
  const std::string silent = silent_address;
  const std::string runtime = dir.File("runtime");
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime};
  // A service of this test's own, settled after its first call.
  const RunResult first = test::Run(ClientPath(), {"IsFilePathWritable_XPC", dir.File("p")}, env);
  ASSERT_EQ(first.out, "IsFilePathWritable_XPC=TRUE\n") << first.err;
  const std::set<pid_t> services = test::ServicesOf(runtime);
  ASSERT_EQ(services.size(), 1u);
  const pid_t service = *services.begin();
  // The first call's connection closes soon after its reply.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t idle_threads = Threads(service);
  ASSERT_EQ(NetworkSockets(service), 0u);

  std::vector<std::vector<std::string>> calls;
  for (int i = 0; i < 20; ++i) {
    calls.push_back({"PdeSnmpGet_XPC", "2", "NULL", dir.File("cancel" + std::to_string(i)),
                     "20000", "3", "0", "a", "b", "c", "public", "e", "f", silent,
                     kLabBase + "1.0"});
  }
  for (int i = 0; i < 5; ++i) calls.push_back({"SendEchoAndRecvReply_XPC", silent, "20000"});

  std::vector<pid_t> clients;
  std::vector<std::string> environment = {"XDG_RUNTIME_DIR=" + runtime};
  for (const auto& words : calls) {
    std::vector<std::string> argv_text = {ClientPath()};
    argv_text.insert(argv_text.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& w : argv_text) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&quiet);
    if (pid > 0) clients.push_back(pid);
  }
  const auto started = std::chrono::steady_clock::now();
  // Every call is waiting on the network before its caller goes.
  EXPECT_TRUE(Within(std::chrono::seconds(10),
                     [&] { return NetworkSockets(service) == calls.size(); }))
      << NetworkSockets(service);
  std::this_thread::sleep_until(started + std::chrono::milliseconds(500));
  for (const pid_t pid : clients) ::kill(pid, SIGKILL);
  for (const pid_t pid : clients) ::waitpid(pid, nullptr, 0);

  EXPECT_TRUE(Within(std::chrono::seconds(8), [&] { return NetworkSockets(service) == 0; }))
      << NetworkSockets(service) << " sockets still held";
  // The transport may keep a few of the threads that served them as spares
  // waiting for connections (a handful); what must not stay is a thread per
  // abandoned call.
  constexpr size_t kSpares = 8;
  EXPECT_TRUE(Within(std::chrono::seconds(8),
                     [&] { return Threads(service) <= idle_threads + kSpares; }))
      << Threads(service) << " threads, " << idle_threads << " when idle";
  ::kill(service, SIGKILL);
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
  const RunResult cancel = test::Run(ClientPath(), {"CancelFileWrite_XPC", cancel_file});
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
