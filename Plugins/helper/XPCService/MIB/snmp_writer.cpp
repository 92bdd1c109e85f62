// SPDX-License-Identifier: MIT
// Serialising an SNMPMessage: the length pass measures every enclosing
// length from the records, the size is checked once, then every record is
// written by the one record writer, copyVar.
#include <algorithm>
#include <limits>

#include "XPCService/MIB/snmp_message.h"
#include "base/byte_cursor.h"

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

}  // namespace

int32_t SNMPMessage::getTotalByteCount(int32_t n) {
  const int64_t total = n <= 127 ? int64_t{n} + 2 : int64_t{n} + 4;
  return static_cast<int32_t>(std::min<int64_t>(total, std::numeric_limits<int32_t>::max()));
}

void SNMPMessage::autoComputeLength() {
  const std::span<const SnmpVar> oids = varbindOids_;
  const std::span<const SnmpVar> values = varbindValues_;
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
  const uint32_t length = var.length;
  data_.push_back(var.type);
  if (length <= 127) {
    data_.push_back(static_cast<uint8_t>(length));
  } else {
    data_.insert(data_.end(),
                 {0x82, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
  }
  if (length == 0 || IsHeaderOnlyTag(var.type)) return 0;
  // A record whose length was raised by the two-argument setter may hold
  // fewer bytes than it declares: content it cannot deliver.
  if (!var.hasValue || var.value.size() < length) return -1;
  data_.insert(data_.end(), var.value.begin(), var.value.begin() + length);
  return 0;
}

bool SNMPMessage::isSnmpValid() const {
  const ByteCursor cursor{std::span<const uint8_t>(data_)};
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
  data_.reserve(TotalBytes(message_.length));
  for (const SnmpVar* var : {&message_, &version_, &communityString_, &pdu_, &requestId_, &error_,
                             &errorIndex_, &varbindList_}) {
    copyVar(*var);
  }
  for (size_t i = 0; i < varbindOids_.size(); ++i) {
    varbind_.length = varbindOids_[i].length + varbindValues_[i].length + 4;
    copyVar(varbind_);
    copyVar(varbindOids_[i]);
    copyVar(varbindValues_[i]);
  }
  // A record that could not deliver its content leaves the message short of
  // its measure; the check of the outer header refuses that as it would any
  // mismatch.
  if (!isSnmpValid()) data_.clear();
}

}  // namespace helper
