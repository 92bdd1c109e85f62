// SPDX-License-Identifier: MIT
// The tag-length-value records an SNMPMessage is built from.
#pragma once

#include <cstdint>
#include <vector>

namespace helper {

// Tags whose records are written as a header alone, whatever their length:
// the sequences, NULL, and the two request PDUs.
constexpr bool IsHeaderOnlyTag(uint8_t tag) {
  return tag == 0x30 || tag == 0x05 || tag == 0xA0 || tag == 0xA1;
}

// One tag-length-value record. `length` is wider than a byte because the
// length pass stores sums; `value` holds the content when `hasValue`, which
// may be fewer bytes than `length` once the two-argument setter raised it.
struct SnmpVar {
  uint8_t type = 0;
  bool hasValue = false;
  uint32_t length = 0;
  std::vector<uint8_t> value;

  // Back to type 0, length 0, no value.
  void clear() {
    type = 0;
    length = 0;
    value.clear();
    hasValue = false;
  }
};

}  // namespace helper
