// SPDX-License-Identifier: MIT
#include "XPCService/MIB/snmp_v3_message.h"

#include <string.h>

#include <algorithm>
#include <array>

#include "XPCService/MIB/ber_record.h"
#include "XPCService/MIB/snmp_message.h"
#include "XPCService/MIB/usm_crypto.h"
#include "base/byte_cursor.h"

namespace helper::snmp::v3 {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kTagEncryptedPdu = ber::kTagOctetString;
constexpr size_t kSaltLength = 8;
constexpr size_t kDesBlock = 8;

// ---- Writing: measured content first, then its header. ----

void AppendLength(Bytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t digits[sizeof(size_t)];
  size_t count = 0;
  for (size_t v = n; v != 0; v >>= 8) digits[count++] = static_cast<uint8_t>(v);
  out.push_back(static_cast<uint8_t>(0x80 | count));
  while (count != 0) out.push_back(digits[--count]);
}

void AppendRecord(Bytes& out, uint8_t tag, std::span<const uint8_t> content) {
  out.push_back(tag);
  AppendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

// Non-negative values only: every integer of the header is one.
void AppendInteger(Bytes& out, uint64_t value) {
  uint8_t digits[9];
  size_t count = 0;
  do {
    digits[count++] = static_cast<uint8_t>(value);
    value >>= 8;
  } while (value != 0);
  if (digits[count - 1] & 0x80) digits[count++] = 0;  // keep the sign bit clear
  Bytes content;
  while (count != 0) content.push_back(digits[--count]);
  AppendRecord(out, ber::kTagInteger, content);
}

std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void PutBigEndian32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 24);
  at[1] = static_cast<uint8_t>(v >> 16);
  at[2] = static_cast<uint8_t>(v >> 8);
  at[3] = static_cast<uint8_t>(v);
}

// The IV of a message, from the privacy key and the salt as the message
// carries it in msgPrivacyParameters: DES XORs the salt into the pre-IV (the
// key's second half); AES puts boots and time in front of the salt.
std::optional<Bytes> Iv(PrivProtocol priv, std::span<const uint8_t> priv_key, uint32_t boots,
                        uint32_t time, std::span<const uint8_t> salt) {
  if (salt.size() != kSaltLength) return std::nullopt;
  if (priv == PrivProtocol::kDes) {
    if (priv_key.size() != 2 * kDesBlock) return std::nullopt;
    Bytes iv(kDesBlock);
    for (size_t i = 0; i < kDesBlock; ++i) iv[i] = priv_key[kDesBlock + i] ^ salt[i];
    return iv;
  }
  Bytes iv(16);
  PutBigEndian32(iv.data(), boots);
  PutBigEndian32(iv.data() + 4, time);
  std::copy(salt.begin(), salt.end(), iv.begin() + 8);
  return iv;
}

// The part of the privacy key that is the cipher's key.
std::optional<std::span<const uint8_t>> CipherKey(usm::Cipher cipher,
                                                  std::span<const uint8_t> priv_key) {
  const size_t length = usm::CipherKeyLength(cipher);
  if (priv_key.size() < length) return std::nullopt;
  return priv_key.first(length);
}

std::optional<Bytes> Encrypt(const Outgoing& m, PrivProtocol priv,
                             std::span<const uint8_t> priv_key, std::span<const uint8_t> plain,
                             Bytes* salt) {
  const auto cipher = usm::CipherFor(priv);
  if (!cipher) return std::nullopt;
  salt->assign(kSaltLength, 0);
  if (priv == PrivProtocol::kDes) {
    // The engine's boots, then a counter of ours.
    PutBigEndian32(salt->data(), m.boots);
    PutBigEndian32(salt->data() + 4, static_cast<uint32_t>(m.salt));
  } else {
    PutBigEndian32(salt->data(), static_cast<uint32_t>(m.salt >> 32));
    PutBigEndian32(salt->data() + 4, static_cast<uint32_t>(m.salt));
  }
  const auto key = CipherKey(*cipher, priv_key);
  const auto iv = Iv(priv, priv_key, m.boots, m.time, *salt);
  if (!key || !iv) return std::nullopt;
  Bytes padded(plain.begin(), plain.end());
  // DES-CBC takes whole blocks; the padding lies past the scoped PDU's end,
  // where the reader does not look.
  if (priv == PrivProtocol::kDes) {
    padded.resize((padded.size() + kDesBlock - 1) / kDesBlock * kDesBlock);
  }
  return usm::Crypt(*cipher, true, *key, *iv, padded);
}

