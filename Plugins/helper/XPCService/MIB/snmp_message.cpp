// The encoding face of SNMPMessage: records, the length pass and the writer.
#include "XPCService/MIB/snmp_message.h"

#include <algorithm>
#include <array>
#include <limits>

#include "platform/byte_cursor.h"

namespace helper {

namespace {

using ber::kTagInteger;
using ber::kTagNull;
using ber::kTagOctetString;
using ber::kTagOid;
using ber::kTagSequence;
constexpr uint8_t kTagGetRequest = 0xA0;
constexpr uint8_t kTagGetNextRequest = 0xA1;

// The long length form is always 0x82 plus two bytes, so no content may be
// longer than this.
constexpr uint64_t kMaxLongFormLength = 0xFFFF;

// The length pass works at full width so that no sum can wrap; results are
// stored clamped and anything past the long form is refused before writing.
uint64_t TotalBytes(uint64_t n) { return n <= 127 ? n + 2 : n + 4; }

uint32_t Clamp32(uint64_t n) {
  return static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
}

bool HeaderOnly(uint8_t type) {
  return type == kTagSequence || type == kTagNull || type == kTagGetRequest ||
         type == kTagGetNextRequest;
}

}  // namespace

void SNMPMessage::setSnmpVar(SnmpVar& var, uint8_t type, uint8_t length, const uint8_t* bytes) {
  var.type = type;
  var.length = length;
  var.value.clear();
  var.hasValue = bytes != nullptr;
  if (bytes != nullptr) var.value.assign(bytes, bytes + length);
}

void SNMPMessage::setSnmpVar(SnmpVar& var, uint8_t type, uint8_t length) {
  var.type = type;
  var.length = length;
}

void SNMPMessage::setMessageSequenceLength(uint8_t length) {
  setSnmpVar(message_, kTagSequence, length);
}

void SNMPMessage::setVersion(uint8_t version) {
  setSnmpVar(version_, kTagInteger, 1, &version);
}

void SNMPMessage::setCommunityString(const char* community) {
  if (community == nullptr) {
    setCommunityString(std::nullopt);
  } else {
    setCommunityString(std::string_view(community));
  }
}

void SNMPMessage::setCommunityString(std::optional<std::string_view> community) {
  communityString_ = SnmpVar{};
  communityString_.type = kTagOctetString;
  if (!community) return;
  // Not through the 8-bit setter: a longer community would be cut to its
  // length modulo 256 and sent wrong; the writer has the long form for it.
  communityString_.length = Clamp32(community->size());
  communityString_.value.assign(community->begin(), community->end());
  communityString_.hasValue = true;
}

void SNMPMessage::setPduWithType(uint8_t type, uint8_t length) { setSnmpVar(pdu_, type, length); }

void SNMPMessage::setRequestId(const uint8_t* bytes, uint8_t type, uint8_t length) {
  setSnmpVar(requestId_, type, length, bytes);
}

void SNMPMessage::setError(uint8_t error) { setSnmpVar(error_, kTagInteger, 1, &error); }

void SNMPMessage::setErrorIndex(uint8_t errorIndex) {
  setSnmpVar(errorIndex_, kTagInteger, 1, &errorIndex);
}

void SNMPMessage::setVarbindListSequenceLength(uint8_t length) {
  setSnmpVar(varbindList_, kTagSequence, length);
}

void SNMPMessage::setVarbindSequenceLength(uint8_t length) {
  setSnmpVar(varbind_, kTagSequence, length);
}

void SNMPMessage::clearVarbind() {
  varbindOids_.clear();
  varbindValues_.clear();
  refusedOid_ = false;
}

void SNMPMessage::setVarbindOidsWithNilValues(const std::vector<std::string_view>& oids) {
  clearVarbind();
  varbindOids_.resize(oids.size());
  varbindValues_.resize(oids.size());
  for (size_t i = 0; i < oids.size(); ++i) {
    SnmpVar& oid = varbindOids_[i];
    oid.value.assign(kOidBufferSize, 0);
    oid.hasValue = true;
    const uint64_t count =
        copyOid(oids[i], std::span<uint8_t, kOidBufferSize>(oid.value.data(), kOidBufferSize));
    if (count == 0) {
      // Keep the record empty and remember that this message must not go out.
      oid = SnmpVar{};
      refusedOid_ = true;
    } else {
      setSnmpVar(oid, kTagOid, static_cast<uint8_t>(count));
    }
    setSnmpVar(varbindValues_[i], kTagNull, 0, nullptr);
  }
}

int32_t SNMPMessage::getTotalByteCount(int32_t n) {
  const int64_t total = n <= 127 ? int64_t{n} + 2 : int64_t{n} + 4;
  return static_cast<int32_t>(std::min<int64_t>(total, std::numeric_limits<int32_t>::max()));
}

void SNMPMessage::autoComputeLength() {
  uint64_t list = 0;
  for (size_t i = 0; i < varbindOids_.size(); ++i) {
    const uint64_t binding =
        TotalBytes(varbindOids_[i].length) + TotalBytes(varbindValues_[i].length);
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
  data_.push_back(var.type);
  if (var.length <= 127) {
    data_.push_back(static_cast<uint8_t>(var.length));
  } else {
    data_.push_back(0x82);
    data_.push_back(static_cast<uint8_t>(var.length >> 8));
    data_.push_back(static_cast<uint8_t>(var.length));
  }
  if (var.length == 0 || HeaderOnly(var.type)) return 0;
  // A record whose length was raised by the two-argument setter may hold
  // fewer bytes than it declares; that is content it cannot deliver.
  if (!var.hasValue || var.value.size() < var.length) return -1;
  data_.insert(data_.end(), var.value.begin(), var.value.begin() + var.length);
  return 0;
}

bool SNMPMessage::isSnmpValid() const {
  ByteCursor cursor{std::span<const uint8_t>(data_)};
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
  // The length pass has measured the whole message: one allocation.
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
  if (!isSnmpValid()) data_.clear();
}

}  // namespace helper
