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

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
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
  const std::vector<std::string_view> parts = text::SplitAt(service_name, '.');
  if (parts.size() < kMinimumParts) return std::nullopt;

  std::string name;
  for (size_t i = 0; i + kMinimumParts <= parts.size(); ++i) {
    if (i > 0) name += '.';
    name += parts[i];
    const std::string type = std::string(parts[i + 1]) + "." + std::string(parts[i + 2]);
    const std::string_view domain = parts[i + 3];

    dnssd::ResolveResult result;
    if (const std::optional<std::string> decoded = DecodePercentEscapes(name)) {
      result = resolver.Resolve(*decoded, type, domain, kResolveTimeout);
    }
    if (result.outcome == dnssd::ResolveResult::Outcome::kNotMade) {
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
  const std::optional<std::string> address =
      request ? helper::pdeGetIpAddress_XPC(*request) : std::nullopt;
  reply(address ? "TRUE:uResult.string=" + *address : std::string("FALSE"));
}

}  // namespace helper
