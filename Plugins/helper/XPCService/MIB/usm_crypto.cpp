// SPDX-License-Identifier: MIT
#include "XPCService/MIB/usm_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/provider.h>

#include <climits>

#include "base/loaded_symbol.h"

namespace helper::snmp::usm {

namespace {

// libcrypto is opened when the first SNMPv3 GET needs it, not linked: loading
// and relocating it would otherwise be part of every start of the service
// (and so of a first call) where most printers never ask for SNMPv3. These
// are all the functions of it that the USM uses, checked against its headers.
#define HELPER_LIBCRYPTO_FUNCTIONS(X) \
  X(OSSL_LIB_CTX_new) X(OSSL_PROVIDER_load) X(OSSL_PARAM_construct_utf8_string) \
  X(OSSL_PARAM_construct_end) X(EVP_MD_fetch) X(EVP_MD_CTX_new) X(EVP_MD_CTX_free) \
  X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_DigestFinal_ex) X(EVP_MAC_fetch) \
  X(EVP_MAC_CTX_new) X(EVP_MAC_CTX_dup) X(EVP_MAC_CTX_free) \
  X(EVP_MAC_CTX_set_params) X(EVP_MAC_init) X(EVP_MAC_update) X(EVP_MAC_final) \
  X(EVP_CIPHER_fetch) X(EVP_CIPHER_get_key_length) X(EVP_CIPHER_get_iv_length) \
  X(EVP_CIPHER_get_block_size) X(EVP_CIPHER_CTX_new) X(EVP_CIPHER_CTX_free) \
  X(EVP_CipherInit_ex2) X(EVP_CIPHER_CTX_set_padding) X(EVP_CipherUpdate) \
  X(EVP_CipherFinal_ex) X(CRYPTO_memcmp)

struct CryptoApi {
#define HELPER_DECLARE(name) decltype(&::name) name = nullptr;
  HELPER_LIBCRYPTO_FUNCTIONS(HELPER_DECLARE)
#undef HELPER_DECLARE
  bool loaded = false;  // every function above is set
};

// The library of the major version we were built against, by its soname.
constexpr const char* kCryptoLibrary = "libcrypto.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION);

CryptoApi LoadCrypto() {
  CryptoApi c;
  void* library = ::dlopen(kCryptoLibrary, RTLD_NOW | RTLD_LOCAL);
  c.loaded = true;
#define HELPER_LOAD(name) c.loaded = LoadSymbol(library, #name, &c.name) && c.loaded;
  HELPER_LIBCRYPTO_FUNCTIONS(HELPER_LOAD)
#undef HELPER_LOAD
  return c;
}

// A library context of our own with the default provider and the legacy one,
// which holds DES in OpenSSL 3: the process's default context is left as the
// system's configuration makes it, and DES works without any change to
// /etc/ssl/openssl.cnf. Loaded once, kept for the process's life.
class Library {
 public:
  static const Library& Get() {
    static const Library library;
    return library;
  }

  const EVP_MD* md(AuthProtocol auth) const {
    const auto i = static_cast<size_t>(auth);
    return i < kAuthCount ? md_[i] : nullptr;
  }
  // An HMAC of the protocol's hash without a key, to be copied: naming the
  // hash to a new MAC context fetches it again, at each message.
  const EVP_MAC_CTX* hmac(AuthProtocol auth) const {
    const auto i = static_cast<size_t>(auth);
    return i < kAuthCount ? hmac_[i] : nullptr;
  }
  const EVP_CIPHER* cipher(Cipher c) const { return cipher_[static_cast<size_t>(c)]; }

  const CryptoApi& crypto() const { return crypto_; }

 private:
  static constexpr size_t kAuthCount = 7;

  Library() : crypto_(LoadCrypto()) {
    if (!crypto_.loaded) return;
    const CryptoApi& c = crypto_;
    ctx_ = c.OSSL_LIB_CTX_new();
    if (ctx_ == nullptr) return;
    default_ = c.OSSL_PROVIDER_load(ctx_, "default");
    legacy_ = c.OSSL_PROVIDER_load(ctx_, "legacy");
    const char* md_names[kAuthCount] = {nullptr,  "MD5",     "SHA1",   "SHA2-224",
                                        "SHA2-256", "SHA2-384", "SHA2-512"};
    for (size_t i = 0; i < kAuthCount; ++i) {
      if (md_names[i] != nullptr) md_[i] = c.EVP_MD_fetch(ctx_, md_names[i], nullptr);
    }
    mac_ = c.EVP_MAC_fetch(ctx_, "HMAC", nullptr);
    for (size_t i = 0; i < kAuthCount; ++i) {
      if (md_[i] == nullptr || mac_ == nullptr) continue;
      EVP_MAC_CTX* hmac = c.EVP_MAC_CTX_new(mac_);
      const OSSL_PARAM params[] = {
          c.OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                           const_cast<char*>(md_names[i]), 0),
          c.OSSL_PARAM_construct_end()};
      if (hmac != nullptr && c.EVP_MAC_CTX_set_params(hmac, params) == 1) {
        hmac_[i] = hmac;
      } else {
        c.EVP_MAC_CTX_free(hmac);
      }
    }
    const char* cipher_names[4] = {"DES-CBC", "AES-128-CFB", "AES-192-CFB", "AES-256-CFB"};
    for (size_t i = 0; i < 4; ++i) cipher_[i] = c.EVP_CIPHER_fetch(ctx_, cipher_names[i], nullptr);
  }
  // libcrypto's objects are not freed: another thread may still hash while
  // the process ends.
  ~Library() = default;

