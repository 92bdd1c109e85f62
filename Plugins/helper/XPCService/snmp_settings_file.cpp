// SPDX-License-Identifier: MIT
#include "XPCService/snmp_settings_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ini.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "base/text_rules.h"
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

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Blanks, tabs and the carriage return of a CRLF file: what the INI reader
// strips around names and values.
std::string_view TrimAscii(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
                                         c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<Version> ParseVersion(std::string_view v) {
  if (v == "1") return Version::kV1;
  if (EqualsIgnoringCase(v, "2c")) return Version::kV2c;
  if (v == "3") return Version::kV3;
  return std::nullopt;
}

std::optional<SecurityLevel> ParseLevel(std::string_view v) {
  if (EqualsIgnoringCase(v, "noAuthNoPriv")) return SecurityLevel::kNoAuthNoPriv;
  if (EqualsIgnoringCase(v, "authNoPriv")) return SecurityLevel::kAuthNoPriv;
  if (EqualsIgnoringCase(v, "authPriv")) return SecurityLevel::kAuthPriv;
  return std::nullopt;
}

std::optional<AuthProtocol> ParseAuth(std::string_view v) {
  static constexpr std::pair<std::string_view, AuthProtocol> kNames[] = {
      {"MD5", AuthProtocol::kMd5},         {"SHA", AuthProtocol::kSha1},
      {"SHA-224", AuthProtocol::kSha224},  {"SHA-256", AuthProtocol::kSha256},
      {"SHA-384", AuthProtocol::kSha384},  {"SHA-512", AuthProtocol::kSha512}};
  for (const auto& [name, protocol] : kNames) {
    if (EqualsIgnoringCase(v, name)) return protocol;
  }
  return std::nullopt;
}

std::optional<PrivProtocol> ParsePriv(std::string_view v) {
  static constexpr std::pair<std::string_view, PrivProtocol> kNames[] = {
      {"DES", PrivProtocol::kDes},
      {"AES", PrivProtocol::kAes128},
      {"AES-192", PrivProtocol::kAes192},
      {"AES-256", PrivProtocol::kAes256},
      {"AES-192-C", PrivProtocol::kAes192Cisco},
      {"AES-256-C", PrivProtocol::kAes256Cisco}};
  for (const auto& [name, protocol] : kNames) {
    if (EqualsIgnoringCase(v, name)) return protocol;
  }
  return std::nullopt;
}

// Hex digits, "0x" before them allowed as snmpget takes them; the bytes.
std::optional<std::string> DecodeHex(std::string_view hex) {
  if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    uint8_t b = 0;
    const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, b, 16);
    if (error != std::errc() || end != hex.data() + i + 2) {
      ::explicit_bzero(bytes.data(), bytes.size());
      return std::nullopt;
    }
    bytes.push_back(static_cast<char>(b));
  }
  return bytes;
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

struct KeyValue {
  WipedText value;
  int line = 0;
};

// The keys and whether a key's value is a secret (never shown, and the
// reason a file must be private).
struct KeyRule {
  std::string_view name;
  bool secret;
};
constexpr KeyRule kKeys[] = {
    {"version", false},        {"community", true},      {"user", false},
    {"level", false},          {"auth", false},          {"priv", false},
    {"auth-passphrase", true}, {"priv-passphrase", true}, {"auth-key", true},
    {"priv-key", true},        {"context", false}};

