// SPDX-License-Identifier: MIT
// What a printer's settings say about the envelope of its GET: the community
// message (v1, v2c) or the v3 message with a USM user. The settings reader
// fills it; the GET reads it once per query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace helper::snmp {

enum class Version : uint8_t { kV1, kV2c, kV3 };

// snmpget's words: noAuthNoPriv, authNoPriv, authPriv.
enum class SecurityLevel : uint8_t { kNoAuthNoPriv, kAuthNoPriv, kAuthPriv };

// MD5, SHA, SHA-224, SHA-256, SHA-384, SHA-512.
enum class AuthProtocol : uint8_t { kNone, kMd5, kSha1, kSha224, kSha256, kSha384, kSha512 };

// DES, AES, AES-192, AES-256, AES-192-C, AES-256-C. The plain AES-192/256
// extend a short localised key by appending the hash of the key so far; the
// "-C" kinds extend it by the 3DES draft's rule.
enum class PrivProtocol : uint8_t {
  kNone,
  kDes,
  kAes128,
  kAes192,
  kAes256,
  kAes192Cisco,
  kAes256Cisco
};

// The output length of the authentication protocol's hash, which is also
// the length of its master and localised keys; 0 for kNone.
constexpr size_t HashLength(AuthProtocol auth) {
  switch (auth) {
    case AuthProtocol::kMd5: return 16;
    case AuthProtocol::kSha1: return 20;
    case AuthProtocol::kSha224: return 28;
    case AuthProtocol::kSha256: return 32;
    case AuthProtocol::kSha384: return 48;
    case AuthProtocol::kSha512: return 64;
    case AuthProtocol::kNone: break;
  }
  return 0;
}

// Bytes that must not outlive their use: wiped when dropped.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  void Wipe();

 private:
  std::vector<uint8_t> bytes_;
};

// A v3 user as the settings give it. For each protocol in use exactly one of
// the passphrase and the master key (snmpget -3m: the key before
// localisation) is set.
struct UsmUser {
  std::string name;
  SecurityLevel level = SecurityLevel::kNoAuthNoPriv;
  AuthProtocol auth = AuthProtocol::kNone;
  PrivProtocol priv = PrivProtocol::kNone;
  SecretBytes auth_passphrase;
  SecretBytes auth_master_key;
  SecretBytes priv_passphrase;
  SecretBytes priv_master_key;
  std::string context;  // the scoped PDU's context name, empty by default
};

// The envelope one printer's GET gets. For kV1 without a community of the
// settings the request's own community is used.
struct PrinterSecurity {
  Version version = Version::kV1;
  bool community_set = false;  // the settings replace the request's community
  SecretBytes community;
  UsmUser user;  // kV3 only
};

}  // namespace helper::snmp
