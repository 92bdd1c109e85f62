// SPDX-License-Identifier: MIT
// Which envelope a printer's GET gets from the two files: the user's file
// before the administrator's, a refused file refusing every GET, and the
// files as they are at each GET.
#include "XPCService/snmp_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace helper::snmp_settings {
namespace {

using snmp::Version;

class SnmpSettingsTest : public ::testing::Test {
 protected:
  SnmpSettingsTest() {
    paths_.user = dir_.File("user.conf");
    paths_.administrator = dir_.File("admin.conf");
    paths_.user_uid = ::geteuid();
    paths_.administrator_uid = ::geteuid();
  }
  void Write(const std::string& path, const std::string& contents, mode_t mode = 0600) {
    test::WriteFile(path, contents);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  std::string CommunityFor(const char* address) {
    const PrinterEnvelope envelope = EnvelopeForPrinter(paths_, address);
    EXPECT_FALSE(envelope.refused) << address;
    if (!envelope.security.community_set) return "(request's)";
    const auto& bytes = envelope.security.community.bytes();
    return std::string(bytes.begin(), bytes.end());
  }

  test::ScratchDir dir_;
  SettingsPaths paths_;
};

TEST_F(SnmpSettingsTest, TheUsersFileIsAskedFirstThenTheAdministrators) {
  EXPECT_EQ(CommunityFor("192.0.2.10"), "(request's)") << "no files";
  Write(paths_.administrator,
        "[192.0.2.10]\nversion = 1\ncommunity = admin-exact\n"
        "[192.0.2.0/24]\nversion = 1\ncommunity = admin-net\n");
  Write(paths_.user, "[192.0.2.0/25]\nversion = 2c\ncommunity = user-net\n");
  // The user's broader section still comes before the administrator's
  // exact one: the file decides first, then the section within it.
  EXPECT_EQ(CommunityFor("192.0.2.10"), "user-net");
  EXPECT_EQ(CommunityFor("192.0.2.200"), "admin-net");
  EXPECT_EQ(CommunityFor("198.51.100.1"), "(request's)");
  // The address as the GET reads it: white space and line breaks around
  // it, and other numeric forms of the same address.
  EXPECT_EQ(CommunityFor(" \t192.0.2.200\n"), "admin-net");
  EXPECT_EQ(CommunityFor("3221226184"), "admin-net");
  EXPECT_EQ(CommunityFor("printer.example"), "(request's)");
  EXPECT_EQ(CommunityFor(nullptr), "(request's)");

  // Each GET sees the files as they are now.
  ASSERT_EQ(::unlink(paths_.user.c_str()), 0);
  EXPECT_EQ(CommunityFor("192.0.2.10"), "admin-exact");
}

TEST_F(SnmpSettingsTest, ARefusedFileRefusesEveryGetUntilMended) {
  Write(paths_.user, "[192.0.2.10]\nversion = 2c\ncommunity = mine\n");
  Write(paths_.administrator, "[192.0.2.0/24]\nversion = 2c\ncommunity = ours\n", 0666);
  // Whichever file would answer, and also for printers neither names.
  for (const char* address : {"192.0.2.10", "192.0.2.11", "198.51.100.1"}) {
    const PrinterEnvelope envelope = EnvelopeForPrinter(paths_, address);
    EXPECT_TRUE(envelope.refused) << address;
    EXPECT_FALSE(envelope.security.community_set) << address;
  }
  ASSERT_EQ(::chmod(paths_.administrator.c_str(), 0644), 0);
  EXPECT_EQ(CommunityFor("192.0.2.11"), "ours");

  Write(paths_.user, "[192.0.2.10]\nversion = 2c\ncommunity = mine\n", 0644);
  EXPECT_TRUE(EnvelopeForPrinter(paths_, "192.0.2.11").refused);
}

TEST_F(SnmpSettingsTest, AV3SectionGivesItsUserWhole) {
  Write(paths_.user,
        "[192.0.2.10]\nversion = 3\nuser = monitor\nlevel = authPriv\nauth = SHA-512\n"
        "auth-passphrase = correct horse battery # and staple\npriv = AES-256\n"
        "priv-key = 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
        "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n"
        "context = bridge\n");
  const PrinterEnvelope envelope = EnvelopeForPrinter(paths_, "192.0.2.10");
  ASSERT_FALSE(envelope.refused);
  const snmp::PrinterSecurity& security = envelope.security;
  EXPECT_EQ(security.version, Version::kV3);
  EXPECT_FALSE(security.community_set);
  const snmp::UsmUser& user = security.user;
  EXPECT_EQ(user.name, "monitor");
  EXPECT_EQ(user.level, snmp::SecurityLevel::kAuthPriv);
  EXPECT_EQ(user.auth, snmp::AuthProtocol::kSha512);
  EXPECT_EQ(user.priv, snmp::PrivProtocol::kAes256);
  const std::string passphrase = "correct horse battery # and staple";
  EXPECT_EQ(user.auth_passphrase.bytes(), std::vector<uint8_t>(passphrase.begin(), passphrase.end()));
  EXPECT_TRUE(user.auth_master_key.empty());
  EXPECT_TRUE(user.priv_passphrase.empty());
  ASSERT_EQ(user.priv_master_key.bytes().size(), 64u);
  EXPECT_EQ(user.priv_master_key.bytes()[1], 0x11);
  EXPECT_EQ(user.context, "bridge");
}

// Every localised key is wiped when a GET finds either file other than it
// was (made, changed, removed): the keys of a section that is gone must not
// stay in memory. A file read again unchanged wipes nothing.
TEST_F(SnmpSettingsTest, AChangedFileIsCountedOnceAndAnUnchangedOneNever) {
  const auto changes_after_get = [this] {
    const uint64_t before = SettingsChanges();
    EnvelopeForPrinter(paths_, "192.0.2.10");
    return SettingsChanges() - before;
  };
  EnvelopeForPrinter(paths_, "192.0.2.10");
  EXPECT_EQ(changes_after_get(), 0u) << "no files, as before";
  Write(paths_.user, "[192.0.2.10]\nversion = 2c\ncommunity = one\n");
  EXPECT_EQ(changes_after_get(), 1u) << "made";
  EXPECT_EQ(changes_after_get(), 0u) << "read again, unchanged";
  Write(paths_.administrator, "[192.0.2.0/24]\nversion = 1\n", 0644);
  EXPECT_EQ(changes_after_get(), 1u) << "the other file made";
  Write(paths_.user, "[192.0.2.10]\nversion = 2c\ncommunity = other\n");
  EXPECT_EQ(changes_after_get(), 1u) << "changed";
  ASSERT_EQ(::chmod(paths_.user.c_str(), 0644), 0);
  EXPECT_EQ(changes_after_get(), 1u) << "its mode changed";
  ASSERT_EQ(::unlink(paths_.user.c_str()), 0);
  EXPECT_EQ(changes_after_get(), 1u) << "removed";
  EXPECT_EQ(changes_after_get(), 0u) << "still absent";
}

}  // namespace
}  // namespace helper::snmp_settings
