// SPDX-License-Identifier: MIT
// Resolving one DNS-SD service instance to an IPv4 address. The lookup logic
// talks to this interface only, so tests can put a fake in Avahi's place.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
// is made on the first Resolve and kept while it works, made afresh after the
// daemon or the bus dropped it; with no daemon on the bus every Resolve
// answers kNotMade at once. Its bus calls block without a bound of ours (a
// stopped daemon holds one for the bus library's 25 s), so callers reach it
// through MakeBoundedResolver. One instance belongs to one thread at a time.
std::unique_ptr<ServiceResolver> MakeAvahiResolver();

// Runs resolvers made by `make`, one per worker thread and at most
// `max_workers` threads, so that a caller waits no longer than its timeout
// whatever a resolver does. A resolve still running at the deadline answers
// kNoAddress and ends on its worker unseen; while every worker is held, later
// calls wait for one to come free until their own deadline. Calls for the
// same service while one for it is queued or resolving share that resolve
// and its answer, each still waiting no longer than its own timeout. Safe to
// call from many threads at once.
std::unique_ptr<ServiceResolver> MakeBoundedResolver(
    std::function<std::unique_ptr<ServiceResolver>()> make, size_t max_workers);

// Lookups served at once; more wait their turn within their own bound.
inline constexpr size_t kMaxResolveWorkers = 4;

// The process's bounded avahi resolver, for every lookup of the service.
ServiceResolver& SharedResolver();

}  // namespace helper::dnssd
