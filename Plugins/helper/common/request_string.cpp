#include "common/request_string.h"

#include <array>

namespace helper::request {

CutResult CutClosedFields(std::string_view request, std::span<const std::string_view> tags) {
  CutResult result;
  result.fields.reserve(tags.size());
  size_t start = 0;
  bool start_known = true;  // false once a closing tag was missing
  for (const std::string_view tag : tags) {
    const size_t at = request.find(tag);
    if (at == std::string_view::npos) {
      result.fields.emplace_back(std::nullopt);
      start_known = false;
      continue;
    }
    if (!start_known || at < start) {
      result.malformed = true;
      result.fields.emplace_back(std::nullopt);
    } else {
      result.fields.emplace_back(request.substr(start, at - start));
    }
    start = at + tag.size();
    start_known = true;
  }
  return result;
}

Field TextBefore(std::string_view request, std::string_view tag) {
  const size_t at = request.find(tag);
  if (at == std::string_view::npos) return std::nullopt;
  return request.substr(0, at);
}

Field TextAfter(std::string_view request, std::string_view tag) {
  const size_t at = request.find(tag);
  if (at == std::string_view::npos) return std::nullopt;
  return request.substr(at + tag.size());
}

Field WithoutNullMarker(Field field) {
  if (field && *field == kNullMarker) return std::nullopt;
  return field;
}

std::vector<std::string_view> SplitArgumentPieces(std::string_view text, size_t* dropped) {
  std::vector<std::string_view> pieces;
  size_t surplus = 0;
  size_t start = 0;
  for (size_t at = text.find(kArgTag); at != std::string_view::npos;
       at = text.find(kArgTag, start)) {
    if (pieces.size() < kArgumentSlots) {
      pieces.push_back(text.substr(start, at - start));
    } else {
      ++surplus;
    }
    start = at + kArgTag.size();
  }
  if (dropped) *dropped = surplus;
  return pieces;
}

MagicPacketFields CutMagicPacket(std::string_view request) {
  static constexpr std::array<std::string_view, 3> kTags = {kMagicIpTag, kMagicMacTag,
                                                           kMagicPasswordTag};
  CutResult cut = CutClosedFields(request, kTags);
  MagicPacketFields fields;
  fields.ip_address = WithoutNullMarker(cut.fields[0]);
  fields.mac_address = WithoutNullMarker(cut.fields[1]);
  fields.password = WithoutNullMarker(cut.fields[2]);
  fields.malformed = cut.malformed;
  return fields;
}

EchoFields CutEcho(std::string_view request) {
  EchoFields fields;
  fields.address = TextBefore(request, kIpAddrTag);
  fields.wait = TextAfter(request, kIpAddrTag).value_or(std::string_view{});
  return fields;
}

PlistFields CutPlist(std::string_view request) {
  PlistFields fields;
  fields.url = TextBefore(request, kAddUrlTag);
  fields.contents = TextAfter(request, kAddUrlTag).value_or(std::string_view{});
  return fields;
}

SnmpGetFields CutSnmpGet(std::string_view request) {
  static constexpr std::array<std::string_view, 7> kTags = {
      kArgCountTag, kITypeTag, kCancelFlagTag, kCancelFileNameTag,
      kTimeoutTag, kRetriesTag, kRtnCharFlagTag};
  CutResult cut = CutClosedFields(request, kTags);
  SnmpGetFields fields;
  fields.arg_count = cut.fields[0];
  fields.i_type = cut.fields[1];
  fields.cancel_flag = cut.fields[2];
  fields.cancel_file_name = cut.fields[3];
  fields.timeout = cut.fields[4];
  fields.retries = cut.fields[5];
  fields.rtn_char_flag = cut.fields[6];
  fields.malformed = cut.malformed;
  for (const Field& f : cut.fields) {
    if (!f) fields.malformed = true;  // every tag of this layout is needed
  }
  if (const Field rest = TextAfter(request, kRtnCharFlagTag)) {
    fields.pieces = SplitArgumentPieces(*rest, &fields.dropped_pieces);
  }
  return fields;
}

Field CutCancelFileName(std::string_view request) {
  return TextBefore(request, kCancelFileNameTag);
}

namespace {

std::string Join(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (auto p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (auto p : parts) out.append(p);
  return out;
}

}  // namespace

std::string BuildPlist(std::string_view url, std::string_view contents) {
  return Join({url, kAddUrlTag, contents});
}

std::string BuildMagicPacket(std::string_view ip, std::string_view mac, std::string_view password) {
  return Join({ip, kMagicIpTag, mac, kMagicMacTag, password, kMagicPasswordTag});
}

std::string BuildEcho(std::string_view ip, std::string_view wait) {
  return Join({ip, kIpAddrTag, wait});
}

std::string BuildSnmpGet(std::span<const std::string_view> words) {
  static constexpr std::array<std::string_view, 6> kTags = {
      kITypeTag, kCancelFlagTag, kCancelFileNameTag, kTimeoutTag, kRetriesTag, kRtnCharFlagTag};
  std::string out = std::to_string(words.size());
  out.append(kArgCountTag);
  for (size_t i = 0; i < words.size(); ++i) {
    out.append(words[i]);
    out.append(i < kTags.size() ? kTags[i] : kArgTag);
  }
  return out;
}

std::string BuildCancelFileWrite(std::string_view path) {
  return Join({path, kCancelFileNameTag});
}

}  // namespace helper::request
