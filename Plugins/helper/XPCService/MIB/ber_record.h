// SPDX-License-Identifier: MIT
// One BER record read through ByteCursor: the reading that both the
// community message's decoder and the v3 message reader use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/byte_cursor.h"

namespace helper::ber {

// A one-byte tag and a length in the short form or the long form of up to
// eight bytes (leading zero bytes are allowed, as BER allows them and other
// readers take them). With `constructed` the length is believed as far as
// the bytes go, so a sequence that claims more than was received still gives
// the children that are there; otherwise the record must lie whole within
// the cursor's bytes.
struct Record {
  uint8_t tag = 0;
  std::span<const uint8_t> content;
};
std::optional<Record> ReadRecord(ByteCursor& cursor, bool constructed);

// The content of the next record when it has tag `tag` (any tag when 0),
// read as constructed.
std::optional<ByteCursor> Enter(ByteCursor& cursor, uint8_t tag);

// Passes over `count` records, each of which must lie whole.
bool Skip(ByteCursor& cursor, int count);

// What is left of a cursor's bytes.
inline std::span<const uint8_t> Rest(const ByteCursor& cursor) {
  return *cursor.bytesAt(cursor.position(), cursor.remaining());
}

}  // namespace helper::ber
