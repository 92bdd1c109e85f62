// SPDX-License-Identifier: MIT
#include "XPCService/MIB/usm_keys.h"

#include <algorithm>
#include <array>
#include <vector>

#include <string.h>

#include "XPCService/MIB/usm_crypto.h"

namespace helper::snmp::usm {

namespace {

constexpr size_t kExpansionBytes = 1024 * 1024;

SecretBytes Concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::vector<uint8_t> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return SecretBytes(std::move(out));
}

SecretBytes Cut(const SecretBytes& key, size_t length) {
  const auto& bytes = key.bytes();
  return SecretBytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + length));
}

// Ku from a passphrase, or the given master key; empty with *why otherwise.
SecretBytes MasterKey(AuthProtocol auth, const SecretBytes& passphrase,
                      const SecretBytes& master_key, const char* what, std::string* why) {
  if (!master_key.empty()) {
    if (master_key.bytes().size() != HashLength(auth)) {
      *why = std::string(what) + " master key is not " + std::to_string(HashLength(auth)) +
             " bytes long, as the auth protocol's hash";
      return {};
    }
    return master_key;
  }
  if (passphrase.bytes().size() < kMinPassphraseLength) {
    *why = std::string(what) + " passphrase is shorter than 8 characters";
    return {};
  }
  SecretBytes ku = PasswordToKey(auth, passphrase.bytes());
  if (ku.empty()) *why = "the auth protocol's hash is not available in libcrypto";
  return ku;
}

}  // namespace

size_t MacLength(AuthProtocol auth) {
  switch (auth) {
    case AuthProtocol::kMd5:
    case AuthProtocol::kSha1: return 12;
    case AuthProtocol::kSha224: return 16;
    case AuthProtocol::kSha256: return 24;
    case AuthProtocol::kSha384: return 32;
    case AuthProtocol::kSha512: return 48;
    case AuthProtocol::kNone: break;
  }
  return 0;
}

SecretBytes PasswordToKey(AuthProtocol auth, std::span<const uint8_t> passphrase) {
  if (passphrase.size() < kMinPassphraseLength) return {};
  Digest digest(auth);
  // Whole 64-byte blocks of the passphrase repeated; 1 MiB is a multiple of
  // 64, so the stream ends on a block.
  std::array<uint8_t, 64> block{};
  size_t at = 0;
  for (size_t done = 0; done < kExpansionBytes; done += block.size()) {
    for (uint8_t& b : block) {
      b = passphrase[at];
      at = at + 1 == passphrase.size() ? 0 : at + 1;
    }
    digest.Update(block);
  }
  explicit_bzero(block.data(), block.size());
  return digest.Finish();
}

SecretBytes LocalizeKey(AuthProtocol auth, std::span<const uint8_t> master_key,
                        std::span<const uint8_t> engine_id) {
  Digest digest(auth);
  digest.Update(master_key);
  digest.Update(engine_id);
  digest.Update(master_key);
  return digest.Finish();
}

size_t PrivKeyLength(PrivProtocol priv) {
  if (priv == PrivProtocol::kDes) return 16;
  const auto cipher = CipherFor(priv);
  return cipher ? CipherKeyLength(*cipher) : 0;
}

SecretBytes LocalizePrivKey(AuthProtocol auth, PrivProtocol priv,
                            std::span<const uint8_t> master_key,
                            std::span<const uint8_t> engine_id) {
  const size_t wanted = PrivKeyLength(priv);
  SecretBytes key = LocalizeKey(auth, master_key, engine_id);
  if (key.empty() || wanted == 0) return {};
  const bool draft_3des =
      priv == PrivProtocol::kAes192Cisco || priv == PrivProtocol::kAes256Cisco;
  const bool extendable = draft_3des || priv == PrivProtocol::kAes192 ||
                          priv == PrivProtocol::kAes256;
  while (key.bytes().size() < wanted) {
    if (!extendable) return {};
    SecretBytes more;
    if (draft_3des) {
      // The key so far is taken as a passphrase (it is at least 16 bytes).
      const SecretBytes ku = PasswordToKey(auth, key.bytes());
      more = LocalizeKey(auth, ku.bytes(), engine_id);
    } else {
      more = Hash(auth, key.bytes());
    }
    if (more.empty()) return {};
    key = Concat(key.bytes(), more.bytes());
  }
  return Cut(key, wanted);
}

bool DeriveUserKeys(const UsmUser& user, std::span<const uint8_t> engine_id, UserKeys* keys,
                    std::string* why) {
  *keys = {};
  if (user.level == SecurityLevel::kNoAuthNoPriv) return true;
  if (!CryptoAvailable()) {
    *why = "libcrypto could not be loaded";
    return false;
  }
  if (HashLength(user.auth) == 0) {
    *why = "the level needs an auth protocol";
    return false;
  }
  const SecretBytes auth_ku =
      MasterKey(user.auth, user.auth_passphrase, user.auth_master_key, "auth", why);
  if (auth_ku.empty()) return false;
  keys->auth = LocalizeKey(user.auth, auth_ku.bytes(), engine_id);
  if (keys->auth.empty()) {
    *why = "the auth key could not be localised";
    return false;
  }
  if (user.level != SecurityLevel::kAuthPriv) return true;
  const auto cipher = CipherFor(user.priv);
  if (!cipher) {
    *why = "the level needs a privacy protocol";
    return false;
  }
  if (*cipher == Cipher::kDesCbc && !DesAvailable()) {
    *why = "DES is not available: libcrypto's legacy provider could not be loaded";
    return false;
  }
  const SecretBytes priv_ku =
      MasterKey(user.auth, user.priv_passphrase, user.priv_master_key, "privacy", why);
  if (priv_ku.empty()) return false;
  keys->priv = LocalizePrivKey(user.auth, user.priv, priv_ku.bytes(), engine_id);
  if (keys->priv.empty()) {
    *why = "the privacy key could not be made from the auth protocol's hash";
    return false;
  }
  return true;
}

}  // namespace helper::snmp::usm