const KeyRule* RuleFor(std::string_view name) {
  for (const KeyRule& rule : kKeys) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

struct PendingSection {
  std::string name;  // as written between the brackets
  uint32_t network = 0;
  uint8_t prefix = 32;
  int line = 0;
  std::map<std::string, KeyValue, std::less<>> keys;
};

// The parse in progress. The INI reader is fed one line at a time through
// NextLine, so every line it judges is also seen here as written: values
// the reader would change (an inline ';' comment, an indented continuation,
// a ':' separator, a line longer than its buffer) are caught by comparing.
struct ParseState {
  std::string_view rest;     // what has not been fed yet
  std::string_view current;  // the line last fed, without its line break
  int line = 0;
  std::vector<PendingSection> sections;
  int error_line = 0;
  std::string error;
  int secret_line = 0;  // of the first secret, 0 while none

  void Fail(int at, std::string what) {
    if (error.empty()) {
      error_line = at;
      error = std::move(what);
    }
  }
};

// The INI reader's ini_reader: one line, as fgets gives it.
char* NextLine(char* buffer, int size, void* stream) {
  auto* state = static_cast<ParseState*>(stream);
  if (!state->error.empty() || state->rest.empty()) return nullptr;
  const size_t end = state->rest.find('\n');
  const size_t taken = end == std::string_view::npos ? state->rest.size() : end + 1;
  std::string_view line = state->rest.substr(0, taken);
  state->rest.remove_prefix(taken);
  ++state->line;
  if (line.size() + 1 > static_cast<size_t>(size)) {
    state->Fail(state->line, "the line is longer than " + std::to_string(size - 2) +
                                 " characters");
    return nullptr;
  }
  if (line.find('\0') != std::string_view::npos) {
    state->Fail(state->line, "the line holds a NUL byte");
    return nullptr;
  }
  std::memcpy(buffer, line.data(), line.size());
  buffer[line.size()] = '\0';

  std::string_view shown = line;
  if (state->line == 1 && shown.starts_with(kBom)) shown.remove_prefix(3);
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.remove_suffix(1);
  state->current = shown;

  // Section headers are judged here: the reader reports keys only, so a
  // header without keys would otherwise pass unseen.
  const std::string_view trimmed = TrimAscii(shown);
  if (trimmed.starts_with('[')) {
    const size_t close = trimmed.find(']');
    if (close == std::string_view::npos) {
      state->Fail(state->line, "a section header needs its ']'");
      return nullptr;
    }
    if (!TrimAscii(trimmed.substr(close + 1)).empty()) {
      state->Fail(state->line, "nothing may follow a section header's ']'");
      return nullptr;
    }
    PendingSection section;
    section.name = std::string(trimmed.substr(1, close - 1));
    section.line = state->line;
    std::string why;
    if (!ParseSectionName(TrimAscii(section.name), &section.network, &section.prefix, &why)) {
      state->Fail(state->line, why);
      return nullptr;
    }
    for (const PendingSection& earlier : state->sections) {
      if (earlier.network == section.network && earlier.prefix == section.prefix) {
        state->Fail(state->line, "the section names the same printer or network as line " +
                                     std::to_string(earlier.line));
        return nullptr;
      }
    }
    state->sections.push_back(std::move(section));
  }
  return buffer;
}

// The INI reader's handler: one key of the current section.
int OnKey(void* user, const char* section, const char* name, const char* value) {
  auto* state = static_cast<ParseState*>(user);
  if (!state->error.empty()) return 0;
  const int at = state->line;
  const std::string_view raw = state->current;
  const size_t equals = raw.find('=');
  if (equals == std::string_view::npos) {
    state->Fail(at, TrimAscii(raw) != raw && !raw.empty() && (raw[0] == ' ' || raw[0] == '\t')
                        ? "an indented line would continue the value above; remove the "
                          "indentation"
                        : "a key and its value are written `key = value`");
    return 0;
  }
  const std::string_view raw_name = TrimAscii(raw.substr(0, equals));
  const std::string_view raw_value = TrimAscii(raw.substr(equals + 1));
  if (raw_name != name) {
    state->Fail(at, !raw.empty() && (raw[0] == ' ' || raw[0] == '\t')
                        ? "an indented line would continue the value above; remove the "
                          "indentation"
                        : "a key and its value are written `key = value`");
    return 0;
  }
  if (raw_value != value) {
    // Debian's INI reader is built to take " ;" as the start of a comment;
    // a value cut there would be another secret than the one written.
    state->Fail(at, "the value holds ';' after white space, which would be read as a comment; "
                    "such a value cannot be used here");
    return 0;
  }
  if (state->sections.empty() || state->sections.back().name != section) {
    state->Fail(at, "a key before the first section");
    return 0;
  }
  const KeyRule* rule = RuleFor(raw_name);
  if (rule == nullptr) {
    state->Fail(at, "unknown key '" + std::string(raw_name) + "'");
    return 0;
  }
  if (raw_value.empty()) {
    state->Fail(at, "'" + std::string(raw_name) + "' has no value");
    return 0;
  }
  PendingSection& current = state->sections.back();
  if (const auto found = current.keys.find(raw_name); found != current.keys.end()) {
    state->Fail(at, "'" + std::string(raw_name) + "' again (first at line " +
                        std::to_string(found->second.line) + ")");
    return 0;
  }
  if (rule->secret && state->secret_line == 0) state->secret_line = at;
  current.keys.emplace(std::string(raw_name), KeyValue{WipedText(raw_value), at});
  return 1;
}

// Turns a section's keys into its envelope; false with the line and the
// reason when they do not make one.
bool Judge(PendingSection& pending, PrinterSection* out, int* line, std::string* why) {
  out->network = pending.network;
  out->prefix_length = pending.prefix;
  out->line = pending.line;
  auto& keys = pending.keys;
  const auto take = [&keys](std::string_view name) -> KeyValue* {
    const auto found = keys.find(name);
    return found == keys.end() ? nullptr : &found->second;
  };
  const auto fail = [&](int at, std::string what) {
    *line = at;
    *why = std::move(what);
    return false;
  };
  const auto section_fail = [&](std::string what) {
    return fail(pending.line, "[" + pending.name + "]: " + what);
  };

  const KeyValue* version = take("version");
  if (version == nullptr) return section_fail("no version (1, 2c or 3)");
  const std::optional<Version> parsed_version = ParseVersion(version->value.text());
  if (!parsed_version) {
    return fail(version->line, "version '" + version->value.text() + "' is not 1, 2c or 3");
  }
  out->version = *parsed_version;

  if (out->version != Version::kV3) {
    for (const auto& [name, kv] : keys) {
      if (name != "version" && name != "community") {
        return fail(kv.line, "'" + name + "' belongs to version 3, not to this section's version");
      }
    }
    if (KeyValue* community = take("community")) {
      out->community_set = true;
      out->community = std::move(community->value);
    }
    return true;
  }

  if (const KeyValue* community = take("community")) {
    return fail(community->line, "'community' belongs to versions 1 and 2c, not to version 3");
  }
  const KeyValue* user = take("user");
  if (user == nullptr) return section_fail("version 3 needs a user");
  if (user->value.text().size() > kMaxUserBytes) {
    return fail(user->line, "the user name is longer than 32 bytes");
  }
  out->user = user->value.text();
  const KeyValue* level = take("level");
  if (level == nullptr) {
    return section_fail("version 3 needs a level (noAuthNoPriv, authNoPriv or authPriv)");
  }
  const std::optional<SecurityLevel> parsed_level = ParseLevel(level->value.text());
  if (!parsed_level) {
    return fail(level->line, "level '" + level->value.text() +
                                 "' is not noAuthNoPriv, authNoPriv or authPriv");
  }
  out->level = *parsed_level;
  if (const KeyValue* context = take("context")) out->context = context->value.text();

  const bool wants_auth = out->level != SecurityLevel::kNoAuthNoPriv;
  const bool wants_priv = out->level == SecurityLevel::kAuthPriv;
  const std::string level_name = level->value.text();
  // A key the level does not use would be a secret the administrator
  // believes in use: refused, not ignored.
  for (const auto& [name, kv] : keys) {
    const bool auth_key = name == "auth" || name.starts_with("auth-");
    const bool priv_key = name == "priv" || name.starts_with("priv-");
    if ((auth_key && !wants_auth) || (priv_key && !wants_priv)) {
      return fail(kv.line, "'" + name + "' is not used at level " + level_name);
    }
  }

  // One protocol's secret: the passphrase or the master key, exactly one.
  const auto secret = [&](std::string_view which, WipedText* passphrase,
                          WipedText* master_key) -> bool {
    const std::string p = std::string(which) + "-passphrase";
    const std::string k = std::string(which) + "-key";
    KeyValue* given_passphrase = take(p);
    KeyValue* given_key = take(k);
    if (given_passphrase != nullptr && given_key != nullptr) {
      return fail(given_key->line, "give either " + p + " or " + k + ", not both");
    }
    if (given_passphrase == nullptr && given_key == nullptr) {
      return section_fail("level " + level_name + " needs " + p + " or " + k);
    }
    if (given_passphrase != nullptr) {
      if (given_passphrase->value.text().size() < kMinPassphraseBytes) {
        return fail(given_passphrase->line, p + " is shorter than 8 characters");
      }
      *passphrase = std::move(given_passphrase->value);
      return true;
    }
    std::optional<std::string> bytes = DecodeHex(given_key->value.text());
    const size_t expected = snmp::HashLength(out->auth);
    if (!bytes || bytes->size() != expected) {
      if (bytes) ::explicit_bzero(bytes->data(), bytes->size());
      return fail(given_key->line, k + " must be " + std::to_string(expected * 2) +
                                       " hex digits for auth " +
                                       keys.find("auth")->second.value.text());
    }
    *master_key = WipedText(*bytes);
    ::explicit_bzero(bytes->data(), bytes->size());
    return true;
  };

  if (wants_auth) {
    const KeyValue* auth = take("auth");
    if (auth == nullptr) {
      return section_fail("level " + level_name + " needs auth (MD5, SHA, SHA-224, SHA-256, " +
                          "SHA-384 or SHA-512)");
    }
    const std::optional<AuthProtocol> parsed_auth = ParseAuth(auth->value.text());
    if (!parsed_auth) {
      return fail(auth->line, "auth '" + auth->value.text() +
                                  "' is not MD5, SHA, SHA-224, SHA-256, SHA-384 or SHA-512");
    }
    out->auth = *parsed_auth;
    if (!secret("auth", &out->auth_passphrase, &out->auth_key)) return false;
  }
  if (wants_priv) {
    const KeyValue* priv = take("priv");
    if (priv == nullptr) {
      return section_fail("level authPriv needs priv (DES, AES, AES-192, AES-256, AES-192-C " +
                          std::string("or AES-256-C)"));
    }
    const std::optional<PrivProtocol> parsed_priv = ParsePriv(priv->value.text());
    if (!parsed_priv) {
      return fail(priv->line, "priv '" + priv->value.text() +
                                  "' is not DES, AES, AES-192, AES-256, AES-192-C or AES-256-C");
    }
    out->priv = *parsed_priv;
    if (!secret("priv", &out->priv_passphrase, &out->priv_key)) return false;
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
  ParseState state;
  state.rest = contents;
  const int reader_error = ::ini_parse_stream(&NextLine, &state, &OnKey, &state);
  // The reader's own refusals (a line that is neither a header nor a key)
  // may come before the first one found here.
  if (reader_error > 0 && (state.error.empty() || reader_error < state.error_line)) {
    state.error.clear();
    state.Fail(reader_error, "neither a section header, a comment nor `key = value`");
  } else if (reader_error < 0 && state.error.empty()) {
    state.Fail(0, "the INI reader could not run");
  }
  const auto refuse = [&file](int line, const std::string& what) {
    file.state = SettingsFile::State::kRefused;
    // Appended piece by piece: GCC 12 at -O3 takes `":" + std::to_string()`
    // for an overlapping copy (-Wrestrict) and would fail a -Werror build.
    file.reason = file.path;
    if (line > 0) file.reason.append(":").append(std::to_string(line));
    file.reason.append(": ").append(what);
    file.sections.clear();
    return std::move(file);
  };
  if (!state.error.empty()) return refuse(state.error_line, state.error);

  for (PendingSection& pending : state.sections) {
    PrinterSection section;
    int line = 0;
    std::string why;
    if (!Judge(pending, &section, &line, &why)) return refuse(line, why);
    file.sections.push_back(std::move(section));
  }
  file.state = SettingsFile::State::kUsed;
  file.first_secret_line = state.secret_line;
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
    if (role == FileRole::kAdministrator && (error == EACCES || error == EPERM)) {
      file.reason = "not readable for this user";
      return file;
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
