// SPDX-License-Identifier: MIT
// The encoding face of SNMPMessage: the setters and the bindings.
#include "XPCService/MIB/snmp_message.h"

#include <algorithm>
#include <array>
#include <limits>

namespace helper {

namespace {

using ber::kTagInteger;
using ber::kTagNull;
using ber::kTagOctetString;
using ber::kTagOid;
using ber::kTagSequence;

uint32_t Clamp32(uint64_t n) {
  return static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

void SNMPMessage::setSnmpVar(SnmpVar& var, uint8_t type, uint8_t length, const uint8_t* bytes) {
  var.type = type;
  var.length = length;
  var.hasValue = bytes != nullptr;
  if (bytes != nullptr) {
    var.value.assign(bytes, bytes + length);
  } else {
    var.value.clear();
  }
}

void SNMPMessage::setSnmpVar(SnmpVar& var, uint8_t type, uint8_t length) {
  var.type = type;
  var.length = length;
}

void SNMPMessage::setMessageSequenceLength(uint8_t length) {
  setSnmpVar(message_, kTagSequence, length);
}

void SNMPMessage::setVersion(uint8_t version) { setSnmpVar(version_, kTagInteger, 1, &version); }

void SNMPMessage::setCommunityString(const char* community) {
  if (community == nullptr) {
    setCommunityString(std::optional<std::string_view>());
  } else {
    setCommunityString(std::string_view(community));
  }
}

void SNMPMessage::setCommunityString(std::optional<std::string_view> community) {
  if (community) {
    setCommunityString(*community);
    return;
  }
  communityString_.clear();
  communityString_.type = kTagOctetString;
}

void SNMPMessage::setCommunityString(std::string_view community) {
  communityString_.type = kTagOctetString;
  communityString_.hasValue = true;
  // Not through the 8-bit setter: a longer community would be cut to its
  // length modulo 256 and sent wrong; the writer has the long form for it.
  communityString_.length = Clamp32(community.size());
  communityString_.value.assign(community.begin(), community.end());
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

void SNMPMessage::setVarbindOidsWithNilValues(std::span<const std::string_view> oids) {
  clearVarbind();
  varbindOids_.resize(oids.size());
  varbindValues_.resize(oids.size());
  for (size_t i = 0; i < oids.size(); ++i) {
    std::array<uint8_t, kOidBufferSize> buffer{};
    const uint64_t count = copyOid(oids[i], buffer);
    if (count == 0) {
      // The record stays empty, and this message must not go out.
      refusedOid_ = true;
    } else {
      setSnmpVar(varbindOids_[i], kTagOid, static_cast<uint8_t>(count), buffer.data());
    }
    setSnmpVar(varbindValues_[i], kTagNull, 0, nullptr);
  }
}

}  // namespace helper
