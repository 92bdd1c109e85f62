// SPDX-License-Identifier: MIT
// Feeds a settings file to the reader. An input whose first byte is even is
// the file itself. An odd one is a recipe for a file built of lines this
// format knows (headers, keys with values of the words each key takes,
// quoted or not, comments, stray lines, three kinds of line end), where
// every value may carry a token of 12 hex digits: a value under any key,
// a secret's above all, must never come back in a refusal's reason. Any
// reason is one line of printable text (it goes to syslog and the
// self-check) that begins with the file's path.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "XPCService/snmp_settings_file.h"

namespace {

using helper::snmp_settings::ParseSettings;
using helper::snmp_settings::SettingsFile;

constexpr char kPath[] = "/etc/printer-helper/snmp.conf";

constexpr const char* kKeys[] = {"version",         "community",       "user",     "level",
                                 "auth",            "priv",            "auth-passphrase",
                                 "priv-passphrase", "auth-key",        "priv-key", "context"};

// Words that get a section past its keys' handlers to the section rules.
constexpr const char* kWords[] = {
    "1",      "2c",      "3",       "noAuthNoPriv", "authNoPriv", "authPriv", "ap",
    "MD5",    "SHA",     "SHA-256", "SHA-512",      "DES",        "AES",      "AES-256-C",
    "NOAUTH", "NOPRIV",  "monitor", "0x526f5eed9fcce26f8964c2930787d82b",
    "526f5eed9fcce26f8964c2930787d82b526f5eed"};

constexpr const char* kHeaders[] = {"[192.0.2.10]", "[192.0.2.0/24]", "[ 10.0.0.1 ]",
                                    "[0.0.0.0/0]", "[192.0.2.10/32]"};

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

void CheckReason(const SettingsFile& file) {
  if (file.state != SettingsFile::State::kRefused) {
    Check(file.state == SettingsFile::State::kUsed);
    for (const auto& section : file.sections) Check(section.Covers(section.network));
    return;
  }
  Check(file.sections.empty());
  Check(std::string_view(file.reason).starts_with(std::string(kPath) + ":"));
  for (const char c : file.reason) {
    const auto byte = static_cast<unsigned char>(c);
    Check(byte >= 0x20 && byte != 0x7f);
  }
}

struct Recipe {
  std::string file;
  std::string other;  // every byte written outside a value
  std::vector<std::string> tokens;
};

std::string Token(FuzzedDataProvider& in) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 12; ++i) token.push_back(kHex[in.ConsumeIntegral<uint8_t>() & 15]);
  return token;
}

// Text with no line end in it, written outside a value.
std::string Stray(FuzzedDataProvider& in, Recipe* r) {
  std::string text = in.ConsumeRandomLengthString(40);
  std::erase(text, '\n');
  r->other += text;
  r->other += '\n';
  return text;
}

std::string Value(FuzzedDataProvider& in, Recipe* r) {
  std::string value;
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      value = kWords[in.ConsumeIntegralInRange<size_t>(0, std::size(kWords) - 1)];
      break;
    case 1:
      value = in.ConsumeRandomLengthString(24);
      std::erase(value, '\n');
      break;
    default: {
      std::string token = Token(in);
      if (in.ConsumeBool()) {
        std::string around = in.ConsumeRandomLengthString(8);
        std::erase(around, '\n');
        value = in.ConsumeBool() ? around + token : token + around;
      } else {
        value = token;
      }
      r->tokens.push_back(std::move(token));
    }
  }
  if (in.ConsumeBool()) {
    std::string quoted = "\"";
    for (const char c : value) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    value = quoted + "\"";
  }
  return value;
}

Recipe Build(FuzzedDataProvider& in) {
  Recipe r;
  while (in.remaining_bytes() > 0 && r.file.size() < 8192) {
    std::string line;
    switch (in.ConsumeIntegralInRange(0, 9)) {
      case 0:
        line = kHeaders[in.ConsumeIntegralInRange<size_t>(0, std::size(kHeaders) - 1)];
        r.other += line + "\n";
        break;
      case 1:
        line = "[" + Stray(in, &r) + "]";
        break;
      case 2:
        line = "#" + Stray(in, &r);
        break;
      case 3:
        line = Stray(in, &r);
        break;
      case 4:
        line = Stray(in, &r) + " = " + Value(in, &r);
        break;
      default: {
        const std::string key = kKeys[in.ConsumeIntegralInRange<size_t>(0, std::size(kKeys) - 1)];
        const char* const kEquals[] = {" = ", "=", "\t=  ", ": "};
        line = (in.ConsumeBool() ? " " : "") + key +
               kEquals[in.ConsumeIntegralInRange<size_t>(0, std::size(kEquals) - 1)];
        r.other += line + "\n";
        line += Value(in, &r);
      }
    }
    const char* const kEnds[] = {"\n", "\n", "\n", "\r\n", "\r"};
    r.file += line + kEnds[in.ConsumeIntegralInRange<size_t>(0, std::size(kEnds) - 1)];
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    CheckReason(ParseSettings(kPath, std::string_view(reinterpret_cast<const char*>(data) + 1,
                                                      size - 1)));
    return 0;
  }
  FuzzedDataProvider in(data + 1, size - 1);
  const Recipe recipe = Build(in);
  const SettingsFile file = ParseSettings(kPath, recipe.file);
  CheckReason(file);
  for (const std::string& token : recipe.tokens) {
    // A token that stray text also spelled out proves nothing either way.
    if (recipe.other.find(token) != std::string::npos) continue;
    Check(file.reason.find(token) == std::string::npos);
  }
  return 0;
}
