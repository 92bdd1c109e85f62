// SPDX-License-Identifier: MIT
// Serialising an SNMPMessage: the length pass measures every enclosing
// length from the records, then the records are written once into a buffer
// of exactly that size.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "XPCService/MIB/snmp_message.h"
#include "platform/byte_cursor.h"

namespace helper {

namespace {

// The long length form is always 0x82 plus two bytes, so no content may be
// longer than this.
constexpr uint64_t kMaxLongFormLength = 0xFFFF;

// The length pass works at full width so that no sum can wrap; results are
// stored clamped and anything past the long form is refused before writing.
uint64_t TotalBytes(uint64_t n) { return n + 2 + (n > 127 ? 2 : 0); }

uint32_t Clamp32(uint64_t n) {
  return static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
}

constexpr std::array<bool, 256> kHeaderOnly = [] {
  std::array<bool, 256> table{};
  for (size_t tag = 0; tag < table.size(); ++tag) {
    table[tag] = IsHeaderOnlyTag(static_cast<uint8_t>(tag));
  }
  return table;
}();

size_t HeaderSize(uint32_t length) { return length <= 127 ? 2 : 4; }

// How one record is written: its header (type and length), then `content`
// bytes, or none with `undelivered` set when content is due and the record
// has no such bytes.
struct RecordShape {
  size_t header = 0;
  size_t content = 0;
  bool undelivered = false;
  size_t size() const { return header + content; }
};

RecordShape ShapeOf(const SnmpVar& var) {
  const uint32_t length = var.length;
  const bool due = length != 0 && !kHeaderOnly[var.type];
  // A record whose length was raised by the two-argument setter may hold
  // fewer bytes than it declares; that is content it cannot deliver.
  const bool delivered = due && var.hasValue && var.value.size() >= length;
  return {HeaderSize(length), delivered ? length : size_t{0}, due && !delivered};
}

// Writes the record at `out`, which has room for shape.size() bytes.
uint8_t* PutRecord(const SnmpVar& var, const RecordShape& shape, uint8_t* out) {
  // Everything is read before the first byte is stored: a byte store may
  // alias any object and would make the compiler read the record again.
  const uint8_t type = var.type;
  const uint32_t length = var.length;
  const uint8_t* const content = var.value.data();
  out[0] = type;
  if (shape.header == 2) {
    out[1] = static_cast<uint8_t>(length);
  } else {
    out[1] = 0x82;
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
  }
  CopyBytes(out + shape.header, content, shape.content);
  return out + shape.size();
}

// Writes records one after another into a buffer sized by the length pass,
// each checked against the room left. One that does not fit is dropped and
// the message is refused.
class RecordWriter {
 public:
  explicit RecordWriter(std::span<uint8_t> out) : next_(out.data()), end_(out.data() + out.size()) {}

  // A record of any shape, as copyVar writes it.
  void put(const SnmpVar& var) { write(var, ShapeOf(var)); }
  // A record known to be written as its header alone.
  void putHeader(const SnmpVar& var) { write(var, {HeaderSize(var.length), 0, false}); }
  // A record known to hold all of its content.
  void putContent(const SnmpVar& var) {
    write(var, {HeaderSize(var.length), std::min<size_t>(var.length, var.value.size()), false});
  }

  size_t written(const uint8_t* start) const { return static_cast<size_t>(next_ - start); }
  bool overflow() const { return overflow_; }

 private:
  void write(const SnmpVar& var, const RecordShape& shape) {
    if (shape.size() > static_cast<size_t>(end_ - next_)) {
      overflow_ = true;
      return;
    }
    next_ = PutRecord(var, shape, next_);
  }

  uint8_t* next_;
  uint8_t* const end_;
  bool overflow_ = false;
};

// The usual request: every record in the shape of its place and the whole
// message under 128 bytes, so every header is a type byte and one length
// byte and every content record holds all of its `length` bytes. The length
// pass summed exactly these sizes, so the records fill the measured buffer
// to its end and no check per record is needed.
class ShortFormWriter {
 public:
  explicit ShortFormWriter(uint8_t* out) : next_(out) {}

  void putHeader(const SnmpVar& var) {
    next_[0] = var.type;
    next_[1] = static_cast<uint8_t>(var.length);
    next_ += 2;
  }
  void putContent(const SnmpVar& var) {
    const uint8_t type = var.type;
    const uint32_t length = var.length;
    const uint8_t* const content = var.value.data();
    next_[0] = type;
    next_[1] = static_cast<uint8_t>(length);
    CopyBytes(next_ + 2, content, length);
    next_ += 2 + length;
  }
  // A content record of exactly one byte (the version, the error status and
  // the error index, as their setters make them).
  void putByte(const SnmpVar& var) {
    const uint8_t type = var.type;
    const uint8_t value = *var.value.data();
    next_[0] = type;
    next_[1] = 1;
    next_[2] = value;
    next_ += 3;
  }
  const uint8_t* end() const { return next_; }

