// SPDX-License-Identifier: MIT
// Resolving one DNS-SD service instance to an IPv4 address. The lookup logic
// talks to this interface only, so tests can put a fake in Avahi's place.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace helper::dnssd {

// Four address bytes in network order.
using Ipv4Address = std::array<uint8_t, 4>;

struct ResolveResult {
  enum class Outcome {
    kNotMade,    // no service object for these texts; another name may do
    kNoAddress,  // made, but not resolved in time or without an address
    kFound,
  };
  Outcome outcome = Outcome::kNotMade;
  Ipv4Address address{};  // the first IPv4 address, with kFound only
};

class ServiceResolver {
 public:
  virtual ~ServiceResolver() = default;
  // Makes a service object for instance `name`, service `type` ("_ipp._tcp")
  // and `domain`, and resolves it, waiting at most `timeout`.
  virtual ResolveResult Resolve(std::string_view name, std::string_view type,
                                std::string_view domain, std::chrono::milliseconds timeout) = 0;
};

// Resolves through the avahi-daemon on the system bus, IPv4 only. Its client
// is made on the first Resolve and kept for the resolver's life; with no
// daemon on the bus every Resolve answers kNotMade at once. One instance
// belongs to one thread at a time.
std::unique_ptr<ServiceResolver> MakeAvahiResolver();

}  // namespace helper::dnssd
