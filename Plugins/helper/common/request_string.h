// SPDX-License-Identifier: MIT
// Tagged request strings: how the client builds them from its words and how
// the service cuts them into fields. There is no escaping: a word holding a
// tag's text moves the cut, by design of the format.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace helper::request {

inline constexpr std::string_view kAddUrlTag = ":AddURL:END";
inline constexpr std::string_view kIpAddrTag = ":sIpAddr:END";
inline constexpr std::string_view kMagicIpTag = ":ARGipAddressStr:";
inline constexpr std::string_view kMagicMacTag = ":ARGmacAddressStr:";
inline constexpr std::string_view kMagicPasswordTag = ":ARGpasswordStr:";
inline constexpr std::string_view kArgCountTag = ":argCount:";
inline constexpr std::string_view kITypeTag = ":iType:";
inline constexpr std::string_view kCancelFlagTag = ":cancelFlag:";
inline constexpr std::string_view kCancelFileNameTag = ":CancelFileName:";
inline constexpr std::string_view kTimeoutTag = ":gSnmpTimeout:";
inline constexpr std::string_view kRetriesTag = ":gSnmpRetries:";
inline constexpr std::string_view kRtnCharFlagTag = ":rtnCharFlag:";
inline constexpr std::string_view kArgTag = ":arg:";

// The marker that makes some fields count as absent.
inline constexpr std::string_view kNullMarker = "NULL";

inline constexpr size_t kArgumentSlots = 512;

using Field = std::optional<std::string_view>;  // nullopt: absent

// Result of cutting closed fields: one entry per tag, in layout order.
// `malformed` when some field would start at the end of a tag that does not
// occur, or end before it starts (tags out of order).
struct CutResult {
  std::vector<Field> fields;
  bool malformed = false;
};

// Each tag's first occurrence in the whole request closes its field; the first
// field starts at 0, each later one at the end of the previous tag.
CutResult CutClosedFields(std::string_view request, std::span<const std::string_view> tags);

// Text before the first occurrence of `tag`, absent when it does not occur.
Field TextBefore(std::string_view request, std::string_view tag);
// Text after the first occurrence of `tag`, absent when it does not occur.
Field TextAfter(std::string_view request, std::string_view tag);

// "NULL" exactly counts as absent.
Field WithoutNullMarker(Field field);

// Splits the text behind ":rtnCharFlag:" at every ":arg:"; the part after the
// last tag is dropped and at most kArgumentSlots pieces are kept (surplus
// dropped). `dropped` receives the number of pieces beyond the slots.
std::vector<std::string_view> SplitArgumentPieces(std::string_view text, size_t* dropped = nullptr);

// --- Service side: the layouts with more than one field. ---

struct MagicPacketFields {
  Field ip_address, mac_address, password;  // "NULL" already made absent
  bool malformed = false;
};
MagicPacketFields CutMagicPacket(std::string_view request);

struct EchoFields {
  Field address;          // absent without the tag
  std::string_view wait;  // all text after the tag
};
EchoFields CutEcho(std::string_view request);

struct PlistFields {
  Field url;                  // absent without the tag
  std::string_view contents;  // all text after the tag, tags included
};
PlistFields CutPlist(std::string_view request);

struct SnmpGetFields {
  Field arg_count, i_type, cancel_flag, cancel_file_name, timeout, retries, rtn_char_flag;
  std::vector<std::string_view> pieces;  // argument pieces, at most 512
  size_t dropped_pieces = 0;
  bool malformed = false;  // a tag missing or out of order
};
SnmpGetFields CutSnmpGet(std::string_view request);

// The cancel file name: text before the first ":CancelFileName:".
Field CutCancelFileName(std::string_view request);

// --- Client side: building from the words after the operation name. ---

std::string BuildPlist(std::string_view url, std::string_view contents);
std::string BuildMagicPacket(std::string_view ip, std::string_view mac, std::string_view password);
std::string BuildEcho(std::string_view ip, std::string_view wait);
// `words` are all words after the operation name: six fields, then pieces.
std::string BuildSnmpGet(std::span<const std::string_view> words);
std::string BuildCancelFileWrite(std::string_view path);

}  // namespace helper::request
