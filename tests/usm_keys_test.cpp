// SPDX-License-Identifier: MIT
// Key localisation and extension against published vectors (RFC 3414 A.3)
// and values worked out with Python's hashlib from the documents' rules; the
// lab's v3 test checks the same keys against a real agent.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "XPCService/MIB/usm_crypto.h"
#include "XPCService/MIB/usm_keys.h"
#include "snmp_test_bytes.h"

namespace helper::snmp::usm {
namespace {

using test::Bytes;
using test::BytesOf;
using test::FromHex;
using test::ToHex;

const Bytes kEngine = FromHex("000000000000000000000002");
const Bytes kMaple = BytesOf("maplesyrup");

SecretBytes Secret(std::string_view text) { return SecretBytes(BytesOf(text)); }

struct LocalizeCase {
  AuthProtocol auth;
  const char* kul;
};

TEST(UsmKeysTest, LocalisedAuthKeysMatchThePublishedAndWorkedValues) {
  const LocalizeCase cases[] = {
      // RFC 3414 A.3.1 and A.3.2.
      {AuthProtocol::kMd5, "526f5eed9fcce26f8964c2930787d82b"},
      {AuthProtocol::kSha1, "6695febc9288e36282235fc7151f128497b38f3f"},
      {AuthProtocol::kSha224, "0bd8827c6e29f8065e08e09237f177e410f69b90e1782be682075674"},
      {AuthProtocol::kSha256,
       "8982e0e549e866db361a6b625d84cccc11162d453ee8ce3a6445c2d6776f0f8b"},
      {AuthProtocol::kSha384,
       "3b298f16164a11184279d5432bf169e2d2a48307de02b3d3f7e2b4f36eb6f0455a53689a3937eea07319a633d2"
       "ccba78"},
      {AuthProtocol::kSha512,
       "22a5a36cedfcc085807a128d7bc6c2382167ad6c0dbc5fdff856740f3d84c099ad1ea87a8db096714d9788bd54"
       "4047c9021e4229ce27e4c0a69250adfcffbb0b"},
  };
  for (const LocalizeCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.auth));
    const SecretBytes ku = PasswordToKey(c.auth, kMaple);
    const SecretBytes kul = LocalizeKey(c.auth, ku.bytes(), kEngine);
    EXPECT_EQ(ToHex(kul.bytes()), ToHex(FromHex(c.kul)));
    // A master key given directly (as snmpget -3m takes it) ends the same.
    UsmUser user;
    user.level = SecurityLevel::kAuthNoPriv;
    user.auth = c.auth;
    user.auth_master_key = ku;
    UserKeys keys;
    std::string why;
    ASSERT_TRUE(DeriveUserKeys(user, kEngine, &keys, &why)) << why;
    EXPECT_EQ(keys.auth.bytes(), kul.bytes());
  }
}

struct ExtendCase {
  AuthProtocol auth;
  PrivProtocol priv;
  const char* key;
};

TEST(UsmKeysTest, ShortPrivacyKeysAreExtendedByEachRule) {
  const ExtendCase cases[] = {
      // Appending the hash of the key so far.
      {AuthProtocol::kMd5, PrivProtocol::kAes256,
       "526f5eed9fcce26f8964c2930787d82bfa24a92467426c2f4b09192be10dfaec"},
      {AuthProtocol::kMd5, PrivProtocol::kAes192,
       "526f5eed9fcce26f8964c2930787d82bfa24a92467426c2f"},
      {AuthProtocol::kSha1, PrivProtocol::kAes256,
       "6695febc9288e36282235fc7151f128497b38f3f505e07eb9af25568fa1f5dbe"},
      // The 3DES draft's rule: the key so far localised again as a passphrase.
      {AuthProtocol::kMd5, PrivProtocol::kAes256Cisco,
       "526f5eed9fcce26f8964c2930787d82b79eff44a90650ee0a3a40abfac5acc12"},
      {AuthProtocol::kSha1, PrivProtocol::kAes192Cisco,
       "6695febc9288e36282235fc7151f128497b38f3f9b8b6d78"},
      // Long enough already: cut, not extended.
      {AuthProtocol::kSha1, PrivProtocol::kAes128, "6695febc9288e36282235fc7151f1284"},
      {AuthProtocol::kSha256, PrivProtocol::kAes256Cisco,
       "8982e0e549e866db361a6b625d84cccc11162d453ee8ce3a6445c2d6776f0f8b"},
      {AuthProtocol::kMd5, PrivProtocol::kDes, "526f5eed9fcce26f8964c2930787d82b"},
  };
  for (const ExtendCase& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.auth)) + "/" +
                 std::to_string(static_cast<int>(c.priv)));
    UsmUser user;
    user.level = SecurityLevel::kAuthPriv;
    user.auth = c.auth;
    user.priv = c.priv;
    user.auth_passphrase = Secret("another passphrase");
    user.priv_passphrase = SecretBytes(kMaple);
    UserKeys keys;
    std::string why;
    ASSERT_TRUE(DeriveUserKeys(user, kEngine, &keys, &why)) << why;
    EXPECT_EQ(ToHex(keys.priv.bytes()), ToHex(FromHex(c.key)));
  }
}

