// SPDX-License-Identifier: MIT
// SNMP v1 messages in BER: an instance encodes one request from its records;
// the static operations decode the variable bindings of a received answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "XPCService/MIB/snmp_record.h"

namespace helper {

// BER type tags of the SNMP v1 messages we write and read.
namespace ber {
inline constexpr uint8_t kTagInteger = 0x02;
inline constexpr uint8_t kTagOctetString = 0x04;
inline constexpr uint8_t kTagNull = 0x05;
inline constexpr uint8_t kTagOid = 0x06;
inline constexpr uint8_t kTagSequence = 0x30;
}  // namespace ber

// Where one variable binding's object identifier sits in a message.
struct OidTriple {
  size_t position = 0;     // offset of the identifier's tag byte (0x06)
  size_t lengthIndex = 0;  // offset of its length byte
  uint8_t length = 0;      // the value of that length byte
};

class SNMPMessage {
 public:
  static constexpr size_t kOidBufferSize = 256;
  // An encoded identifier longer than this would need the long length form
  // inside a binding, which the binding headers never use.
  static constexpr size_t kMaxOidBytes = 127;
  static_assert(kMaxOidBytes <= RecordBytes::kInline, "a binding's identifier must fit in place");

  SNMPMessage() = default;
  // The community record may refer to longCommunity_, so a message stays
  // where it was made.
  SNMPMessage(const SNMPMessage&) = delete;
  SNMPMessage& operator=(const SNMPMessage&) = delete;

  // ---- Encoder ----
  // Stores type and length and replaces the value: a copy of `length` bytes
  // from `bytes`, or no value when `bytes` is null.
  static void setSnmpVar(SnmpVar& var, uint8_t type, uint8_t length, const uint8_t* bytes);
  // Stores type and length only; the value stays as it is.
  static void setSnmpVar(SnmpVar& var, uint8_t type, uint8_t length);

  void setMessageSequenceLength(uint8_t length);
  void setVersion(uint8_t version);
  // Null (absent) gives an empty record. The record keeps the whole UTF-8
  // text, also past 255 bytes (written in the long length form).
  void setCommunityString(const char* community);
  void setCommunityString(std::optional<std::string_view> community) {
    if (community) {
      setCommunityString(*community);
    } else {
      clearCommunity();
    }
  }
  void setCommunityString(std::string_view community);
  void setPduWithType(uint8_t type, uint8_t length);
  // Copies the first `length` bytes at `bytes` as they stand (none when null).
  void setRequestId(const uint8_t* bytes, uint8_t type, uint8_t length);
  void setError(uint8_t error);
  void setErrorIndex(uint8_t errorIndex);
  void setVarbindListSequenceLength(uint8_t length);
  void setVarbindSequenceLength(uint8_t length);
  // Replaces all bindings by one per text, each with a NULL value. A text
  // that cannot be encoded leaves its record empty (type 0, length 0), which
  // makes writeSnmpMessageToData() produce no message.
  void setVarbindOidsWithNilValues(std::span<const std::string_view> oids);
  void setVarbindOidsWithNilValues(std::initializer_list<std::string_view> oids) {
    setVarbindOidsWithNilValues(std::span<const std::string_view>(oids.begin(), oids.size()));
  }
  void clearVarbind();

  // Base-128 form of `value`, most significant group first. Returns the
  // number of bytes written, or 0 when `bytes` is too small.
  static uint64_t seventhBitHasMoreValue(uint64_t value, std::span<uint8_t> bytes);
  // Encodes a dotted-decimal text into `buffer` (zero-filled by the caller).
  // Returns the encoded length, or 0 when the text breaks the text rules;
  // a refused text leaves the buffer as it was.
  static uint64_t copyOid(std::string_view oid, std::span<uint8_t, kOidBufferSize> buffer);
  // The same encoding straight into a binding's storage; `out` holds
  // garbage after a refusal.
  static uint64_t encodeOid(std::string_view oid, std::span<uint8_t, kMaxOidBytes> out);
  // The encoded length the text should have; 0 for an absent text.
  static uint64_t getVarbindOIDLength(std::optional<std::string_view> oid);
  // Appends the record to data(): 0, or -1 when content is due and the
  // record cannot deliver it (the header is already appended then).
  int64_t copyVar(const SnmpVar& var);
  // n + 2 when n <= 127, else n + 4 (saturating at the type's range).
  static int32_t getTotalByteCount(int32_t n);
  void autoComputeLength();
  bool isSnmpValid() const;
  void writeSnmpMessageToData();

