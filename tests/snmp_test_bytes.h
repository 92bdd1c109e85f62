// SPDX-License-Identifier: MIT
// The one builder of SNMP bytes for the tests: hexadecimal text to bytes and
// back, BER records in every length form, and whole v1 messages.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace helper::test {

using Bytes = std::vector<uint8_t>;

// "30 27 02 01" -> {0x30, 0x27, 0x02, 0x01}; spaces are ignored.
inline Bytes FromHex(std::string_view hex) {
  Bytes out;
  int high = -1;
  for (const char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// Readable form for failure messages.
inline std::string ToHex(std::span<const uint8_t> bytes) {
  std::string out;
  char buf[4];
  for (const uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", b);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes BytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A row title as a test name: letters and digits kept, the rest '_'.
inline std::string TitleName(std::string_view title) {
  std::string out;
  for (const char c : title) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out.push_back(keep ? c : '_');
  }
  return out;
}

// One BER record; the length in the short form below 128, else in the
// 81 xx or 82 xx xx form.
inline Bytes Tlv(uint8_t tag, const Bytes& content) {
  const size_t n = content.size();
  // The header is made whole first: GCC 12 at -O3 warns falsely about an
  // insert behind a vector of one byte.
  Bytes out = n < 0x80    ? Bytes{tag, static_cast<uint8_t>(n)}
              : n <= 0xFF ? Bytes{tag, 0x81, static_cast<uint8_t>(n)}
                          : Bytes{tag, 0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// One variable binding: encoded identifier bytes and a whole value record.
inline Bytes Binding(const Bytes& oid, const Bytes& value) {
  return Tlv(0x30, Cat({Tlv(0x06, oid), value}));
}

// The fields of a message around its bindings. The defaults make a
// GetResponse from community "public" with request id 1 and no error.
struct Envelope {
  uint8_t pdu = 0xA2;
  Bytes community = BytesOf("public");
  Bytes requestId = {0x01};  // the INTEGER's content
  uint8_t errorStatus = 0;
  uint8_t errorIndex = 0;
};

// A v1 message whose binding list holds `bindings`, encoded bindings one
// after another (none for an empty list).
inline Bytes Message(const Bytes& bindings, const Envelope& e = {}) {
  return Tlv(0x30, Cat({FromHex("02 01 00"), Tlv(0x04, e.community),
                        Tlv(e.pdu, Cat({Tlv(0x02, e.requestId), Tlv(0x02, {e.errorStatus}),
                                        Tlv(0x02, {e.errorIndex}), Tlv(0x30, bindings)}))}));
}

// A GetResponse whose one binding pairs `oid` with the value record `value`.
inline Bytes GetResponse(const Bytes& oid, const Bytes& value) {
  return Message(Binding(oid, value));
}

// 1.3.6.1.4.1.99999.1.<n>.0: the lab's fixed objects.
inline Bytes LabOid(uint8_t n) {
  return {0x2B, 0x06, 0x01, 0x04, 0x01, 0x86, 0x8D, 0x1F, 0x01, n, 0x00};
}
inline const Bytes kLabOid = LabOid(1);

}  // namespace helper::test
