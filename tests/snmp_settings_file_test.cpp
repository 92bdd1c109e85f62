// SPDX-License-Identifier: MIT
// The settings file: what a usable file says, every kind of refusal with
// its reason (which names the line and never a secret), and the owner and
// mode rules judged on the descriptor that is read.
#include "XPCService/snmp_settings_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "base/text_rules.h"
#include "snmp_test_bytes.h"
#include "snmpget_words.h"
#include "test_support.h"

namespace helper::snmp_settings {
namespace {

using snmp::AuthProtocol;
using snmp::PrivProtocol;
using snmp::SecurityLevel;
using snmp::Version;
using State = SettingsFile::State;

constexpr char kPath[] = "/etc/printer-helper/snmp.conf";

// The example an administrator is shown, as it is shown.
constexpr char kExample[] =
    "# A comment is a line of its own that starts with '#'.\n"
    "# version: 1, 2c or 3; level: noAuthNoPriv, authNoPriv or authPriv\n"
    "[192.0.2.10]\n"
    "version = 3\n"
    "user = monitor\n"
    "level = authPriv\n"
    "auth = SHA-256\n"
    "auth-passphrase = correct horse battery # and staple\n"
    "priv = AES\n"
    "priv-passphrase = another long secret\n"
    "# optional: context = NAME\n"
    "\n"
    "# community replaces the request's (versions 1 and 2c)\n"
    "[192.0.2.0/24]\n"
    "version = 2c\n"
    "community = s3cret\n";

// Puts one variable back as it was when the test is done.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~ScopedEnv() { Set(saved_ ? saved_->c_str() : nullptr); }
  void Set(const char* value) const {
    if (value == nullptr) {
      ::unsetenv(name_);
    } else {
      ::setenv(name_, value, 1);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

TEST(SnmpSettingsFileTest, TheExampleReadsAsWrittenAndTheMostSpecificSectionWins) {
  const SettingsFile file = ParseSettings(kPath, kExample);
  ASSERT_EQ(file.state, State::kUsed) << file.reason;
  ASSERT_EQ(file.sections.size(), 2u);
  EXPECT_EQ(file.first_secret_line, 8);

  const PrinterSection* printer = file.Find(Ip(192, 0, 2, 10));
  ASSERT_NE(printer, nullptr);
  EXPECT_EQ(printer->line, 3);
  EXPECT_EQ(printer->version, Version::kV3);
  EXPECT_EQ(printer->user, "monitor");
  EXPECT_EQ(printer->level, SecurityLevel::kAuthPriv);
  EXPECT_EQ(printer->auth, AuthProtocol::kSha256);
  EXPECT_EQ(printer->auth_passphrase.text(), "correct horse battery # and staple");
  EXPECT_EQ(printer->priv, PrivProtocol::kAes128);
  EXPECT_EQ(printer->priv_passphrase.text(), "another long secret");
  EXPECT_TRUE(printer->context.empty());
  EXPECT_FALSE(printer->community_set);

  // The network's section for its other printers, none outside it.
  const PrinterSection* neighbour = file.Find(Ip(192, 0, 2, 11));
  ASSERT_NE(neighbour, nullptr);
  EXPECT_EQ(neighbour->version, Version::kV2c);
  EXPECT_TRUE(neighbour->community_set);
  EXPECT_EQ(neighbour->community.text(), "s3cret");
  EXPECT_EQ(file.Find(Ip(192, 0, 3, 10)), nullptr);

  // Order in the file does not matter; the longest prefix does.
  const SettingsFile nested = ParseSettings(kPath,
                                            "[10.0.0.0/8]\nversion = 1\ncommunity = wide\n"
                                            "[0.0.0.0/0]\nversion = 1\ncommunity = all\n"
                                            "[10.1.0.0/16]\nversion = 1\ncommunity = narrow\n");
  ASSERT_EQ(nested.state, State::kUsed) << nested.reason;
  EXPECT_EQ(nested.Find(Ip(10, 1, 2, 3))->community.text(), "narrow");
  EXPECT_EQ(nested.Find(Ip(10, 2, 2, 3))->community.text(), "wide");
  EXPECT_EQ(nested.Find(Ip(11, 0, 0, 1))->community.text(), "all");
}

TEST(SnmpSettingsFileTest, UsableFormsOfValuesAndLines) {
  // CRLF lines, a byte-order mark, ';' comment lines, words in any case,
  // master keys with and without 0x, the "-C" key extension.
  const SettingsFile file = ParseSettings(
      kPath,
      "\xEF\xBB\xBF; written on another system\r\n"
      "[192.0.2.20]\r\n"
      "version = 3\r\n"
      "user=reader\r\n"
      "level =AUTHPRIV\r\n"
      "auth= md5\r\n"
      "auth-key = 0x526F5EED9FCCE26F8964C2930787D82B\r\n"
      "priv = aes-256-c\r\n"
      "priv-key = 00112233445566778899aabbccddeeff\r\n"
      "context = bridge 1\r\n"
      "[192.0.2.21]\n"
      "version = 3\n"
      "user = anyone\n"
      "level = noAuthNoPriv\n");
  ASSERT_EQ(file.state, State::kUsed) << file.reason;
  const PrinterSection* keyed = file.Find(Ip(192, 0, 2, 20));
  ASSERT_NE(keyed, nullptr);
  EXPECT_EQ(keyed->user, "reader");
  EXPECT_EQ(keyed->level, SecurityLevel::kAuthPriv);
  EXPECT_EQ(keyed->auth, AuthProtocol::kMd5);
  EXPECT_EQ(test::ToHex(std::span(reinterpret_cast<const uint8_t*>(keyed->auth_key.text().data()),
                                  keyed->auth_key.text().size())),
            "52 6F 5E ED 9F CC E2 6F 89 64 C2 93 07 87 D8 2B");
  EXPECT_TRUE(keyed->auth_passphrase.empty());
  EXPECT_EQ(keyed->priv, PrivProtocol::kAes256Cisco);
  EXPECT_EQ(keyed->priv_key.text().size(), 16u);
  EXPECT_EQ(keyed->context, "bridge 1");
  const PrinterSection* open = file.Find(Ip(192, 0, 2, 21));
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->level, SecurityLevel::kNoAuthNoPriv);
  EXPECT_EQ(open->auth, AuthProtocol::kNone);
  EXPECT_EQ(file.first_secret_line, 7);

  EXPECT_EQ(ParseSettings(kPath, "").state, State::kUsed);
  EXPECT_EQ(ParseSettings(kPath, "# nothing yet\n\n").state, State::kUsed);
}

// A value in double quotes is any passphrase at all; outside quotes a value
// runs to the end of its line, ';' and '#' included.
TEST(SnmpSettingsFileTest, AValueRunsToTheEndOfItsLineOrIsQuoted) {
  const auto with_context = [](const std::string& context) {
    return "  [ 192.0.2.30 ]\n"
           "\tversion = 3\n"
           "user = \"monitor\"\n"
           "level = authPriv\n"
           "auth = SHA\n"
           "auth-passphrase = \"  leading, trailing and \\\"quoted\\\" \\\\ ; # \"  \n"
           "priv = AES\n"
           "priv-passphrase = semi ; colon # hash \"inside\"\n"
           "context = " + context + "\n";
  };
  const SettingsFile file = ParseSettings(kPath, with_context("\"\"\""));
  ASSERT_EQ(file.state, State::kRefused);
  EXPECT_EQ(file.reason, std::string(kPath) + ":9: context: nothing may follow the closing quote");

  const SettingsFile quoted = ParseSettings(kPath, with_context("\"a=b\""));
  ASSERT_EQ(quoted.state, State::kUsed) << quoted.reason;
  const PrinterSection* section = quoted.Find(Ip(192, 0, 2, 30));
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(section->user, "monitor");
  EXPECT_EQ(section->auth_passphrase.text(), "  leading, trailing and \"quoted\" \\ ; # ");
  EXPECT_EQ(section->priv_passphrase.text(), "semi ; colon # hash \"inside\"");
  EXPECT_EQ(section->context, "a=b");

  // Single quotes are no quotes.
  const SettingsFile single = ParseSettings(kPath, with_context("'a b' "));
  ASSERT_EQ(single.state, State::kUsed) << single.reason;
  EXPECT_EQ(single.sections.front().context, "'a b'");
}

// The words snmpget takes after -a, -x and -l, with the meaning it gives
// them (a beginning of a name is the first name it begins); no others.
TEST(SnmpSettingsFileTest, ProtocolsAndLevelsAreSnmpgetsWords) {
  const auto auth_name = [](AuthProtocol a) {
    constexpr const char* kNames[] = {"none",    "MD5",     "SHA",    "SHA-224",
                                      "SHA-256", "SHA-384", "SHA-512"};
    return std::string(kNames[static_cast<int>(a)]);
  };
  const auto priv_name = [](PrivProtocol p) {
    constexpr const char* kNames[] = {"none",    "DES",       "AES",      "AES-192",
                                      "AES-256", "AES-192-C", "AES-256-C"};
    return std::string(kNames[static_cast<int>(p)]);
  };
  const auto level_name = [](SecurityLevel l) {
    constexpr const char* kNames[] = {"noAuthNoPriv", "authNoPriv", "authPriv"};
    return std::string(kNames[static_cast<int>(l)]);
  };
  const std::string head = "[192.0.2.1]\nversion = 3\nuser = u\n";
  const std::string auth = "auth = SHA\nauth-passphrase = HushHush\n";
  const std::string priv = "priv = DES\npriv-passphrase = HushHush\n";
  for (const test::SnmpgetWord& w : test::kSnmpgetWords) {
    const std::string word = w.word;
    const std::string title = std::string("-") + w.option + " " + word;
    const bool none = w.means != nullptr && std::string(w.means) == "none";
    std::string contents;
    if (w.option == 'a') {
      contents = head + (none ? "level = noAuthNoPriv\n" : "level = authNoPriv\n") +
                 "auth = " + word + "\n" + (none ? "" : "auth-passphrase = HushHush\n");
    } else if (w.option == 'x') {
      contents = head + (none ? "level = authNoPriv\n" : "level = authPriv\n") + auth +
                 "priv = " + word + "\n" + (none ? "" : "priv-passphrase = HushHush\n");
    } else {
      const std::string means = w.means == nullptr ? "" : w.means;
      contents = head + "level = " + word + "\n" + (means == "noAuthNoPriv" ? "" : auth) +
                 (means == "authPriv" ? priv : "");
    }
    const SettingsFile file = ParseSettings(kPath, contents);
    if (w.means == nullptr) {
      EXPECT_EQ(file.state, State::kRefused) << title;
      const std::string key = w.option == 'a' ? "auth" : w.option == 'x' ? "priv" : "level";
      const std::string line = w.option == 'a' ? "5" : w.option == 'x' ? "7" : "4";
      EXPECT_EQ(file.reason.find(std::string(kPath) + ":" + line + ": " + key + " takes "), 0u)
          << title << ": " << file.reason;
      continue;
    }
    ASSERT_EQ(file.state, State::kUsed) << title << ": " << file.reason;
    const PrinterSection& section = file.sections.front();
    const std::string got = w.option == 'a'   ? auth_name(section.auth)
                            : w.option == 'x' ? priv_name(section.priv)
                                              : level_name(section.level);
    EXPECT_EQ(got, w.means) << title;
  }

  // "none" is no protocol for a level that needs one.
  EXPECT_EQ(ParseSettings(kPath, head + "level = ap\nauth = noauth\n").reason,
            std::string(kPath) +
                ":5: auth names no protocol, and level authPriv needs one (MD5, SHA, SHA-224, "
                "SHA-256, SHA-384 or SHA-512)");
  EXPECT_EQ(ParseSettings(kPath, head + "level = ap\n" + auth + "priv = N\n").reason,
            std::string(kPath) +
                ":7: priv names no protocol, and level authPriv needs one (DES, AES, AES-192, "
                "AES-256, AES-192-C or AES-256-C)");
}

// Every refusal names the file and the line, and the key where there is one;
// none shows a value (every value below contains "Hush").
TEST(SnmpSettingsFileTest, AFileThatCannotBeUsedWholeIsRefusedWithItsReason) {
  const std::string v3 = "[192.0.2.10]\nversion = 3\nuser = monitor\n";
  const std::string keys =
      "(version, community, user, level, auth, priv, auth-passphrase, priv-passphrase, "
      "auth-key, priv-key, context)";
  const struct {
    const char* title;
    std::string contents;
    std::string reason;  // after "PATH:"
  } cases[] = {
      {"a lone carriage return", "[192.0.2.1]\rversion = 2c\rcommunity = Hush\r",
       "1: a carriage return ends no line here: lines end with a line feed (or a carriage "
       "return and a line feed), not with a carriage return alone"},
      {"':' as separator", "[192.0.2.1]\nversion: 2c\n",
       "2: a key and its value are written `key = value`"},
      {"a line of nothing known", "[192.0.2.1]\nversion = 1\nHushHushHush\n",
       "3: neither a section header, a comment nor `key = value`"},
      {"a NUL byte", std::string("[192.0.2.1]\nversion = 2c\ncommunity = Hu\0sh\n", 40),
       "3: the line holds a NUL byte"},
      {"unknown key", "[192.0.2.1]\nversion = 2c\ncomunity = Hush\n",
       "3: not a key of this file " + keys},
      {"a key in another case", "[192.0.2.1]\nversion = 2c\nCommunity = Hush\n",
       "3: not a key of this file " + keys},
      {"a secret pasted with '=' in it", "[192.0.2.1]\nversion = 2c\nHush=Hush\n",
       "3: not a key of this file " + keys},
      {"empty value", "[192.0.2.1]\nversion = 2c\ncommunity =\n", "3: community has no value"},
      {"empty quoted value", "[192.0.2.1]\nversion = 2c\ncommunity = \"\"\n",
       "3: community has no value"},
      {"no closing quote", "[192.0.2.1]\nversion = 2c\ncommunity = \"Hush\n",
       "3: community: the quoted value has no closing quote"},
      {"text after the closing quote", "[192.0.2.1]\nversion = 2c\ncommunity = \"Hush\" Hush\n",
       "3: community: nothing may follow the closing quote"},
      {"an unknown escape", "[192.0.2.1]\nversion = 2c\ncommunity = \"Hu\\sh\"\n",
       "3: community: inside double quotes a backslash is written \\\\ and a quote \\\""},
      {"key given twice", "[192.0.2.1]\nversion = 2c\nversion = 1\n",
       "3: version again (first at line 2)"},
      {"key before any section", "community = Hush\n",
       "1: community: a key before the first section"},
      {"no closing bracket", "[192.0.2.1\nversion = 1\n", "1: a section header needs its ']'"},
      {"text after the header", "[192.0.2.1] printer\nversion = 1\n",
       "1: nothing may follow a section header's ']'"},
      {"a name, not an address", "[printer.example]\nversion = 1\n",
       "1: a section names one IPv4 address (a.b.c.d) or network (a.b.c.d/len)"},
      {"address out of range", "[192.0.2.300]\nversion = 1\n",
       "1: a section names one IPv4 address (a.b.c.d) or network (a.b.c.d/len)"},
      {"prefix out of range", "[192.0.2.0/33]\nversion = 1\n",
       "1: the prefix length after '/' must be 0 to 32"},
      {"host bits past the prefix", "[192.0.2.1/24]\nversion = 1\n",
       "1: the address has bits set beyond its prefix length"},
      {"the same printer twice", "[192.0.2.1]\nversion = 1\n[192.0.2.1/32]\nversion = 2c\n",
       "3: the section names the same printer or network as line 1"},
      {"no version", "[192.0.2.1]\ncommunity = Hush\n", "1: [192.0.2.1]: no version (1, 2c or 3)"},
      {"an empty section", "[192.0.2.1]\n", "1: [192.0.2.1]: no version (1, 2c or 3)"},
      {"unknown version", "[192.0.2.1]\nversion = Hush\n", "2: version takes 1, 2c or 3"},
      {"v3 keys in a v2c section", "[192.0.2.1]\nversion = 2c\ncontext = c\nuser = monitor\n",
       "3: context belongs to version 3, not to this section's version"},
      {"a community in a v3 section", v3 + "level = noAuthNoPriv\ncommunity = Hush\n",
       "5: community belongs to versions 1 and 2c, not to version 3"},
      {"v3 without a user", "[192.0.2.10]\nversion = 3\nlevel = noAuthNoPriv\n",
       "1: [192.0.2.10]: version 3 needs a user"},
      {"v3 without a level", v3,
       "1: [192.0.2.10]: version 3 needs a level (noAuthNoPriv, authNoPriv or authPriv)"},
      {"unknown level", v3 + "level = Hush\n",
       "4: level takes noAuthNoPriv, authNoPriv or authPriv (or snmpget -l's 1, 2, 3, noauth, "
       "auth, priv, nanp, anp, ap)"},
      {"authNoPriv without auth", v3 + "level = authNoPriv\nauth-passphrase = Hush5678\n",
       "1: [192.0.2.10]: level authNoPriv needs auth (MD5, SHA, SHA-224, SHA-256, SHA-384 or "
       "SHA-512)"},
      {"a passphrase where the protocol goes (-a for -A)",
       v3 + "level = authNoPriv\nauth = Hush5678\n",
       "5: auth takes MD5, SHA, SHA-224, SHA-256, SHA-384 or SHA-512, as snmpget -a does (the "
       "passphrase goes in auth-passphrase)"},
      {"authNoPriv without its secret", v3 + "level = anp\nauth = SHA\n",
       "1: [192.0.2.10]: level authNoPriv needs auth-passphrase or auth-key"},
      {"a passphrase under 8 characters",
       v3 + "level = authNoPriv\nauth = SHA\nauth-passphrase = Hush567\n",
       "6: auth-passphrase takes a passphrase of at least 8 characters"},
      {"passphrase and key both",
       v3 + "level = authNoPriv\nauth = MD5\nauth-passphrase = Hush5678\n"
            "auth-key = 526f5eed9fcce26f8964c2930787d82b\n",
       "7: give either auth-passphrase or auth-key, not both"},
      {"a key of the wrong length",
       v3 + "level = authNoPriv\nauth = sha1\nauth-key = 526f5eed9fcce26f8964c2930787d82b\n",
       "6: auth-key takes 40 hex digits for auth SHA"},
      {"a key that is not hex",
       v3 + "level = authNoPriv\nauth = MD5\nauth-key = Hush5eed9fcce26f8964c2930787d82b\n",
       "6: auth-key takes the master key in hex digits (0x before them allowed)"},
      {"priv at authNoPriv",
       v3 + "level = authNoPriv\nauth = SHA\nauth-passphrase = Hush5678\npriv = AES\n",
       "7: priv is not used at level authNoPriv"},
      {"auth at noAuthNoPriv", v3 + "level = NOAUTH\nauth-passphrase = Hush5678\n",
       "5: auth-passphrase is not used at level noAuthNoPriv"},
      {"authPriv without priv",
       v3 + "level = authPriv\nauth = SHA\nauth-passphrase = Hush5678\n",
       "1: [192.0.2.10]: level authPriv needs priv (DES, AES, AES-192, AES-256, AES-192-C or "
       "AES-256-C)"},
      {"a passphrase where the protocol goes (-x for -X)",
       v3 + "level = authPriv\nauth = SHA\nauth-passphrase = Hush5678\npriv = Hush5678\n"
            "priv-passphrase = Hush5678\n",
       "7: priv takes DES, AES, AES-192, AES-256, AES-192-C or AES-256-C, as snmpget -x does "
       "(the passphrase goes in priv-passphrase)"},
      {"a short priv passphrase",
       v3 + "level = authPriv\nauth = SHA\nauth-passphrase = Hush5678\npriv = DES\n"
            "priv-passphrase = Hush\n",
       "8: priv-passphrase takes a passphrase of at least 8 characters"},
      {"a user name past 32 bytes", "[192.0.2.10]\nversion = 3\nuser = Hush" +
                                        std::string(29, 'u') + "\nlevel = noAuthNoPriv\n",
       "3: user takes a user name of at most 32 bytes"},
  };
  for (const auto& c : cases) {
    const SettingsFile file = ParseSettings(kPath, c.contents);
    EXPECT_EQ(file.state, State::kRefused) << c.title;
    EXPECT_EQ(file.reason, std::string(kPath) + ":" + c.reason) << c.title;
    EXPECT_TRUE(file.sections.empty()) << c.title;
    EXPECT_EQ(file.reason.find("Hush"), std::string::npos) << c.title;
  }
}

// The example that is shipped is all comments; with its settings lines
// uncommented ('#' right before a key or a section) it is what the page
// says it is.
TEST(SnmpSettingsFileTest, TheShippedExampleIsUsedAsItIsAndUncommented) {
  const std::string shipped = test::ReadFile(HELPER_EXAMPLE_SETTINGS);
  ASSERT_FALSE(shipped.empty());
  const SettingsFile as_shipped = ParseSettings(kPath, shipped);
  EXPECT_EQ(as_shipped.state, State::kUsed) << as_shipped.reason;
  EXPECT_TRUE(as_shipped.sections.empty());

  std::string uncommented;
  for (const std::string_view line : text::SplitAt(shipped, '\n')) {
    const bool setting = line.size() > 1 && line[0] == '#' && line[1] != ' ' && line[1] != '#';
    uncommented.append(setting ? line.substr(1) : line).append("\n");
  }
  const SettingsFile file = ParseSettings(kPath, uncommented);
  ASSERT_EQ(file.state, State::kUsed) << file.reason;
  ASSERT_EQ(file.sections.size(), 2u);
  const PrinterSection* printer = file.Find(Ip(192, 0, 2, 10));
  ASSERT_NE(printer, nullptr);
  EXPECT_EQ(printer->version, Version::kV3);
  EXPECT_EQ(printer->level, SecurityLevel::kAuthPriv);
  EXPECT_FALSE(printer->auth_passphrase.empty());
  EXPECT_FALSE(printer->priv_passphrase.empty());
  const PrinterSection* neighbour = file.Find(Ip(192, 0, 2, 11));
  ASSERT_NE(neighbour, nullptr);
  EXPECT_EQ(neighbour->version, Version::kV2c);
}

class SnmpSettingsFileOnDiskTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& contents, mode_t mode) {
    const std::string path = dir_.File(name);
    test::WriteFile(path, contents);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  test::ScratchDir dir_;
  const uid_t me_ = ::geteuid();
};

TEST_F(SnmpSettingsFileOnDiskTest, OwnerAndModeDecideWhetherAFileIsUsed) {
  const std::string secret = "[192.0.2.10]\nversion = 2c\ncommunity = Hush\n";
  const std::string no_secret = "[192.0.2.10]\nversion = 2c\n";
  const uid_t other = me_ + 4242;
  const struct {
    const char* title;
    FileRole role;
    std::string contents;
    mode_t mode;
    uid_t owner;  // who the file must belong to
    State state;
    std::string reason;  // after the path
  } cases[] = {
      {"user's, private", FileRole::kUser, secret, 0600, me_, State::kUsed, ""},
      {"user's, readable by all, no secret", FileRole::kUser, no_secret, 0644, me_, State::kUsed,
       ""},
      {"user's, readable by the group, with a secret", FileRole::kUser, secret, 0640, me_,
       State::kRefused,
       ":3: holds a secret, and the file can be read by group or others (mode 0640; chmod 600 "
       "it)"},
      {"user's, readable by all, with a secret", FileRole::kUser, secret, 0644, me_,
       State::kRefused,
       ":3: holds a secret, and the file can be read by group or others (mode 0644; chmod 600 "
       "it)"},
      {"user's, writable by the group", FileRole::kUser, no_secret, 0620, me_, State::kRefused,
       ": writable by group or others (mode 0620)"},
      {"user's, not the user's", FileRole::kUser, no_secret, 0600, other, State::kRefused,
       ": owned by uid " + std::to_string(me_) + ", not by uid " + std::to_string(other)},
      {"administrator's, readable by all, with a secret", FileRole::kAdministrator, secret, 0644,
       me_, State::kUsed, ""},
      {"administrator's, writable by others", FileRole::kAdministrator, no_secret, 0646, me_,
       State::kRefused, ": writable by group or others (mode 0646)"},
      {"administrator's, not root's", FileRole::kAdministrator, no_secret, 0644, other,
       State::kRefused, ": owned by uid " + std::to_string(me_) + ", not by root"},
      {"a bad line in a safe file", FileRole::kUser, "[192.0.2.10]\nversion = 4\n", 0600, me_,
       State::kRefused, ":2: version takes 1, 2c or 3"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = Write("snmp-" + std::to_string(++n) + ".conf", c.contents, c.mode);
    const SettingsFile file = ReadSettingsFile(path, c.role, c.owner);
    EXPECT_EQ(file.state, c.state) << c.title << ": " << file.reason;
    if (c.state == State::kRefused) {
      EXPECT_EQ(file.reason, path + c.reason) << c.title;
    } else {
      EXPECT_EQ(file.sections.size(), 1u) << c.title;
    }
  }
}

TEST_F(SnmpSettingsFileOnDiskTest, WhatIsNoRegularFileOrNoFileAtAll) {
  ASSERT_EQ(::mkfifo(dir_.File("fifo").c_str(), 0600), 0);
  // A FIFO must neither hang the reader nor pass as a file.
  const SettingsFile fifo = ReadSettingsFile(dir_.File("fifo"), FileRole::kUser, me_);
  EXPECT_EQ(fifo.state, State::kRefused);
  EXPECT_EQ(fifo.reason, dir_.File("fifo") + ": not a regular file");
  const SettingsFile directory = ReadSettingsFile(dir_.path(), FileRole::kAdministrator, me_);
  EXPECT_EQ(directory.state, State::kRefused);
  EXPECT_EQ(directory.reason, dir_.path() + ": not a regular file");

  const std::string big = Write("big.conf", std::string(64 * 1024 + 1, '#'), 0600);
  EXPECT_EQ(ReadSettingsFile(big, FileRole::kUser, me_).reason,
            big + ": larger than 65536 bytes");

  EXPECT_EQ(ReadSettingsFile(dir_.File("none"), FileRole::kUser, me_).state, State::kAbsent);
  EXPECT_EQ(ReadSettingsFile(dir_.File("none/deeper"), FileRole::kUser, me_).state,
            State::kAbsent);
  EXPECT_EQ(ReadSettingsFile("", FileRole::kAdministrator, 0).state, State::kAbsent);
}

// A judgement is kept only while the file is unchanged and was judged well
// after its last change: a second change within one timestamp tick would
// leave size and times as they were.
TEST_F(SnmpSettingsFileOnDiskTest, AnEarlierJudgementHoldsOnlyForASettledUnchangedFile) {
  const std::string path = Write("kept.conf", "[192.0.2.10]\nversion = 2c\n", 0600);
  SettingsFile just_read = ReadSettingsFile(path, FileRole::kUser, me_);
  ASSERT_EQ(just_read.state, State::kUsed);
  EXPECT_TRUE(RereadSettingsFile(path, FileRole::kUser, me_, &just_read).has_value())
      << "judged within the tick of its change";

  SettingsFile settled = ReadSettingsFile(path, FileRole::kUser, me_);
  settled.judged_at_ns += 10'000'000'000;
  EXPECT_FALSE(RereadSettingsFile(path, FileRole::kUser, me_, &settled).has_value());

  // Any change of content, owner or mode moves the identity.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_TRUE(RereadSettingsFile(path, FileRole::kUser, me_, &settled).has_value());
  settled = ReadSettingsFile(path, FileRole::kUser, me_);
  settled.judged_at_ns += 10'000'000'000;
  test::WriteFile(path, "[192.0.2.10]\nversion = 2c\ncommunity = s3cret\n");
  const std::optional<SettingsFile> again =
      RereadSettingsFile(path, FileRole::kUser, me_, &settled);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->state, State::kRefused) << "a secret in a file others may read";
}

// A file that exists and that its reader may not read is refused, the
// administrator's too: taken for absent, it would let a printer that it
// protects get the caller's community in clear text.
TEST_F(SnmpSettingsFileOnDiskTest, AFileTheReaderMayNotReadIsRefused) {
  const std::string path = Write("locked.conf", "[192.0.2.10]\nversion = 2c\n", 0600);
  uid_t reader = me_;
  if (me_ == 0) {
    // Root reads everything: the reader becomes another user, in a child.
    reader = 65534;
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  } else {
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  }
  const auto judged_as = [&](FileRole role) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      if (reader != me_ && ::setresuid(reader, reader, reader) != 0) ::_exit(9);
      const SettingsFile file = ReadSettingsFile(path, role, me_);
      const std::string said = std::to_string(static_cast<int>(file.state)) + " " + file.reason;
      if (::write(pipe_fds[1], said.data(), said.size()) < 0) ::_exit(8);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    return said;
  };
  const std::string refused = std::to_string(static_cast<int>(State::kRefused)) + " " + path;
  const std::string administrators = judged_as(FileRole::kAdministrator);
  EXPECT_EQ(administrators.find(refused + ": exists but cannot be read by this user (uid " +
                                std::to_string(reader) + ")"),
            0u)
      << administrators;
  EXPECT_NE(administrators.find("make it 0640 root:GROUP with a group of the users who print, "
                                "or 0644 if it holds no secret"),
            std::string::npos)
      << administrators;
  EXPECT_EQ(judged_as(FileRole::kUser).find(refused + ": cannot be read"), 0u);
}

TEST(SnmpSettingsFileTest, TheUsersFileFollowsTheBaseDirectoryRules) {
  const struct {
    const char* config;  // XDG_CONFIG_HOME, null when unset
    const char* home;
    std::string user;
  } cases[] = {
      {"/x/config", "/home/u", "/x/config/printer-helper/snmp.conf"},
      {nullptr, "/home/u", "/home/u/.config/printer-helper/snmp.conf"},
      {"relative/config", "/home/u", "/home/u/.config/printer-helper/snmp.conf"},
      {"", "/home/u", "/home/u/.config/printer-helper/snmp.conf"},
      {nullptr, nullptr, ""},
  };
  const ScopedEnv config("XDG_CONFIG_HOME");
  const ScopedEnv home("HOME");
  for (const auto& c : cases) {
    config.Set(c.config);
    home.Set(c.home);
    const SettingsPaths paths = DefaultSettingsPaths();
    EXPECT_EQ(paths.user, c.user);
    EXPECT_EQ(paths.user_uid, ::geteuid());
    EXPECT_EQ(paths.administrator, "/etc/printer-helper/snmp.conf");
    EXPECT_EQ(paths.administrator_uid, 0u);
  }
}

}  // namespace
}  // namespace helper::snmp_settings
