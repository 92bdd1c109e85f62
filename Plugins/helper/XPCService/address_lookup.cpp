#include "XPCService/address_lookup.h"

#include <uriparser/Uri.h>

#include <chrono>
#include <vector>

#include "XPCService/service_exported.h"
#include "base/text_rules.h"

namespace helper {

namespace {

constexpr std::chrono::milliseconds kResolveTimeout{1000};
// Instance name, service label, protocol label, domain.
constexpr size_t kMinimumParts = 4;
// The longest name DNS carries, as text without a final dot (255 bytes on
// the wire), and its longest label.
constexpr size_t kMaxNameText = 253;
constexpr size_t kMaxLabel = 63;
// Each byte of an instance name takes at most three characters ("%41").
constexpr size_t kMaxEscapedLabel = 3 * kMaxLabel;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsEscape(std::string_view text, size_t at) {
  return text[at] == '%' && at + 2 < text.size() && IsHexDigit(text[at + 1]) &&
         IsHexDigit(text[at + 2]);
}

// What the text can be at its shortest once its escapes are decoded.
size_t UnescapedLength(std::string_view text) {
  size_t length = 0;
  for (size_t at = 0; at < text.size(); ++length) at += IsEscape(text, at) ? 3 : 1;
  return length;
}

std::string DottedDecimal(const dnssd::Ipv4Address& address) {
  std::string text;
  for (size_t i = 0; i < address.size(); ++i) {
    if (i > 0) text += '.';
    text += std::to_string(address[i]);
  }
  return text;
}

}  // namespace

std::optional<std::string> DecodePercentEscapes(std::string_view text) {
  // uriparser passes a malformed escape through as it stands, so those are
  // refused here first; a zero byte would end its C string early.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') return std::nullopt;
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) {
      return std::nullopt;
    }
  }
  std::string decoded(text);
  const char* end = uriUnescapeInPlaceA(decoded.data());
  decoded.resize(static_cast<size_t>(end - decoded.data()));
  if (decoded.find('\0') != std::string::npos || !text::IsValidUtf8(decoded)) return std::nullopt;
  return decoded;
}

std::optional<std::string> pdeGetIpAddress_XPC(std::string_view service_name,
                                                dnssd::ServiceResolver& resolver) {
  // A text longer than any DNS name is no service's name; refused before it
  // is split, so that a huge one costs one pass over it.
  const size_t final_dot = service_name.ends_with('.') ? 1 : 0;
  if (UnescapedLength(service_name) > kMaxNameText + final_dot) return std::nullopt;
  const std::vector<std::string_view> parts = text::SplitAt(service_name, '.');
  if (parts.size() < kMinimumParts) return std::nullopt;

  std::string name;
  for (size_t i = 0; i + kMinimumParts <= parts.size(); ++i) {
    if (i > 0) name += '.';
    name += parts[i];
    // The instance name only grows from here on.
    if (name.size() > kMaxEscapedLabel) break;
    if (parts[i + 1].size() > kMaxLabel || parts[i + 2].size() > kMaxLabel ||
        parts[i + 3].size() > kMaxLabel) {
      continue;
    }
    const std::string type = std::string(parts[i + 1]) + "." + std::string(parts[i + 2]);
    const std::string_view domain = parts[i + 3];

    // A name longer than a label is not asked for: no daemon could hold it.
    dnssd::ResolveResult result;
    if (const std::optional<std::string> decoded = DecodePercentEscapes(name);
        decoded && decoded->size() <= kMaxLabel) {
      result = resolver.Resolve(*decoded, type, domain, kResolveTimeout);
    }
    if (result.outcome == dnssd::ResolveResult::Outcome::kNotMade && name.size() <= kMaxLabel) {
      result = resolver.Resolve(name, type, domain, kResolveTimeout);
    }
    if (result.outcome == dnssd::ResolveResult::Outcome::kFound) {
      return DottedDecimal(result.address);
    }
  }
  return std::nullopt;
}

std::optional<std::string> pdeGetIpAddress_XPC(std::string_view service_name) {
  return pdeGetIpAddress_XPC(service_name, dnssd::SharedResolver());
}

void MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::pdeGetIpAddress_XPC(
    const RequestString& request, const ReplyHandler& reply) {
  // A lookup is network work (mDNS on the host's links) as much as a
  // packet sent: a sandbox without network gets none through us.
  if (RefuseNetworkWork(caller(), "PdeGetIpAddress_XPC")) {
    reply("FALSE");
    return;
  }
  const std::optional<std::string> address =
      request ? helper::pdeGetIpAddress_XPC(*request) : std::nullopt;
  reply(address ? "TRUE:uResult.string=" + *address : std::string("FALSE"));
}

}  // namespace helper
