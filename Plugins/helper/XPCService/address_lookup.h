// SPDX-License-Identifier: MIT
// The IPv4 address of a printer's DNS-SD service, from the text of its
// service name: instance name (which may hold dots and percent escapes),
// service label, protocol label and domain, joined with dots.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/dnssd_resolver.h"

namespace helper {

// The text with every percent escape decoded, the bytes read as UTF-8.
// nullopt when an escape cannot be decoded: a "%" without two hex digits
// behind it, or a result with a zero byte or that is not UTF-8.
std::optional<std::string> DecodePercentEscapes(std::string_view text);

// Since the instance name may itself contain dots, each split point is tried
// in turn, up to one `resolver` wait of a second each, until one gives an
// address. The address in dotted decimal, or nullopt; fewer than four parts
// resolve nothing. What no DNS-SD name can be is not asked for: a text
// longer than a DNS name (253 bytes, a final dot besides, escapes counted as
// the byte they stand for), an instance name over 63 bytes or a label of the
// type or domain over 63 bytes.
std::optional<std::string> pdeGetIpAddress_XPC(std::string_view service_name,
                                                dnssd::ServiceResolver& resolver);

// The same through the system's avahi-daemon.
std::optional<std::string> pdeGetIpAddress_XPC(std::string_view service_name);

}  // namespace helper