// ---- Reading ----

// An INTEGER of the header: 0 to 2^31 - 1.
std::optional<int64_t> ReadSmallInteger(ByteCursor& cursor) {
  const auto record = ber::ReadRecord(cursor, false);
  if (!record || record->tag != ber::kTagInteger || record->content.empty() ||
      record->content.size() > 5 || (record->content.front() & 0x80) != 0) {
    return std::nullopt;
  }
  int64_t value = 0;
  for (const uint8_t b : record->content) value = (value << 8) | b;
  if (value > 0x7FFFFFFF) return std::nullopt;
  return value;
}

std::optional<std::span<const uint8_t>> ReadOctets(ByteCursor& cursor) {
  const auto record = ber::ReadRecord(cursor, false);
  if (!record || record->tag != ber::kTagOctetString) return std::nullopt;
  return record->content;
}

// Where `part` (a span into `whole`) starts in it.
size_t OffsetIn(std::span<const uint8_t> whole, std::span<const uint8_t> part) {
  return static_cast<size_t>(part.data() - whole.data());
}

}  // namespace

uint8_t FlagsFor(SecurityLevel level) {
  switch (level) {
    case SecurityLevel::kAuthPriv: return kFlagAuth | kFlagPriv;
    case SecurityLevel::kAuthNoPriv: return kFlagAuth;
    case SecurityLevel::kNoAuthNoPriv: break;
  }
  return 0;
}

std::vector<uint8_t> EmptyGetRequestPdu(int32_t request_id) {
  Bytes fields;
  AppendInteger(fields, static_cast<uint32_t>(request_id) & 0x7FFFFFFF);
  AppendInteger(fields, 0);
  AppendInteger(fields, 0);
  AppendRecord(fields, ber::kTagSequence, {});
  Bytes pdu;
  AppendRecord(pdu, kGetRequestPdu, fields);
  return pdu;
}