  OSSL_LIB_CTX* ctx_ = nullptr;
  OSSL_PROVIDER* default_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
  EVP_MD* md_[kAuthCount] = {};
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* hmac_[kAuthCount] = {};
  EVP_CIPHER* cipher_[4] = {};
  CryptoApi crypto_;
};

const CryptoApi& Crypto() { return Library::Get().crypto(); }

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { Crypto().EVP_MAC_CTX_free(ctx); }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { Crypto().EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

Digest::Digest(AuthProtocol auth) {
  const EVP_MD* md = Library::Get().md(auth);
  if (md == nullptr) return;
  ctx_ = Crypto().EVP_MD_CTX_new();
  ok_ = ctx_ != nullptr && Crypto().EVP_DigestInit_ex(ctx_, md, nullptr) == 1;
}

Digest::~Digest() {
  if (ctx_ != nullptr) Crypto().EVP_MD_CTX_free(ctx_);
}

void Digest::Update(std::span<const uint8_t> bytes) {
  if (ok_) ok_ = Crypto().EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1;
}

SecretBytes Digest::Finish() {
  if (!ok_) return {};
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  ok_ = Crypto().EVP_DigestFinal_ex(ctx_, out.data(), &length) == 1;
  out.resize(ok_ ? length : 0);
  return SecretBytes(std::move(out));
}

SecretBytes Hash(AuthProtocol auth, std::span<const uint8_t> bytes) {
  Digest digest(auth);
  digest.Update(bytes);
  return digest.Finish();
}

std::vector<uint8_t> Hmac(AuthProtocol auth, std::span<const uint8_t> key,
                          std::span<const uint8_t> bytes) {
  const EVP_MAC_CTX* unkeyed = Library::Get().hmac(auth);
  if (unkeyed == nullptr) return {};
  // A copy per call: the one kept is shared by every thread and never keyed.
  const CryptoApi& c = Crypto();
  const std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(c.EVP_MAC_CTX_dup(unkeyed));
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  size_t length = 0;
  if (!ctx || c.EVP_MAC_init(ctx.get(), key.data(), key.size(), nullptr) != 1 ||
      c.EVP_MAC_update(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      c.EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1) {
    return {};
  }
  out.resize(length);
  return out;
}

std::optional<Cipher> CipherFor(PrivProtocol priv) {
  switch (priv) {
    case PrivProtocol::kDes: return Cipher::kDesCbc;
    case PrivProtocol::kAes128: return Cipher::kAes128Cfb;
    case PrivProtocol::kAes192:
    case PrivProtocol::kAes192Cisco: return Cipher::kAes192Cfb;
    case PrivProtocol::kAes256:
    case PrivProtocol::kAes256Cisco: return Cipher::kAes256Cfb;
    case PrivProtocol::kNone: break;
  }
  return std::nullopt;
}

size_t CipherKeyLength(Cipher cipher) {
  switch (cipher) {
    case Cipher::kDesCbc: return 8;
    case Cipher::kAes128Cfb: return 16;
    case Cipher::kAes192Cfb: return 24;
    case Cipher::kAes256Cfb: return 32;
  }
  return 0;
}

std::optional<std::vector<uint8_t>> Crypt(Cipher cipher, bool encrypt,
                                          std::span<const uint8_t> key,
                                          std::span<const uint8_t> iv,
                                          std::span<const uint8_t> bytes) {
  const EVP_CIPHER* evp = Library::Get().cipher(cipher);
  if (evp == nullptr) return std::nullopt;
  const CryptoApi& c = Crypto();
  if (bytes.size() > INT_MAX ||
      key.size() != static_cast<size_t>(c.EVP_CIPHER_get_key_length(evp)) ||
      iv.size() != static_cast<size_t>(c.EVP_CIPHER_get_iv_length(evp))) {
    return std::nullopt;
  }
  const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(c.EVP_CIPHER_CTX_new());
  if (!ctx ||
      c.EVP_CipherInit_ex2(ctx.get(), evp, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1 ||
      c.EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return std::nullopt;
  }
  std::vector<uint8_t> out(bytes.size() + static_cast<size_t>(c.EVP_CIPHER_get_block_size(evp)));
  int written = 0;
  int last = 0;
  if (c.EVP_CipherUpdate(ctx.get(), out.data(), &written, bytes.data(),
                         static_cast<int>(bytes.size())) != 1 ||
      c.EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(written) + static_cast<size_t>(last));
  return out;
}

bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size() || !CryptoAvailable()) return false;
  return Crypto().CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool CryptoAvailable() { return Library::Get().crypto().loaded; }

bool DesAvailable() { return Library::Get().cipher(Cipher::kDesCbc) != nullptr; }

}  // namespace helper::snmp::usm