  const MessageBytes& data() const { return data_; }
  void setData(std::span<const uint8_t> data) { data_.assign(data); }

  // The records, for callers that fill or inspect them directly. A record
  // handed out this way may be changed in any way, so its shape is no
  // longer vouched for (see knownShapes_).
  SnmpVar& message() { return handOut(kMessageShape, message_); }
  SnmpVar& version() { return handOut(kVersionShape, version_); }
  SnmpVar& communityString() { return handOut(kCommunityShape, communityString_); }
  SnmpVar& pdu() { return handOut(kPduShape, pdu_); }
  SnmpVar& requestId() { return handOut(kRequestIdShape, requestId_); }
  SnmpVar& error() { return handOut(kErrorShape, error_); }
  SnmpVar& errorIndex() { return handOut(kErrorIndexShape, errorIndex_); }
  SnmpVar& varbindList() { return handOut(kVarbindListShape, varbindList_); }
  SnmpVar& varbind() { return handOut(kVarbindShape, varbind_); }
  int32_t varbindCount() const { return static_cast<int32_t>(varbindOids_.size()); }
  std::span<const SnmpVar> varbindOids() const { return varbindOids_.records(); }
  std::span<const SnmpVar> varbindValues() const { return varbindValues_.records(); }

  // ---- Decoder (no state; every read bounds-checked) ----
  // An empty message counts as absent.
  static std::vector<OidTriple> extractAllOIDPositionAndLengthFromMessage(
      std::span<const uint8_t> message);
  // The first binding at full width; nullopt when there is none.
  static std::optional<OidTriple> extractFirstOIDPositionAndLengthFromMessage(
      std::span<const uint8_t> message);
  // Writes nothing when there is no binding, an out-parameter is null, or the
  // first binding's length byte lies past offset 255 (it would not fit).
  static void extractOIDPositionAndLengthFromMessage(std::span<const uint8_t> message,
                                                     uint8_t* oidPositionIndex,
                                                     uint8_t* oidLengthIndex,
                                                     uint64_t* oidLengthValue);
  static std::optional<std::string> convertOIDDataToString(std::span<const uint8_t> oidData);
  static std::optional<std::string> extractValueStringFromMessage(std::span<const uint8_t> message,
                                                                  uint64_t valueTypeIndex,
                                                                  uint8_t* type, int32_t rtnChar);
  static std::optional<std::string> extractValueStringFromMessage(std::span<const uint8_t> message,
                                                                  uint64_t valueTypeIndex);
  static std::optional<std::vector<uint8_t>> extractValueDataFromMessage(
      std::span<const uint8_t> message, uint64_t valueTypeIndex);
  static bool extractDataFromMsg(std::span<const uint8_t> message, const char* community,
                                 std::vector<uint8_t>* contents);
  static bool extractStringFromMsg(std::span<const uint8_t> message, const char* community,
                                   std::string* contents);
  static bool extractStringFromMsg(std::span<const uint8_t> message, const char* community,
                                   std::string* nextOID, std::string* contents);
  static void extractAllStringsFromMsg(std::span<const uint8_t> message, const char* community,
                                       std::vector<std::string>* oids,
                                       std::vector<std::string>* contents);
  static void extractSysIDFromMsg(std::span<const uint8_t> message, std::string* sysID);

