#include "XPCService/MIB/mib_connection.h"

#include <string_view>

#include "base/text_rules.h"

namespace helper {

namespace {

constexpr uint8_t kGetRequestPdu = 0xA0;
constexpr uint8_t kTagInteger = 0x02;
// Provisional lengths for an identifier of 8 encoded bytes; the encoder's
// length pass replaces them with the real ones.
constexpr uint8_t kPduLength = 26;
constexpr uint8_t kVarbindListLength = 14;
constexpr uint8_t kVarbindLength = 12;
constexpr size_t kMessageOverhead = 33;

}  // namespace

MIBConnection::MIBConnection() = default;

bool MIBConnection::requestGenericWithSingleResponse(const char* community, const void* /*userData*/,
                                                     const char* varbindOID, uint16_t requestID,
                                                     uint8_t version) {
  if (reqType_ != kReqTypeFresh) return false;
  reqType_ = kReqTypeGet;  // used up from here on, whatever happens next
  if (!requestIdentifier_) requestIdentifier_ = requestID;
  if (community == nullptr || *community == '\0') return false;
  if (varbindOID == nullptr) return false;

  const std::string_view communityText(community);
  // The community's length feeds only a placeholder that the length pass
  // replaces.
  msg_.setMessageSequenceLength(
      static_cast<uint8_t>(text::Utf16Length(communityText) + kMessageOverhead));
  msg_.setVersion(version);
  msg_.setCommunityString(communityText);
  msg_.setPduWithType(kGetRequestPdu, kPduLength);
  // Low-order byte first, as the identifier lies in memory on this platform.
  // An answer is matched by the INTEGER's value as the agent read it, so the
  // order is harmless.
  const uint8_t id[2] = {static_cast<uint8_t>(requestID & 0xFF),
                         static_cast<uint8_t>(requestID >> 8)};
  msg_.setRequestId(id, kTagInteger, sizeof id);
  msg_.setError(0);
  msg_.setErrorIndex(0);
  msg_.setVarbindListSequenceLength(kVarbindListLength);
  msg_.setVarbindSequenceLength(kVarbindLength);
  msg_.setVarbindOidsWithNilValues({std::string_view(varbindOID)});
  msg_.writeSnmpMessageToData();
  return true;
}

}  // namespace helper