TEST(UsmKeysTest, SettingsThatCannotGiveKeysAreRefusedWithAReason) {
  UsmUser user;
  user.level = SecurityLevel::kAuthPriv;
  user.auth = AuthProtocol::kSha256;
  user.priv = PrivProtocol::kAes128;
  user.auth_passphrase = Secret("1234567");  // one short of eight
  user.priv_passphrase = Secret("long enough secret");
  UserKeys keys;
  std::string why;
  EXPECT_FALSE(DeriveUserKeys(user, kEngine, &keys, &why));
  EXPECT_NE(why.find("shorter than 8"), std::string::npos) << why;
  EXPECT_EQ(why.find("1234567"), std::string::npos);

  user.auth_passphrase = Secret("12345678");
  user.priv_passphrase = {};
  user.priv_master_key = SecretBytes(FromHex("0011"));  // not a SHA-256 key's length
  EXPECT_FALSE(DeriveUserKeys(user, kEngine, &keys, &why));
  EXPECT_NE(why.find("32 bytes"), std::string::npos) << why;

  user.priv = PrivProtocol::kNone;
  EXPECT_FALSE(DeriveUserKeys(user, kEngine, &keys, &why));
}

// The ciphers are libcrypto's; this checks that each is reached with the
// key and IV lengths the USM uses (DES through the legacy provider) and
// that the way back gives the bytes.
TEST(UsmCryptoTest, EveryCipherRoundTripsWithTheUsmsKeyLengths) {
  const Bytes plain = BytesOf("sixteen bytes!!!and eight");
  for (const Cipher cipher :
       {Cipher::kDesCbc, Cipher::kAes128Cfb, Cipher::kAes192Cfb, Cipher::kAes256Cfb}) {
    SCOPED_TRACE(static_cast<int>(cipher));
    const Bytes key(CipherKeyLength(cipher), 0x5A);
    const Bytes iv(cipher == Cipher::kDesCbc ? 8 : 16, 0x33);
    Bytes input = plain;
    if (cipher == Cipher::kDesCbc) input.resize(32);
    const auto sealed = Crypt(cipher, true, key, iv, input);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_NE(*sealed, input);
    const auto opened = Crypt(cipher, false, key, iv, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, input);
  }
  // DES-CBC takes whole blocks only.
  EXPECT_FALSE(Crypt(Cipher::kDesCbc, false, Bytes(8), Bytes(8), Bytes(9)).has_value());
}

TEST(UsmCryptoTest, HmacOfEveryHashMatchesRfc2202And4231) {
  // Test case 2 of both: one HMAC context is kept per hash, so each must
  // hold its own.
  const struct {
    AuthProtocol auth;
    const char* mac;
  } kCases[] = {
      {AuthProtocol::kMd5, "750c783e6ab0b503eaa86e310a5db738"},
      {AuthProtocol::kSha1, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {AuthProtocol::kSha224, "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
      {AuthProtocol::kSha256, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {AuthProtocol::kSha384,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47"
       "e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {AuthProtocol::kSha512,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.auth));
    // Twice: the kept context must come out of a call unchanged.
    for (int i = 0; i < 2; ++i) {
      const Bytes mac = Hmac(c.auth, BytesOf("Jefe"), BytesOf("what do ya want for nothing?"));
      EXPECT_EQ(ToHex(mac), ToHex(FromHex(c.mac)));
    }
  }
  EXPECT_TRUE(Hmac(AuthProtocol::kNone, BytesOf("Jefe"), BytesOf("x")).empty());
}

}  // namespace
}  // namespace helper::snmp::usm
