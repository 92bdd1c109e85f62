// SPDX-License-Identifier: MIT
// The reader is our own and strict: one line at a time, its keyword looked
// up in a fixed table and handed to that key's one handler, every error with
// the file and the line. A reason may name a key, never repeat its value: a
// value under the wrong key may well be a passphrase.
#include "XPCService/snmp_settings_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/unique_fd.h"

namespace helper::snmp_settings {

namespace {

using snmp::AuthProtocol;
using snmp::PrivProtocol;
using snmp::SecurityLevel;
using snmp::Version;

// Far above any real file; a bound so that a wrong path (a log, a device
// that passed as regular) is not read whole into memory.
constexpr size_t kMaxFileBytes = 64 * 1024;
// A USM user name is at most 32 bytes (snmpAdminString of the USM table).
constexpr size_t kMaxUserBytes = 32;
// As net-snmp refuses a shorter one.
constexpr size_t kMinPassphraseBytes = 8;

constexpr char kBom[] = "\xEF\xBB\xBF";

// How long after a file's last change a judgement of it is trusted while
// the file looks the same: file systems' timestamps may step by a second or
// two, the kernel's by a few milliseconds.
constexpr int64_t kSettledNs = 2'000'000'000;

constexpr std::string_view kVersionWords = "1, 2c or 3";
constexpr std::string_view kLevelWords = "noAuthNoPriv, authNoPriv or authPriv";
constexpr std::string_view kAuthWords = "MD5, SHA, SHA-224, SHA-256, SHA-384 or SHA-512";
constexpr std::string_view kPrivWords = "DES, AES, AES-192, AES-256, AES-192-C or AES-256-C";

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// snmpget's -a and -x take any beginning of one of their names, in any
// case, and give the first name in their order that it begins: "SHA-2" is
// SHA-224, "A" is AES, "AES-192-" is AES-192-C. These orders reproduce what
// snmpget was seen to choose.
template <typename Protocol, size_t N>
std::optional<Protocol> FirstBegunBy(std::string_view word,
                                     const std::pair<std::string_view, Protocol> (&names)[N]) {
  for (const auto& [name, protocol] : names) {
    if (word.size() <= name.size() && EqualsIgnoringCase(word, name.substr(0, word.size()))) {
      return protocol;
    }
  }
  return std::nullopt;
}

std::optional<AuthProtocol> ParseAuth(std::string_view v) {
  static constexpr std::pair<std::string_view, AuthProtocol> kNames[] = {
      {"NOAUTH", AuthProtocol::kNone},    {"MD5", AuthProtocol::kMd5},
      {"SHA1", AuthProtocol::kSha1},      {"SHA-1", AuthProtocol::kSha1},
      {"SHA224", AuthProtocol::kSha224},  {"SHA-224", AuthProtocol::kSha224},
      {"SHA256", AuthProtocol::kSha256},  {"SHA-256", AuthProtocol::kSha256},
      {"SHA384", AuthProtocol::kSha384},  {"SHA-384", AuthProtocol::kSha384},
      {"SHA512", AuthProtocol::kSha512},  {"SHA-512", AuthProtocol::kSha512}};
  return FirstBegunBy(v, kNames);
}

std::optional<PrivProtocol> ParsePriv(std::string_view v) {
  static constexpr std::pair<std::string_view, PrivProtocol> kNames[] = {
      {"NOPRIV", PrivProtocol::kNone},         {"DES", PrivProtocol::kDes},
      {"AES128", PrivProtocol::kAes128},       {"AES-128", PrivProtocol::kAes128},
      {"AES192", PrivProtocol::kAes192},       {"AES-192", PrivProtocol::kAes192},
      {"AES192C", PrivProtocol::kAes192Cisco}, {"AES-192-C", PrivProtocol::kAes192Cisco},
      {"AES256", PrivProtocol::kAes256},       {"AES-256", PrivProtocol::kAes256},
      {"AES256C", PrivProtocol::kAes256Cisco}, {"AES-256-C", PrivProtocol::kAes256Cisco}};
  return FirstBegunBy(v, kNames);
}

// snmpget's -l takes whole words only, in any case.
std::optional<SecurityLevel> ParseLevel(std::string_view v) {
  static constexpr std::pair<std::string_view, SecurityLevel> kNames[] = {
      {"noAuthNoPriv", SecurityLevel::kNoAuthNoPriv}, {"1", SecurityLevel::kNoAuthNoPriv},
      {"noauth", SecurityLevel::kNoAuthNoPriv},       {"nanp", SecurityLevel::kNoAuthNoPriv},
      {"authNoPriv", SecurityLevel::kAuthNoPriv},     {"2", SecurityLevel::kAuthNoPriv},
      {"auth", SecurityLevel::kAuthNoPriv},           {"anp", SecurityLevel::kAuthNoPriv},
      {"authPriv", SecurityLevel::kAuthPriv},         {"3", SecurityLevel::kAuthPriv},
      {"priv", SecurityLevel::kAuthPriv},             {"ap", SecurityLevel::kAuthPriv}};
  for (const auto& [name, level] : kNames) {
    if (EqualsIgnoringCase(v, name)) return level;
  }
  return std::nullopt;
}

// The names a reason gives, by the enumerations' order.
constexpr std::string_view kLevelNames[] = {"noAuthNoPriv", "authNoPriv", "authPriv"};
constexpr std::string_view kAuthNames[] = {"none",    "MD5",     "SHA",    "SHA-224",
                                           "SHA-256", "SHA-384", "SHA-512"};

// Hex digits, "0x" before them allowed as snmpget takes them; the bytes.
bool DecodeHex(std::string_view hex, WipedText* out) {
  if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
  if (hex.empty() || hex.size() % 2 != 0) return false;
  std::string& bytes = out->writable();
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    uint8_t b = 0;
    const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, b, 16);
    if (error != std::errc() || end != hex.data() + i + 2) {
      out->Wipe();
      return false;
    }
    bytes.push_back(static_cast<char>(b));
  }
  return true;
}

