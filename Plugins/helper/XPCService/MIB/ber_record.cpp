// SPDX-License-Identifier: MIT
#include "XPCService/MIB/ber_record.h"

#include <algorithm>

namespace helper::ber {

std::optional<Record> ReadRecord(ByteCursor& cursor, bool constructed) {
  const size_t start = cursor.position();
  const auto tag = cursor.readByte();
  const auto first = cursor.readByte();
  const auto fail = [&cursor, start]() -> std::optional<Record> {
    cursor.seek(start);
    return std::nullopt;
  };
  if (!tag || !first) return fail();
  uint64_t length = *first;
  if (*first & 0x80) {
    const size_t count = *first & 0x7F;
    // 0x80 is the indefinite form, which SNMP does not use.
    if (count == 0 || count > sizeof(uint64_t)) return fail();
    length = 0;
    for (size_t i = 0; i < count; ++i) {
      const auto b = cursor.readByte();
      if (!b) return fail();
      length = (length << 8) | *b;
    }
  }
  if (constructed) length = std::min<uint64_t>(length, cursor.remaining());
  const auto content = cursor.readBytes(length);
  if (!content) return fail();
  return Record{*tag, *content};
}

std::optional<ByteCursor> Enter(ByteCursor& cursor, uint8_t tag) {
  const auto record = ReadRecord(cursor, true);
  if (!record || (tag != 0 && record->tag != tag)) return std::nullopt;
  return ByteCursor(record->content);
}

bool Skip(ByteCursor& cursor, int count) {
  for (int i = 0; i < count; ++i) {
    if (!ReadRecord(cursor, false)) return false;
  }
  return true;
}

}  // namespace helper::ber