std::vector<uint8_t> Build(const Outgoing& m, AuthProtocol auth, PrivProtocol priv,
                           const usm::UserKeys& keys) {
  const bool authenticated = (m.flags & kFlagAuth) != 0;
  const bool encrypted = (m.flags & kFlagPriv) != 0;
  // Privacy without authentication is no level of the USM.
  if (encrypted && !authenticated) return {};
  const size_t mac_length = authenticated ? usm::MacLength(auth) : 0;
  if (authenticated && (mac_length == 0 || keys.auth.empty())) return {};

  Bytes scoped_content;
  AppendRecord(scoped_content, ber::kTagOctetString, m.context_engine_id);
  AppendRecord(scoped_content, ber::kTagOctetString, AsBytes(m.context_name));
  scoped_content.insert(scoped_content.end(), m.pdu.begin(), m.pdu.end());
  Bytes scoped;
  AppendRecord(scoped, ber::kTagSequence, scoped_content);
  explicit_bzero(scoped_content.data(), scoped_content.size());

  Bytes salt;
  Bytes msg_data;
  if (encrypted) {
    const auto sealed = Encrypt(m, priv, keys.priv.bytes(), scoped, &salt);
    explicit_bzero(scoped.data(), scoped.size());
    if (!sealed) return {};
    AppendRecord(msg_data, kTagEncryptedPdu, *sealed);
  } else {
    msg_data = std::move(scoped);
  }

  // The security parameters, with the MAC's place zeroed; where that place
  // lies in the finished message is counted as the message is put together.
  Bytes usm_content;
  AppendRecord(usm_content, ber::kTagOctetString, m.engine_id);
  AppendInteger(usm_content, m.boots);
  AppendInteger(usm_content, m.time);
  AppendRecord(usm_content, ber::kTagOctetString, AsBytes(m.user_name));
  const Bytes zeros(mac_length, 0);
  AppendRecord(usm_content, ber::kTagOctetString, zeros);
  const size_t mac_end_in_usm = usm_content.size();
  AppendRecord(usm_content, ber::kTagOctetString, salt);
  const size_t mac_from_usm_end = usm_content.size() - mac_end_in_usm + mac_length;
  Bytes usm_sequence;
  AppendRecord(usm_sequence, ber::kTagSequence, usm_content);
  Bytes security;
  AppendRecord(security, ber::kTagOctetString, usm_sequence);

  Bytes global;
  AppendInteger(global, static_cast<uint32_t>(m.msg_id) & 0x7FFFFFFF);
  AppendInteger(global, kMaxMessageSize);
  const uint8_t flags[1] = {m.flags};
  AppendRecord(global, ber::kTagOctetString, flags);
  AppendInteger(global, kSecurityModelUsm);

  Bytes body;
  AppendInteger(body, 3);
  AppendRecord(body, ber::kTagSequence, global);
  body.insert(body.end(), security.begin(), security.end());
  const size_t mac_at_in_body = body.size() - mac_from_usm_end;
  body.insert(body.end(), msg_data.begin(), msg_data.end());
  Bytes message;
  AppendRecord(message, ber::kTagSequence, body);
  if (authenticated) {
    const size_t mac_at = message.size() - body.size() + mac_at_in_body;
    const Bytes mac = usm::Hmac(auth, keys.auth.bytes(), message);
    if (mac.size() < mac_length) return {};
    std::copy(mac.begin(), mac.begin() + static_cast<ptrdiff_t>(mac_length),
              message.begin() + static_cast<ptrdiff_t>(mac_at));
  }
  return message;
}

std::optional<Header> ReadHeader(std::span<const uint8_t> datagram) {
  ByteCursor top(datagram);
  const auto outer = ber::ReadRecord(top, false);
  if (!outer || outer->tag != ber::kTagSequence) return std::nullopt;
  ByteCursor body(outer->content);
  const auto version = ReadSmallInteger(body);
  if (!version || *version != 3) return std::nullopt;

  Header h;
  const auto global_record = ber::ReadRecord(body, false);
  if (!global_record || global_record->tag != ber::kTagSequence) return std::nullopt;
  ByteCursor global(global_record->content);
  const auto msg_id = ReadSmallInteger(global);
  const auto max_size = ReadSmallInteger(global);
  const auto flags = ReadOctets(global);
  const auto model = ReadSmallInteger(global);
  if (!msg_id || !max_size || !flags || flags->size() != 1 || !model ||
      *model != kSecurityModelUsm) {
    return std::nullopt;
  }
  h.msg_id = *msg_id;
  h.max_size = *max_size;
  h.flags = flags->front();

  const auto security = ReadOctets(body);
  if (!security) return std::nullopt;
  ByteCursor security_cursor(*security);
  const auto usm_record = ber::ReadRecord(security_cursor, false);
  if (!usm_record || usm_record->tag != ber::kTagSequence) return std::nullopt;
  ByteCursor usm(usm_record->content);
  const auto engine_id = ReadOctets(usm);
  const auto boots = ReadSmallInteger(usm);
  const auto time = ReadSmallInteger(usm);
  const auto user_name = ReadOctets(usm);
  const auto auth_params = ReadOctets(usm);
  const auto priv_params = ReadOctets(usm);
  if (!engine_id || !boots || !time || !user_name || !auth_params || !priv_params) {
    return std::nullopt;
  }
  h.engine_id = *engine_id;
  h.boots = static_cast<uint32_t>(*boots);
  h.time = static_cast<uint32_t>(*time);
  h.user_name = *user_name;
  h.auth_params = *auth_params;
  h.priv_params = *priv_params;
  h.auth_params_offset = OffsetIn(datagram, *auth_params);

  const size_t data_start = body.position();
  const auto data = ber::ReadRecord(body, false);
  if (!data) return std::nullopt;
  h.encrypted = (h.flags & kFlagPriv) != 0;
  if (h.encrypted) {
    if (data->tag != kTagEncryptedPdu) return std::nullopt;
    h.data = data->content;
  } else {
    if (data->tag != ber::kTagSequence) return std::nullopt;
    h.data = outer->content.subspan(data_start, body.position() - data_start);
  }
  return h;
}