 private:
  uint8_t* next_;
};

}  // namespace

int32_t SNMPMessage::getTotalByteCount(int32_t n) {
  const int64_t total = n <= 127 ? int64_t{n} + 2 : int64_t{n} + 4;
  return static_cast<int32_t>(std::min<int64_t>(total, std::numeric_limits<int32_t>::max()));
}

void SNMPMessage::autoComputeLength() {
  const std::span<const SnmpVar> oids = varbindOids_.records();
  const std::span<const SnmpVar> values = varbindValues_.records();
  uint64_t list = 0;
  for (size_t i = 0; i < oids.size(); ++i) {
    const uint64_t binding = TotalBytes(oids[i].length) + TotalBytes(values[i].length);
    varbind_.length = Clamp32(binding);
    list += TotalBytes(binding);
  }
  varbindList_.length = Clamp32(list);
  const uint64_t pdu = TotalBytes(list) + TotalBytes(errorIndex_.length) +
                       TotalBytes(error_.length) + TotalBytes(requestId_.length);
  pdu_.length = Clamp32(pdu);
  const uint64_t message =
      TotalBytes(pdu) + TotalBytes(communityString_.length) + TotalBytes(version_.length);
  message_.length = Clamp32(message);
  // Every inner length is smaller than the outer one.
  tooLong_ = message > kMaxLongFormLength;
}

int64_t SNMPMessage::copyVar(const SnmpVar& var) {
  const RecordShape shape = ShapeOf(var);
  const size_t at = data_.size();
  PutRecord(var, shape, data_.resizeForOverwrite(at + shape.size()) + at);
  return shape.undelivered ? -1 : 0;
}

bool SNMPMessage::isSnmpValid() const {
  ByteCursor cursor{data_.bytes()};
  const auto first = cursor.byteAt(1);
  if (!first) return false;
  uint64_t expected = 0;
  if ((*first & 0x80) == 0) {
    expected = uint64_t{*first} + 2;
  } else {
    const auto high = cursor.byteAt(2);
    const auto low = cursor.byteAt(3);
    if (!high || !low) return false;
    expected = uint64_t{*high} * 256 + *low + 4;
  }
  return expected == data_.size();
}

void SNMPMessage::writeSnmpMessageToData() {
  data_.clear();
  autoComputeLength();
  if (refusedOid_ || tooLong_) return;
  // The length pass has measured the message: one allocation of that size,
  // every record written once into it.
  const size_t total = TotalBytes(message_.length);
  uint8_t* const out = data_.resizeForOverwrite(total);
  // In message order, each as a header record or a content record by its
  // place; a binding's header gets its length just before it. Inlined, so
  // that the writer's position stays in a register and is not stored back
  // after every byte.
  const auto writeAll = [&](auto header, auto content, auto single) __attribute__((always_inline)) {
    header(message_);
    single(version_);
    content(communityString_);
    header(pdu_);
    content(requestId_);
    single(error_);
    single(errorIndex_);
    header(varbindList_);
    for (size_t i = 0; i < varbindOids_.size(); ++i) {
      varbind_.length = varbindOids_[i].length + varbindValues_[i].length + 4;
      header(varbind_);
      content(varbindOids_[i]);
      header(varbindValues_[i]);
    }
  };
  if (knownShapes_ == kAllShapes && message_.length <= 127) {
    ShortFormWriter writer(out);
    writeAll([&](const SnmpVar& var) __attribute__((always_inline)) { writer.putHeader(var); },
             [&](const SnmpVar& var) __attribute__((always_inline)) { writer.putContent(var); },
             [&](const SnmpVar& var) __attribute__((always_inline)) { writer.putByte(var); });
    if (writer.end() != out + total) data_.clear();
    return;
  }
  RecordWriter writer{std::span<uint8_t>(out, total)};
  if (knownShapes_ == kAllShapes) {
    const auto content = [&](const SnmpVar& var) { writer.putContent(var); };
    writeAll([&](const SnmpVar& var) { writer.putHeader(var); }, content, content);
  } else {
    const auto any = [&](const SnmpVar& var) { writer.put(var); };
    writeAll(any, any, any);
  }
  // A record that could not deliver its content leaves the message short of
  // its measure; the check of the outer header refuses that as it would any
  // mismatch.
  data_.resizeForOverwrite(writer.written(data_.data()));
  if (writer.overflow() || !isSnmpValid()) data_.clear();
}

}  // namespace helper
