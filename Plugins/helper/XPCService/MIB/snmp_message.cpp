// SPDX-License-Identifier: MIT
// The encoding face of SNMPMessage: the setters that need more than a few
// stores, and the bindings.
#include "XPCService/MIB/snmp_message.h"

#include <algorithm>
#include <limits>

namespace helper {

namespace {

using ber::kTagNull;
using ber::kTagOctetString;
using ber::kTagOid;

uint32_t Clamp32(uint64_t n) {
  return static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

void SNMPMessage::setCommunityString(const char* community) {
  if (community == nullptr) {
    clearCommunity();
  } else {
    setCommunityString(std::string_view(community));
  }
}

void SNMPMessage::clearCommunity() {
  communityString_.clear();
  communityString_.type = kTagOctetString;
  longCommunity_.clear();
  markShape(kCommunityShape, true);
}

// Taken as a plain view, not as an optional: the optional would travel
// through memory and stall the load that follows its store.
void SNMPMessage::setCommunityString(std::string_view community) {
  communityString_.type = kTagOctetString;
  communityString_.hasValue = true;
  longCommunity_.clear();
  // Not through the 8-bit setter: a longer community would be cut to its
  // length modulo 256 and sent wrong; the writer has the long form for it.
  communityString_.length = Clamp32(community.size());
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(community.data()),
                                       community.size());
  if (bytes.size() <= RecordBytes::kInline) {
    communityString_.value.assign(bytes);
  } else {
    longCommunity_.assign(bytes.begin(), bytes.end());
    communityString_.value.refer(longCommunity_);
  }
  markShape(kCommunityShape, true);
}

void SNMPMessage::clearVarbind() {
  varbindOids_.clear();
  varbindValues_.clear();
  refusedOid_ = false;
  markShape(kBindingsShape, true);
}

void SNMPMessage::setVarbindOidsWithNilValues(std::span<const std::string_view> oids) {
  // What clearVarbind() does, with the new count in one step.
  refusedOid_ = false;
  varbindOids_.reset(oids.size());
  varbindValues_.reset(oids.size());
  for (size_t i = 0; i < oids.size(); ++i) {
    SnmpVar& oid = varbindOids_[i];
    // Encoded straight into the record: no work buffer, no copy.
    const uint64_t count = encodeOid(oids[i], oid.value.inlineSpace().first<kMaxOidBytes>());
    if (count == 0) {
      // Keep the record empty and remember that this message must not go out.
      oid = SnmpVar{};
      refusedOid_ = true;
    } else {
      oid.value.keepInline(count);
      oid.hasValue = true;
      setSnmpVar(oid, kTagOid, static_cast<uint8_t>(count));
    }
    setSnmpVar(varbindValues_[i], kTagNull, 0, nullptr);
  }
  // Each identifier record holds its content, each NULL is a header alone.
  markShape(kBindingsShape, !refusedOid_);
}

}  // namespace helper
