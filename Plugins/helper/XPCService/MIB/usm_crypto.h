// SPDX-License-Identifier: MIT
// The USM's digests, MACs and ciphers, all from libcrypto: a thin wrapper
// that opens the library when first used, picks the algorithm for a protocol
// and owns libcrypto's objects. No hash, MAC or cipher is written here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "XPCService/MIB/snmp_security.h"

struct evp_md_ctx_st;

namespace helper::snmp::usm {

// A running digest with the authentication protocol's hash.
class Digest {
 public:
  explicit Digest(AuthProtocol auth);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  // False when the hash is not available; then Finish() is empty.
  bool ok() const { return ok_; }
  void Update(std::span<const uint8_t> bytes);
  SecretBytes Finish();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
  bool ok_ = false;
};

SecretBytes Hash(AuthProtocol auth, std::span<const uint8_t> bytes);

// The whole HMAC (as long as the hash); empty when it cannot be computed.
std::vector<uint8_t> Hmac(AuthProtocol auth, std::span<const uint8_t> key,
                          std::span<const uint8_t> bytes);

enum class Cipher : uint8_t { kDesCbc, kAes128Cfb, kAes192Cfb, kAes256Cfb };

// The cipher of a privacy protocol (the AES kinds differ only in key length
// and how a short key is extended).
std::optional<Cipher> CipherFor(PrivProtocol priv);
size_t CipherKeyLength(Cipher cipher);

// Encrypts or decrypts `bytes` without padding (DES-CBC needs whole 8-byte
// blocks); nullopt when the cipher is not available or refuses the input.
std::optional<std::vector<uint8_t>> Crypt(Cipher cipher, bool encrypt,
                                          std::span<const uint8_t> key,
                                          std::span<const uint8_t> iv,
                                          std::span<const uint8_t> bytes);

// Whether two MACs are equal, in a time that does not depend on where they
// differ; false for different lengths.
bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Whether libcrypto could be opened (it is, on first use, not at start).
bool CryptoAvailable();

// Whether DES-CBC could be loaded (OpenSSL 3 keeps it in the "legacy"
// provider, which a system may lack).
bool DesAvailable();

}  // namespace helper::snmp::usm