// "a.b.c.d" or "a.b.c.d/len", strictly dotted decimal.
bool ParseSectionName(std::string_view name, uint32_t* network, uint8_t* prefix,
                      std::string* why) {
  std::string_view address = name;
  unsigned length = 32;
  if (const size_t slash = name.find('/'); slash != std::string_view::npos) {
    address = name.substr(0, slash);
    const std::string_view digits = name.substr(slash + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        length > 32) {
      *why = "the prefix length after '/' must be 0 to 32";
      return false;
    }
  }
  in_addr parsed{};
  if (address.empty() || ::inet_pton(AF_INET, std::string(address).c_str(), &parsed) != 1) {
    *why = "a section names one IPv4 address (a.b.c.d) or network (a.b.c.d/len)";
    return false;
  }
  const uint32_t value = ntohl(parsed.s_addr);
  const uint32_t mask = length == 0 ? 0 : ~uint32_t{0} << (32 - length);
  if ((value & ~mask) != 0) {
    *why = "the address has bits set beyond its prefix length";
    return false;
  }
  *network = value;
  *prefix = static_cast<uint8_t>(length);
  return true;
}

enum Key : uint8_t {
  kVersion, kCommunity, kUser, kLevel, kAuth, kPriv,
  kAuthPassphrase, kPrivPassphrase, kAuthKey, kPrivKey, kContext, kKeyCount
};

struct KeyRule {
  std::string_view name;
  bool secret;  // never shown, and the reason a user's file must be private
};
constexpr KeyRule kKeys[kKeyCount] = {
    {"version", false},         {"community", true},        {"user", false},
    {"level", false},           {"auth", false},            {"priv", false},
    {"auth-passphrase", true},  {"priv-passphrase", true},  {"auth-key", true},
    {"priv-key", true},         {"context", false}};

