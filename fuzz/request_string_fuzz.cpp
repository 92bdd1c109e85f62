// SPDX-License-Identifier: MIT
// Cuts the input as every operation's request and checks the invariants the
// service relies on; then checks that words without tags survive the trip
// from the client's request to the service's fields unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/number_text.h"
#include "common/request_string.h"
#include "platform/frame.h"

namespace rq = helper::request;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool InsideOf(std::string_view whole, std::string_view part) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

constexpr std::string_view kTags[] = {
    rq::kAddUrlTag, rq::kIpAddrTag, rq::kMagicIpTag, rq::kMagicMacTag, rq::kMagicPasswordTag,
    rq::kArgCountTag, rq::kITypeTag, rq::kCancelFlagTag, rq::kCancelFileNameTag,
    rq::kTimeoutTag, rq::kRetriesTag, rq::kRtnCharFlagTag, rq::kArgTag};

size_t Occurrences(std::string_view text, std::string_view tag) {
  size_t n = 0;
  for (size_t at = text.find(tag); at != std::string_view::npos; at = text.find(tag, at + 1)) ++n;
  return n;
}

// True when the built request holds no tag text beyond the tags the builder
// put there: no word holds one and none forms across a word's edge. Only
// then can the fields be cut back out as they went in.
bool OnlyPlacedTags(std::string_view built, std::initializer_list<std::string_view> placed,
                    size_t arg_tags = 0) {
  for (std::string_view tag : kTags) {
    size_t expected = tag == rq::kArgTag ? arg_tags : 0;
    for (std::string_view p : placed) expected += p == tag;
    if (Occurrences(built, tag) != expected) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const rq::SnmpGetFields snmp = rq::CutSnmpGet(input);
  Check(snmp.pieces.size() <= rq::kArgumentSlots);
  for (std::string_view piece : snmp.pieces) Check(InsideOf(input, piece));
  for (const rq::Field& f : {snmp.arg_count, snmp.i_type, snmp.cancel_flag, snmp.cancel_file_name,
                             snmp.timeout, snmp.retries, snmp.rtn_char_flag}) {
    if (f) Check(InsideOf(input, *f));
  }
  const rq::MagicPacketFields magic = rq::CutMagicPacket(input);
  for (const rq::Field& f : {magic.ip_address, magic.mac_address, magic.password}) {
    if (f) Check(InsideOf(input, *f) && *f != "NULL");
  }
  const rq::EchoFields echo = rq::CutEcho(input);
  (void)helper::LongLongValue(echo.wait);
  (void)rq::CutPlist(input);
  (void)rq::CutCancelFileName(input);
  (void)helper::IntValue(input);

  std::string selector;
  std::optional<std::string> request;
  if (helper::frame::DecodeCall(input, &selector, &request)) {
    Check(helper::frame::EncodeCall(selector, request) == input);
  }

  // Words are the input's lines; the round trip holds for words with no tag.
  std::vector<std::string_view> words;
  for (size_t start = 0; start <= input.size();) {
    const size_t end = std::min(input.find('\n', start), input.size());
    words.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  if (words.size() >= 6 && words.size() - 6 <= rq::kArgumentSlots) {
    const std::string built = rq::BuildSnmpGet(words);
    if (OnlyPlacedTags(built, {rq::kArgCountTag, rq::kITypeTag, rq::kCancelFlagTag,
                               rq::kCancelFileNameTag, rq::kTimeoutTag, rq::kRetriesTag,
                               rq::kRtnCharFlagTag},
                       words.size() - 6)) {
    const rq::SnmpGetFields f = rq::CutSnmpGet(built);
    Check(!f.malformed);
    Check(*f.i_type == words[0] && *f.cancel_flag == words[1] && *f.cancel_file_name == words[2] &&
          *f.timeout == words[3] && *f.retries == words[4] && *f.rtn_char_flag == words[5]);
    Check(f.pieces.size() == std::min(words.size() - 6, rq::kArgumentSlots));
    for (size_t i = 0; i < f.pieces.size(); ++i) Check(f.pieces[i] == words[6 + i]);
    Check(helper::IntValue(*f.arg_count) == static_cast<int32_t>(words.size()));
    }
  }
  if (words.size() >= 3) {
    const std::string built = rq::BuildMagicPacket(words[0], words[1], words[2]);
    if (OnlyPlacedTags(built, {rq::kMagicIpTag, rq::kMagicMacTag, rq::kMagicPasswordTag})) {
      const rq::MagicPacketFields f = rq::CutMagicPacket(built);
      Check(!f.malformed);
      Check(f.ip_address == rq::WithoutNullMarker(words[0]) &&
            f.mac_address == rq::WithoutNullMarker(words[1]) &&
            f.password == rq::WithoutNullMarker(words[2]));
    }
  }
  if (words.size() >= 2) {
    const std::string echo_built = rq::BuildEcho(words[0], words[1]);
    if (OnlyPlacedTags(echo_built, {rq::kIpAddrTag})) {
      const rq::EchoFields e = rq::CutEcho(echo_built);
      Check(e.address == words[0] && e.wait == words[1]);
    }
    const std::string plist_built = rq::BuildPlist(words[0], words[1]);
    if (OnlyPlacedTags(plist_built, {rq::kAddUrlTag})) {
      const rq::PlistFields p = rq::CutPlist(plist_built);
      Check(p.url == words[0] && p.contents == words[1]);
    }
  }
  const std::string cancel = rq::BuildCancelFileWrite(words[0]);
  if (OnlyPlacedTags(cancel, {rq::kCancelFileNameTag})) Check(rq::CutCancelFileName(cancel) == words[0]);
  return 0;
}
