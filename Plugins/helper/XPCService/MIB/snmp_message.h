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
// Application types that the decoder reads as numbers or as an address but
// reports as unmarked (type 5).
inline constexpr uint8_t kTagIpAddress = 0x40;
inline constexpr uint8_t kTagCounter = 0x41;
inline constexpr uint8_t kTagGauge = 0x42;
inline constexpr uint8_t kTagTimeTicks = 0x43;
inline constexpr uint8_t kTagUnsigned47 = 0x47;
}  // namespace ber

// The unsigned 32-bit application types: Counter32, Gauge32, TimeTicks, 0x47.
constexpr bool IsUnsignedTag(uint8_t tag) {
  return tag == ber::kTagCounter || tag == ber::kTagGauge || tag == ber::kTagTimeTicks ||
         tag == ber::kTagUnsigned47;
}

// Where one variable binding's object identifier sits in a message.
struct OidTriple {
  size_t position = 0;     // offset of the identifier's tag byte (0x06)
  size_t lengthIndex = 0;  // offset of its length byte
  uint8_t length = 0;      // the value of that length byte
};

// The first variable binding of an answer, read by the message's structure.
// The spans point into the message.
struct FirstBinding {
  std::span<const uint8_t> oid;  // the identifier's content bytes
  uint8_t tag = 0;               // the value's tag
  std::span<const uint8_t> value;
};

// What decides whether a received message answers our request: its PDU's
// tag and its request id (an INTEGER of 1 to 8 bytes, sign-extended).
struct PduHeader {
  uint8_t tag = 0;
  int64_t requestId = 0;
};

class SNMPMessage {
 public:
  static constexpr size_t kOidBufferSize = 256;
  // An encoded identifier longer than this would need the long length form
  // inside a binding, which the binding headers never use.
  static constexpr size_t kMaxOidBytes = 127;

  SNMPMessage() = default;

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
  void setCommunityString(std::optional<std::string_view> community);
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

  const std::vector<uint8_t>& data() const { return data_; }
  void setData(std::span<const uint8_t> data) { data_.assign(data.begin(), data.end()); }

  // The records, for callers that fill or inspect them directly.
  SnmpVar& message() { return message_; }
  SnmpVar& version() { return version_; }
  SnmpVar& communityString() { return communityString_; }
  SnmpVar& pdu() { return pdu_; }
  SnmpVar& requestId() { return requestId_; }
  SnmpVar& error() { return error_; }
  SnmpVar& errorIndex() { return errorIndex_; }
  SnmpVar& varbindList() { return varbindList_; }
  SnmpVar& varbind() { return varbind_; }
  int32_t varbindCount() const { return static_cast<int32_t>(varbindOids_.size()); }
  std::span<const SnmpVar> varbindOids() const { return varbindOids_; }
  std::span<const SnmpVar> varbindValues() const { return varbindValues_; }

  // ---- Decoder (no state; every read bounds-checked) ----
  // The pattern-scan operations (snmp_pattern_scan.cpp). An empty message
  // counts as absent.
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
  // The first binding of a message read from the top down, lengths in any
  // definite form; nullopt when the message has no binding (an empty binding
  // list, or bytes that are no message). Version, community, PDU type,
  // request id and error fields are skipped unexamined.
  static std::optional<FirstBinding> readFirstBinding(std::span<const uint8_t> message);
  // The same from a PDU on its own (the scoped PDU of a v3 message): the
  // message reader above reads the PDU through this one.
  static std::optional<FirstBinding> readFirstBindingOfPdu(std::span<const uint8_t> pdu);
  // The PDU record of a community message (tag, length and content), as it
  // stands in the message; nullopt when the message has none.
  static std::optional<std::span<const uint8_t>> pduOfMessage(std::span<const uint8_t> message);
  // The PDU's tag and request id, read as readFirstBinding reads the way to
  // the binding; nullopt when the message has no PDU or no readable id.
  static std::optional<PduHeader> readPduHeader(std::span<const uint8_t> message);
  static std::optional<PduHeader> readPduHeaderOfPdu(std::span<const uint8_t> pdu);
  // The binding's value as the four-argument operation gives it, read from
  // the content the binding's own length gives (an IpAddress must have four
  // bytes); the type out-parameter as there.
  static std::optional<std::string> bindingValueString(const FirstBinding& binding, uint8_t* type,
                                                       int32_t rtnChar);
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
  SnmpVar message_;
  SnmpVar version_;
  SnmpVar communityString_;
  SnmpVar pdu_;
  SnmpVar requestId_;
  SnmpVar error_;
  SnmpVar errorIndex_;
  SnmpVar varbindList_;
  SnmpVar varbind_;
  std::vector<SnmpVar> varbindOids_;
  std::vector<SnmpVar> varbindValues_;
  std::vector<uint8_t> data_;
  // Set by the length pass when a length does not fit the two-byte long form.
  bool tooLong_ = false;
  // Set when a binding text could not be encoded: the message must not go out.
  bool refusedOid_ = false;
};

}  // namespace helper