// Each key's handler: takes a non-empty value into the section, or says
// what the key takes (the caller puts the key's name in front).
bool Take(Key key, WipedText value, PrinterSection* s, std::string* takes) {
  const std::string_view v = value.text();
  const auto refuse = [takes](std::string_view what) {
    *takes = std::string("takes ").append(what);
    return false;
  };
  switch (key) {
    case kVersion:
      if (v != "1" && !EqualsIgnoringCase(v, "2c") && v != "3") return refuse(kVersionWords);
      s->version = v == "1" ? Version::kV1 : v == "3" ? Version::kV3 : Version::kV2c;
      return true;
    case kCommunity:
      s->community_set = true;
      s->community = std::move(value);
      return true;
    case kUser:
      if (v.size() > kMaxUserBytes) return refuse("a user name of at most 32 bytes");
      s->user = v;
      return true;
    case kLevel:
      if (const auto level = ParseLevel(v)) {
        s->level = *level;
        return true;
      }
      return refuse(std::string(kLevelWords) +
                    " (or snmpget -l's 1, 2, 3, noauth, auth, priv, nanp, anp, ap)");
    case kAuth:
      if (const auto auth = ParseAuth(v)) {
        s->auth = *auth;
        return true;
      }
      return refuse(std::string(kAuthWords) +
                    ", as snmpget -a does (the passphrase goes in auth-passphrase)");
    case kPriv:
      if (const auto priv = ParsePriv(v)) {
        s->priv = *priv;
        return true;
      }
      return refuse(std::string(kPrivWords) +
                    ", as snmpget -x does (the passphrase goes in priv-passphrase)");
    case kAuthPassphrase:
    case kPrivPassphrase:
      if (v.size() < kMinPassphraseBytes) return refuse("a passphrase of at least 8 characters");
      (key == kAuthPassphrase ? s->auth_passphrase : s->priv_passphrase) = std::move(value);
      return true;
    case kAuthKey:
    case kPrivKey:
      if (!DecodeHex(v, key == kAuthKey ? &s->auth_key : &s->priv_key)) {
        return refuse("the master key in hex digits (0x before them allowed)");
      }
      return true;
    case kContext:
      s->context = v;
      return true;
    case kKeyCount:
      break;
  }
  return false;
}

constexpr char kKeyList[] =
    "version, community, user, level, auth, priv, auth-passphrase, priv-passphrase, auth-key, "
    "priv-key, context";

struct PendingSection {
  std::string name;  // as written between the brackets, blanks trimmed
  PrinterSection out;
  std::array<int, kKeyCount> lines{};  // where each key was given; 0: not given
};

// The parse in progress; the first error ends it.
struct Parser {
  std::vector<PendingSection> sections;
  int error_line = 0;
  std::string error;
  int secret_line = 0;  // of the first secret, 0 while none

  bool Fail(int at, std::string what) {
    error_line = at;
    error = std::move(what);
    return false;
  }

  bool Line(std::string_view text, int at);
  bool Header(std::string_view text, int at);
  bool Assignment(std::string_view text, int at);
};

bool Parser::Line(std::string_view text, int at) {
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (text.find('\r') != std::string_view::npos) {
    return Fail(at, "a carriage return ends no line here: lines end with a line feed (or a "
                    "carriage return and a line feed), not with a carriage return alone");
  }
  if (text.find('\0') != std::string_view::npos) return Fail(at, "the line holds a NUL byte");
  const std::string_view trimmed = TrimBlanks(text);
  if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') return true;
  if (trimmed.front() == '[') return Header(trimmed, at);
  return Assignment(trimmed, at);
}

bool Parser::Header(std::string_view text, int at) {
  const size_t close = text.find(']');
  if (close == std::string_view::npos) return Fail(at, "a section header needs its ']'");
  if (close + 1 != text.size()) return Fail(at, "nothing may follow a section header's ']'");
  PendingSection section;
  section.name = std::string(TrimBlanks(text.substr(1, close - 1)));
  section.out.line = at;
  std::string why;
  if (!ParseSectionName(section.name, &section.out.network, &section.out.prefix_length, &why)) {
    return Fail(at, why);
  }
  for (const PendingSection& earlier : sections) {
    if (earlier.out.network == section.out.network &&
        earlier.out.prefix_length == section.out.prefix_length) {
      return Fail(at, "the section names the same printer or network as line " +
                          std::to_string(earlier.out.line));
    }
  }
  sections.push_back(std::move(section));
  return true;
}

