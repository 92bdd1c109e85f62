// SPDX-License-Identifier: MIT
#include "snmp_answer_oracle.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string_view>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// snmp_comstr_parse is exported but declared only in the library's own header.
#include <net-snmp/library/snmp_impl.h>

namespace oracle {

namespace {

// ---- net-snmp's side ----

// The parsers need no MIB and no configuration, so the library is not
// initialised at all: nothing is read from disk.
bool InitNetSnmp() {
  // Its complaints about every malformed input would drown the fuzzer's
  // report; with no handler at all it writes them to standard error.
  snmp_enable_filelog("/dev/null", 0);
  return true;
}

struct PduFree {
  void operator()(netsnmp_pdu* pdu) const { snmp_free_pdu(pdu); }
};

// The value record of the first binding, found with net-snmp's own ASN.1
// readers along the path snmp_pdu_parse has just accepted.
std::optional<Binding> RawFirstValue(u_char* pdu_start, size_t length, const u_char* end) {
  u_char type = 0;
  u_char* p = asn_parse_header(pdu_start, &length, &type);
  for (int i = 0; p != nullptr && i < 3; ++i) {  // request id, error status, error index
    long ignored = 0;
    p = asn_parse_int(p, &length, &type, &ignored, sizeof ignored);
  }
  if (p == nullptr) return std::nullopt;
  p = asn_parse_sequence(p, &length, &type, ASN_SEQUENCE | ASN_CONSTRUCTOR, "varbinds");
  if (p == nullptr) return std::nullopt;
  oid name[MAX_OID_LEN];
  size_t name_length = MAX_OID_LEN;
  u_char value_type = 0;
  size_t content_length = 0;
  u_char* value = nullptr;
  if (snmp_parse_var_op(p, name, &name_length, &value_type, &content_length, &value, &length) ==
          nullptr ||
      value == nullptr) {
    return std::nullopt;
  }
  size_t available = static_cast<size_t>(end - value);
  const u_char* content = asn_parse_header(value, &available, &value_type);
  if (content == nullptr || content_length > static_cast<size_t>(end - content)) {
    return std::nullopt;
  }
  return Binding{*value, std::vector<uint8_t>(content, content + content_length)};
}

// ---- the README's table ----

std::string HexOf(std::span<const uint8_t> bytes) {
  std::string out;
  for (const uint8_t b : bytes) {
    out += "0123456789ABCDEF"[b >> 4];
    out += "0123456789ABCDEF"[b & 15];
  }
  return out;
}

// The length of the well-formed UTF-8 character at `i`, 0 when none starts
// there (Unicode's table 3-7, written out again here on purpose).
size_t CharAt(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const size_t left = s.size() - i;
  const uint8_t b = at(i);
  if (b < 0x80) return 1;
  const auto cont = [&](size_t k, uint8_t lo, uint8_t hi) {
    return k < left && at(i + k) >= lo && at(i + k) <= hi;
  };
  if (b >= 0xC2 && b <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    const uint8_t lo = b == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = b == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const uint8_t lo = b == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = CharAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// At most the 255 bytes the value buffer holds, cut where a character starts.
std::string Cut(std::string s) {
  if (s.size() <= 255) return s;
  size_t end = 255;
  while (end > 0 && (static_cast<uint8_t>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// A stored text as the reply shows it: up to its NUL, a byte that starts no
// character shown as U+FFFD.
std::string Shown(std::string_view stored) {
  stored = stored.substr(0, stored.find('\0'));
  std::string out;
  for (size_t i = 0; i < stored.size();) {
    const size_t n = CharAt(stored, i);
    out += n == 0 ? std::string_view("\xEF\xBF\xBD") : stored.substr(i, n);
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::string Failure(int code) { return "FALSE:rtn_ExitValue=" + std::to_string(code); }
std::string Text(std::string_view stored) { return "TRUE:uResult.string=" + Shown(stored); }
std::string Integer(int32_t n) { return "TRUE:uResult.integer=" + std::to_string(n); }

std::string OctetString(std::span<const uint8_t> content, int32_t flag) {
  const std::string bytes(content.begin(), content.end());
  if (flag == 0) {
    // Text, less NULs that only close it (when it holds no control
    // character); anything else with a NUL is hex.
    const size_t last = bytes.find_last_not_of('\0');
    const std::string body = last == std::string::npos ? "" : bytes.substr(0, last + 1);
    if (bytes.empty()) return Text("");
    const bool controls = std::any_of(body.begin(), body.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return (b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F;
    });
    if (!body.empty() && body.find('\0') == std::string::npos && IsUtf8(body) &&
        !(body.size() < bytes.size() && controls)) {
      return Text(Cut(body));
    }
    // Whole bytes only: 127 of them, 254 digits.
    return Text(HexOf(content.first(std::min<size_t>(content.size(), 127))));
  }
  // The pair form of the first twelve bytes of the text (flag 2, when the
  // content is UTF-8) or of the hex form; empty when shorter.
  const std::string form = flag != 1 && IsUtf8(bytes) ? bytes : HexOf(content);
  if (form.size() < 12) return Text("");
  std::string pairs;
  for (size_t i = 0; i < 12; i += 2) pairs += (i ? ":" : "") + form.substr(i, 2);
  return Text(pairs);
}

}  // namespace

std::optional<Binding> NetSnmpFirstBinding(std::span<const uint8_t> datagram) {
  static const bool ready = InitNetSnmp();
  (void)ready;
  if (datagram.empty()) return std::nullopt;
  // net-snmp reads through non-const pointers; it gets a copy.
  std::vector<u_char> copy(datagram.begin(), datagram.end());
  u_char community[256];
  size_t community_length = sizeof community;
  long version = 0;
  size_t left = copy.size();
  u_char* pdu_start =
      snmp_comstr_parse(copy.data(), &left, community, &community_length, &version);
  if (pdu_start == nullptr) return std::nullopt;
  const std::unique_ptr<netsnmp_pdu, PduFree> pdu(snmp_pdu_create(0));
  if (!pdu) return std::nullopt;
  pdu->version = version;
  size_t pdu_left = left;
  if (snmp_pdu_parse(pdu.get(), pdu_start, &pdu_left) != 0 ||
      pdu->command != SNMP_MSG_RESPONSE || pdu->variables == nullptr) {
    return std::nullopt;
  }
  std::optional<Binding> binding = RawFirstValue(pdu_start, left, copy.data() + copy.size());
  // What snmp_pdu_parse accepted, its own readers must find again (an
  // Opaque that wraps a float or a 64-bit number gets a type of its own).
  if (!binding || (binding->tag != pdu->variables->type && binding->tag != ASN_OPAQUE)) {
    __builtin_trap();
  }
  return binding;
}

std::string Expected(const Binding& binding, int32_t expected_type, int32_t rtn_char_flag) {
  const std::span<const uint8_t> content = binding.content;
  const bool as_text = expected_type == 4;
  switch (binding.tag) {
    case 0x02: {  // INTEGER: two's complement, low 32 bits
      uint32_t n = !content.empty() && (content[0] & 0x80) ? ~0u : 0u;
      for (const uint8_t b : content) n = (n << 8) | b;
      return Integer(static_cast<int32_t>(n));
    }
    case 0x04:
      return OctetString(content, rtn_char_flag);
    case 0x05:
      return as_text ? Text("") : Failure(-30896);
    case 0x06: {  // the first byte alone stands for the first two arcs
      if (content.empty() || (content.size() > 1 && (content.back() & 0x80))) {
        return Failure(-9780);  // net-snmp reads an empty one as 0; we call it damaged
      }
      std::string text = content[0] == 0x2B ? "1.3" : "0.0";
      uint32_t arc = 0;
      for (size_t i = 1; i < content.size(); ++i) {
        arc = (arc << 7) | (content[i] & 0x7F);
        if (!(content[i] & 0x80)) {
          text += "." + std::to_string(arc);
          arc = 0;
        }
      }
      return Text(Cut(text));
    }
    case 0x40:  // IpAddress
      if (!as_text) return Failure(-30896);
      if (content.size() != 4) return Failure(-50);
      return Text(std::to_string(content[0]) + "." + std::to_string(content[1]) + "." +
                  std::to_string(content[2]) + "." + std::to_string(content[3]));
    case 0x41:
    case 0x42:
    case 0x43:
    case 0x47: {  // unsigned, low 32 bits
      uint32_t n = 0;
      for (const uint8_t b : content) n = (n << 8) | b;
      if (as_text) return Text(std::to_string(n));
      if (n > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return Failure(-50);
      return Integer(static_cast<int32_t>(n));
    }
    default:  // Opaque, Counter64, BIT STRING, the exceptions, ...
      return as_text ? Failure(-50) : Failure(-30896);
  }
}

}  // namespace oracle