bool DigestVerifies(std::span<const uint8_t> datagram, const Header& header, AuthProtocol auth,
                    std::span<const uint8_t> auth_key) {
  const size_t mac_length = usm::MacLength(auth);
  if (mac_length == 0 || header.auth_params.size() != mac_length || auth_key.empty()) {
    return false;
  }
  Bytes zeroed(datagram.begin(), datagram.end());
  std::fill_n(zeroed.begin() + static_cast<ptrdiff_t>(header.auth_params_offset), mac_length, 0);
  const Bytes mac = usm::Hmac(auth, auth_key, zeroed);
  return mac.size() >= mac_length &&
         usm::SameBytes(std::span(mac).first(mac_length), header.auth_params);
}

std::optional<std::vector<uint8_t>> Decrypt(const Header& header, PrivProtocol priv,
                                            std::span<const uint8_t> priv_key) {
  const auto cipher = usm::CipherFor(priv);
  if (!cipher || !header.encrypted) return std::nullopt;
  if (priv == PrivProtocol::kDes && header.data.size() % kDesBlock != 0) return std::nullopt;
  const auto key = CipherKey(*cipher, priv_key);
  const auto iv = Iv(priv, priv_key, header.boots, header.time, header.priv_params);
  if (!key || !iv) return std::nullopt;
  return usm::Crypt(*cipher, false, *key, *iv, header.data);
}

std::optional<ScopedPdu> ReadScopedPdu(std::span<const uint8_t> bytes) {
  ByteCursor top(bytes);
  const auto scoped = ber::ReadRecord(top, false);
  if (!scoped || scoped->tag != ber::kTagSequence) return std::nullopt;
  ByteCursor fields(scoped->content);
  const auto context_engine_id = ReadOctets(fields);
  const auto context_name = ReadOctets(fields);
  if (!context_engine_id || !context_name) return std::nullopt;
  const size_t pdu_start = fields.position();
  if (!ber::ReadRecord(fields, false)) return std::nullopt;
  return ScopedPdu{*context_engine_id, *context_name,
                   scoped->content.subspan(pdu_start, fields.position() - pdu_start)};
}

Report ReportIn(std::span<const uint8_t> pdu) {
  // usmStats: 1.3.6.1.6.3.15.1.1.N.0
  static constexpr std::array<uint8_t, 8> kUsmStats = {0x2B, 0x06, 0x01, 0x06,
                                                       0x03, 0x0F, 0x01, 0x01};
  const auto binding = SNMPMessage::readFirstBindingOfPdu(pdu);
  if (!binding || binding->oid.size() != kUsmStats.size() + 2 ||
      !std::equal(kUsmStats.begin(), kUsmStats.end(), binding->oid.begin()) ||
      binding->oid[kUsmStats.size() + 1] != 0) {
    return Report::kOther;
  }
  const uint8_t n = binding->oid[kUsmStats.size()];
  return n >= 1 && n <= 6 ? static_cast<Report>(n) : Report::kOther;
}

const char* ReportName(Report report) {
  switch (report) {
    case Report::kUnsupportedSecLevels: return "usmStatsUnsupportedSecLevels";
    case Report::kNotInTimeWindows: return "usmStatsNotInTimeWindows";
    case Report::kUnknownUserNames: return "usmStatsUnknownUserNames";
    case Report::kUnknownEngineIds: return "usmStatsUnknownEngineIDs";
    case Report::kWrongDigests: return "usmStatsWrongDigests";
    case Report::kDecryptionErrors: return "usmStatsDecryptionErrors";
    case Report::kOther: break;
  }
  return "an unexpected report";
}

}  // namespace helper::snmp::v3