// `key = value`, the value to the end of the line or in double quotes, in
// which \" is a quote and \\ a backslash.
bool Parser::Assignment(std::string_view text, int at) {
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    return Fail(at, text.find(':') != std::string_view::npos
                        ? "a key and its value are written `key = value`"
                        : "neither a section header, a comment nor `key = value`");
  }
  const std::string_view name = TrimBlanks(text.substr(0, equals));
  const auto rule = std::find_if(std::begin(kKeys), std::end(kKeys),
                                 [name](const KeyRule& r) { return r.name == name; });
  if (rule == std::end(kKeys)) {
    return Fail(at, std::string("not a key of this file (") + kKeyList + ")");
  }
  const std::string key(rule->name);
  if (rule->secret && secret_line == 0) secret_line = at;
  if (sections.empty()) return Fail(at, key + ": a key before the first section");

  const std::string_view written = TrimBlanks(text.substr(equals + 1));
  WipedText value;
  if (written.starts_with('"')) {
    std::string& out = value.writable();
    out.reserve(written.size());  // no reallocation leaves a copy behind unwiped
    size_t i = 1;
    for (; i < written.size() && written[i] != '"'; ++i) {
      if (written[i] == '\\') {
        if (i + 1 == written.size() || (written[i + 1] != '"' && written[i + 1] != '\\')) {
          return Fail(at, key + ": inside double quotes a backslash is written \\\\ and a "
                                "quote \\\"");
        }
        ++i;
      }
      out.push_back(written[i]);
    }
    if (i == written.size()) return Fail(at, key + ": the quoted value has no closing quote");
    if (i + 1 != written.size()) return Fail(at, key + ": nothing may follow the closing quote");
  } else {
    value = WipedText(written);
  }
  if (value.empty()) return Fail(at, key + " has no value");

  PendingSection& current = sections.back();
  int& given = current.lines[static_cast<size_t>(rule - std::begin(kKeys))];
  if (given != 0) return Fail(at, key + " again (first at line " + std::to_string(given) + ")");
  given = at;
  std::string takes;
  if (!Take(static_cast<Key>(rule - std::begin(kKeys)), std::move(value), &current.out, &takes)) {
    return Fail(at, key + " " + takes);
  }
  return true;
}

// Whether a section's keys make one envelope; false with the line and the
// reason when they do not.
bool Judge(PendingSection& pending, int* line, std::string* why) {
  PrinterSection& out = pending.out;
  const auto& lines = pending.lines;
  const auto fail = [&](int at, std::string what) {
    *line = at;
    *why = std::move(what);
    return false;
  };
  const auto section_fail = [&](std::string what) {
    return fail(out.line, "[" + pending.name + "]: " + what);
  };
  const auto given = [&lines](Key key) { return lines[key] != 0; };

  if (!given(kVersion)) {
    return section_fail("no version (" + std::string(kVersionWords) + ")");
  }
  if (out.version != Version::kV3) {
    size_t first = kKeyCount;
    for (size_t k = kUser; k < kKeyCount; ++k) {
      if (lines[k] != 0 && (first == kKeyCount || lines[k] < lines[first])) first = k;
    }
    if (first == kKeyCount) return true;
    return fail(lines[first], std::string(kKeys[first].name) +
                                  " belongs to version 3, not to this section's version");
  }
  if (given(kCommunity)) {
    return fail(lines[kCommunity], "community belongs to versions 1 and 2c, not to version 3");
  }
  if (!given(kUser)) return section_fail("version 3 needs a user");
  if (!given(kLevel)) {
    return section_fail("version 3 needs a level (" + std::string(kLevelWords) + ")");
  }

  const std::string level(kLevelNames[static_cast<size_t>(out.level)]);
  const struct {
    Key protocol, passphrase, master_key;
    bool wanted, says_none;
    std::string_view words;
    const WipedText& master_key_bytes;
  } protocols[] = {{kAuth, kAuthPassphrase, kAuthKey, out.level != SecurityLevel::kNoAuthNoPriv,
                    out.auth == AuthProtocol::kNone, kAuthWords, out.auth_key},
                   {kPriv, kPrivPassphrase, kPrivKey, out.level == SecurityLevel::kAuthPriv,
                    out.priv == PrivProtocol::kNone, kPrivWords, out.priv_key}};
  for (const auto& p : protocols) {
    const std::string name(kKeys[p.protocol].name);
    const std::string passphrase(kKeys[p.passphrase].name);
    const std::string master_key(kKeys[p.master_key].name);
    if (!p.wanted) {
      // A key the level does not use would be a secret the administrator
      // believes in use: refused, not ignored. Only a word for "none" may
      // stay, as snmpget lets -a and -x stand beside a lower -l.
      for (const Key key : {p.protocol, p.passphrase, p.master_key}) {
        if (given(key) && !(key == p.protocol && p.says_none)) {
          return fail(lines[key], std::string(kKeys[key].name) + " is not used at level " + level);
        }
      }
      continue;
    }
    const std::string needs = "level " + level + " needs ";
    if (!given(p.protocol)) return section_fail(needs + name + " (" + std::string(p.words) + ")");
    if (p.says_none) {
      return fail(lines[p.protocol], name + " names no protocol, and " + needs + "one (" +
                                         std::string(p.words) + ")");
    }
    // The passphrase or the master key, exactly one.
    if (given(p.passphrase) && given(p.master_key)) {
      return fail(lines[p.master_key], "give either " + passphrase + " or " + master_key +
                                           ", not both");
    }
    if (!given(p.passphrase) && !given(p.master_key)) {
      return section_fail(needs + passphrase + " or " + master_key);
    }
    const size_t expected = snmp::HashLength(out.auth);
    if (given(p.master_key) && p.master_key_bytes.text().size() != expected) {
      return fail(lines[p.master_key],
                  master_key + " takes " + std::to_string(expected * 2) + " hex digits for auth " +
                      std::string(kAuthNames[static_cast<size_t>(out.auth)]));
    }
  }
  return true;
}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

