// SPDX-License-Identifier: MIT
// Turns a community, one object identifier and a request identifier into one
// encoded SNMP v1 GetRequest. It does no input or output of its own; the
// caller sends msg().data(). One object serves exactly one request.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "XPCService/MIB/snmp_message.h"

namespace helper {

class MIBConnection {
 public:
  static constexpr int32_t kReqTypeFresh = 0;
  static constexpr int32_t kReqTypeGet = 4;

  MIBConnection();

  // The version field of the community message: 0 for SNMPv1, 1 for v2c.
  static constexpr uint8_t kVersion1 = 0;
  static constexpr uint8_t kVersion2c = 1;

  // community/varbindOID may be null (absent). userData is ignored.
  // true: the fields were set and serialisation ran (msg().data() is empty
  // when the encoder refused the message). false: nothing was encoded.
  bool requestGenericWithSingleResponse(const char* community, const void* userData,
                                        const char* varbindOID, uint16_t requestID,
                                        uint8_t version = kVersion1);
  SNMPMessage& msg() { return msg_; }

  int32_t reqType() const { return reqType_; }
  std::optional<uint16_t> requestIdentifier() const { return requestIdentifier_; }
  // Never filled; kept for callers of the documented interface.
  const std::vector<uint8_t>& getRawDataCopy() const { return rawDataCopy_; }

 private:
  SNMPMessage msg_;
  int32_t reqType_ = kReqTypeFresh;
  std::optional<uint16_t> requestIdentifier_;
  std::vector<uint8_t> rawDataCopy_;
};

}  // namespace helper
