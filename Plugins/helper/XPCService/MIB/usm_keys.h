// SPDX-License-Identifier: MIT
// USM keys: a passphrase turned into a master key (Ku), a master key
// localised to one engine (Kul), and a privacy key extended where the auth
// hash is shorter than the cipher needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "XPCService/MIB/snmp_security.h"

namespace helper::snmp::usm {

// Passphrases shorter than this are refused, as other SNMP tools refuse
// them: the key stretching cannot make up for them.
inline constexpr size_t kMinPassphraseLength = 8;

// The MAC carried in msgAuthenticationParameters: HMAC truncated to 12
// bytes for MD5 and SHA-1, to 16/24/32/48 for SHA-224/256/384/512.
size_t MacLength(AuthProtocol auth);

// Ku: the hash of 1 MiB of the passphrase repeated. Empty when the
// passphrase is too short or the hash not available.
SecretBytes PasswordToKey(AuthProtocol auth, std::span<const uint8_t> passphrase);

// Kul = H(Ku | engineID | Ku).
SecretBytes LocalizeKey(AuthProtocol auth, std::span<const uint8_t> master_key,
                        std::span<const uint8_t> engine_id);

// Bytes of privacy key a protocol uses: DES 16 (the key, then the pre-IV),
// AES 16, 24 or 32.
size_t PrivKeyLength(PrivProtocol priv);

// The localised privacy key, cut or extended to PrivKeyLength: AES-192/256
// append the hash of the key so far until it is long enough; the "-C" kinds
// append the localisation of the master key made from the key so far, as
// the 3DES draft extends its key. Empty when the key cannot be made long
// enough (DES needs 16 bytes of hash, which every auth hash has).
SecretBytes LocalizePrivKey(AuthProtocol auth, PrivProtocol priv,
                            std::span<const uint8_t> master_key,
                            std::span<const uint8_t> engine_id);

// The user's localised keys for one engine.
struct UserKeys {
  SecretBytes auth;
  SecretBytes priv;
};

// Derives both keys for `engine_id` from the user's passphrases or master
// keys. False with `*why` (never a secret) when the user's settings cannot
// give keys: a passphrase under 8 characters, a master key of the wrong
// length, a protocol missing for the level, a cipher libcrypto lacks.
bool DeriveUserKeys(const UsmUser& user, std::span<const uint8_t> engine_id, UserKeys* keys,
                    std::string* why);

}  // namespace helper::snmp::usm