int64_t Nanoseconds(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

WipedText::WipedText(WipedText&& other) noexcept : text_(std::move(other.text_)) {
  other.Wipe();
}

WipedText& WipedText::operator=(WipedText&& other) noexcept {
  if (this != &other) {
    Wipe();
    text_ = std::move(other.text_);
    other.Wipe();
  }
  return *this;
}

void WipedText::Wipe() {
  // The whole capacity: a shortened string keeps old bytes behind its end.
  if (text_.capacity() != 0) {
    text_.resize(text_.capacity());
    ::explicit_bzero(text_.data(), text_.size());
  }
  text_.clear();
}

bool PrinterSection::Covers(uint32_t address) const {
  const uint32_t mask = prefix_length == 0 ? 0 : ~uint32_t{0} << (32 - prefix_length);
  return (address & mask) == network;
}

const PrinterSection* SettingsFile::Find(uint32_t address) const {
  const PrinterSection* best = nullptr;
  for (const PrinterSection& section : sections) {
    if (section.Covers(address) && (best == nullptr || section.prefix_length > best->prefix_length)) {
      best = &section;
    }
  }
  return best;
}

SettingsFile ParseSettings(const std::string& path, std::string_view contents) {
  SettingsFile file;
  file.path = path;
  Parser parser;
  if (contents.starts_with(kBom)) contents.remove_prefix(3);
  int line = 0;
  while (!contents.empty()) {
    const size_t end = contents.find('\n');
    const std::string_view text = contents.substr(0, end);
    contents.remove_prefix(end == std::string_view::npos ? contents.size() : end + 1);
    if (!parser.Line(text, ++line)) break;
  }
  const auto refuse = [&file](int at, const std::string& what) {
    file.state = SettingsFile::State::kRefused;
    // Appended piece by piece: GCC 12 at -O3 takes `":" + std::to_string()`
    // for an overlapping copy (-Wrestrict) and would fail a -Werror build.
    file.reason = file.path;
    if (at > 0) file.reason.append(":").append(std::to_string(at));
    file.reason.append(": ").append(what);
    file.sections.clear();
    return std::move(file);
  };
  if (!parser.error.empty()) return refuse(parser.error_line, parser.error);
  for (PendingSection& pending : parser.sections) {
    int at = 0;
    std::string why;
    if (!Judge(pending, &at, &why)) return refuse(at, why);
    file.sections.push_back(std::move(pending.out));
  }
  file.state = SettingsFile::State::kUsed;
  file.first_secret_line = parser.secret_line;
  return file;
}

SettingsFile ReadSettingsFile(const std::string& path, FileRole role, uid_t owner) {
  return *RereadSettingsFile(path, role, owner, nullptr);
}

std::optional<SettingsFile> RereadSettingsFile(const std::string& path, FileRole role,
                                               uid_t owner, const SettingsFile* known) {
  SettingsFile file;
  file.path = path;
  if (path.empty()) {
    file.reason = "no file named";
    return file;
  }
  const auto refuse = [&file](std::string what) {
    file.state = SettingsFile::State::kRefused;
    file.reason = file.path + ": " + std::move(what);
    file.sections.clear();
    return std::move(file);
  };
  // O_NONBLOCK: a FIFO put in the file's place must not hang the GET.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      file.reason = "no such file";
      return file;
    }
    if (error == EACCES || error == EPERM) {
      // Never taken for absent: the file may be the one thing that keeps
      // this printer's community out of clear text.
      if (role == FileRole::kAdministrator) {
        return refuse("exists but cannot be read by this user (uid " +
                      std::to_string(::geteuid()) +
                      "), so every GET is refused; a secret in this file is for everyone who "
                      "may read it: make it 0640 root:GROUP with a group of the users who "
                      "print, or 0644 if it holds no secret, and keep a user's own secrets in "
                      "that user's ~/.config/printer-helper/snmp.conf");
      }
      return refuse("cannot be read by its owner (" + std::string(std::strerror(error)) +
                    "); chmod 600 it");
    }
    return refuse(std::string("cannot be opened: ") + std::strerror(error));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refuse(std::string("fstat: ") + std::strerror(errno));
  file.identity = FileIdentity{st.st_dev, st.st_ino, st.st_size, Nanoseconds(st.st_mtim),
                               Nanoseconds(st.st_ctim)};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  file.judged_at_ns = Nanoseconds(now);
  // Owner and mode are part of the identity (a change of them moves the
  // ctime), so an unchanged file keeps its judgement whole. A judgement made
  // within a timestamp tick or two of the file's last change is not trusted:
  // a second change in the same tick would leave the identity as it was.
  if (known != nullptr && known->state != SettingsFile::State::kAbsent &&
      known->identity == file.identity &&
      known->judged_at_ns - std::max(known->identity.mtime_ns, known->identity.ctime_ns) >=
          kSettledNs) {
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  const std::string whose = role == FileRole::kAdministrator ? "root" : "uid " + std::to_string(owner);
  if (st.st_uid != owner) {
    return refuse("owned by uid " + std::to_string(st.st_uid) + ", not by " + whose);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuse("writable by group or others (mode " + ModeText(st.st_mode) + ")");
  }
  if (st.st_size > static_cast<off_t>(kMaxFileBytes)) {
    return refuse("larger than " + std::to_string(kMaxFileBytes) + " bytes");
  }

  // The bytes hold secrets: kept in wiped storage from the first read on.
  // One byte more than fstat told: a file that grows meanwhile is seen to.
  WipedText contents(std::string(static_cast<size_t>(st.st_size) + 1, '\0'));
  std::string& buffer = contents.writable();
  size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(std::string("cannot be read: ") + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == buffer.size()) return refuse("changed while it was read");

  SettingsFile parsed = ParseSettings(path, std::string_view(buffer.data(), got));
  parsed.identity = file.identity;
  parsed.judged_at_ns = file.judged_at_ns;
  if (parsed.state != SettingsFile::State::kUsed) return parsed;
  if (role == FileRole::kUser && parsed.first_secret_line > 0 &&
      (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    parsed.state = SettingsFile::State::kRefused;
    parsed.sections.clear();
    parsed.reason = path + ":" + std::to_string(parsed.first_secret_line) +
                    ": holds a secret, and the file can be read by group or others (mode " +
                    ModeText(st.st_mode) + "; chmod 600 it)";
  }
  return parsed;
}

SettingsPaths DefaultSettingsPaths() {
  SettingsPaths paths;
  paths.administrator = kAdministratorPath;
  paths.administrator_uid = 0;
  paths.user_uid = ::geteuid();
  std::string base;
  // XDG's base directory rules ignore a relative path.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.config";
  }
  if (!base.empty()) paths.user = base + "/" + kUserRelativePath;
  return paths;
}

}  // namespace helper::snmp_settings