 private:
  // One bit per record (the bindings share one): set while the record has
  // the shape of its place in a request, as the setters give it. A header
  // record (the sequences and the PDU) has a tag that is written without
  // content; a content record has all `length` bytes of its content, and the
  // version, error status and error index have exactly one. While every bit
  // is set the writer need not work out any record's shape.
  enum : uint16_t {
    kMessageShape = 1 << 0,
    kVersionShape = 1 << 1,
    kCommunityShape = 1 << 2,
    kPduShape = 1 << 3,
    kRequestIdShape = 1 << 4,
    kErrorShape = 1 << 5,
    kErrorIndexShape = 1 << 6,
    kVarbindListShape = 1 << 7,
    kVarbindShape = 1 << 8,
    kBindingsShape = 1 << 9,
    kAllShapes = (1 << 10) - 1,
  };

  void markShape(uint16_t bit, bool known) {
    knownShapes_ = known ? knownShapes_ | bit : knownShapes_ & ~bit;
  }
  // The community record with no value: an absent text.
  void clearCommunity();
  SnmpVar& handOut(uint16_t bit, SnmpVar& var) {
    markShape(bit, false);
    return var;
  }

  SnmpVar message_;
  SnmpVar version_;
  SnmpVar communityString_;
  SnmpVar pdu_;
  SnmpVar requestId_;
  SnmpVar error_;
  SnmpVar errorIndex_;
  SnmpVar varbindList_;
  SnmpVar varbind_;
  RecordList varbindOids_;
  RecordList varbindValues_;
  MessageBytes data_;
  // A community too long to sit in its record, which refers to it here.
  std::vector<uint8_t> longCommunity_;
  // Set by the length pass when a length does not fit the two-byte long form.
  bool tooLong_ = false;
  // Set when a binding text could not be encoded: the message must not go out.
  bool refusedOid_ = false;
  // No binding is a known shape too.
  uint16_t knownShapes_ = kBindingsShape;
};

// The setters run once per field of every request; inline, they cost a few
// stores each.
inline void SNMPMessage::setSnmpVar(SnmpVar& var, uint8_t type, uint8_t length,
                                    const uint8_t* bytes) {
  var.type = type;
  var.length = length;
  var.hasValue = bytes != nullptr;
  if (bytes != nullptr) {
    var.value.assign({bytes, length});
  } else {
    var.value.clear();
  }
}

inline void SNMPMessage::setSnmpVar(SnmpVar& var, uint8_t type, uint8_t length) {
  var.type = type;
  var.length = length;
}

inline void SNMPMessage::setMessageSequenceLength(uint8_t length) {
  setSnmpVar(message_, ber::kTagSequence, length);
  markShape(kMessageShape, true);
}

inline void SNMPMessage::setVersion(uint8_t version) {
  setSnmpVar(version_, ber::kTagInteger, 1, &version);
  markShape(kVersionShape, true);
}

inline void SNMPMessage::setPduWithType(uint8_t type, uint8_t length) {
  setSnmpVar(pdu_, type, length);
  markShape(kPduShape, IsHeaderOnlyTag(type));
}

inline void SNMPMessage::setRequestId(const uint8_t* bytes, uint8_t type, uint8_t length) {
  setSnmpVar(requestId_, type, length, bytes);
  markShape(kRequestIdShape, length == 0 || (bytes != nullptr && !IsHeaderOnlyTag(type)));
}

inline void SNMPMessage::setError(uint8_t error) {
  setSnmpVar(error_, ber::kTagInteger, 1, &error);
  markShape(kErrorShape, true);
}

inline void SNMPMessage::setErrorIndex(uint8_t errorIndex) {
  setSnmpVar(errorIndex_, ber::kTagInteger, 1, &errorIndex);
  markShape(kErrorIndexShape, true);
}

inline void SNMPMessage::setVarbindListSequenceLength(uint8_t length) {
  setSnmpVar(varbindList_, ber::kTagSequence, length);
  markShape(kVarbindListShape, true);
}

inline void SNMPMessage::setVarbindSequenceLength(uint8_t length) {
  setSnmpVar(varbind_, ber::kTagSequence, length);
  markShape(kVarbindShape, true);
}

}  // namespace helper
