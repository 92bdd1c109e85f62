#include "platform/dnssd_resolver.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/defs.h>
#include <avahi-common/simple-watch.h>

#include <cstring>
#include <string>

#include "platform/text_rules.h"

namespace helper::dnssd {

namespace {

struct PollDeleter {
  void operator()(AvahiSimplePoll* poll) const { avahi_simple_poll_free(poll); }
};
struct ClientDeleter {
  void operator()(AvahiClient* client) const { avahi_client_free(client); }
};
struct ResolverDeleter {
  void operator()(AvahiServiceResolver* resolver) const { avahi_service_resolver_free(resolver); }
};
using PollPtr = std::unique_ptr<AvahiSimplePoll, PollDeleter>;
using ClientPtr = std::unique_ptr<AvahiClient, ClientDeleter>;
using ResolverPtr = std::unique_ptr<AvahiServiceResolver, ResolverDeleter>;

// The texts travel to the daemon as D-Bus strings, and libdbus aborts the
// process on a string that is not UTF-8; a C string also ends at a zero byte.
bool FitsBusString(std::string_view text) {
  return text.find('\0') == std::string_view::npos && text::IsValidUtf8(text);
}

struct ResolveState {
  bool done = false;
  bool found = false;
  Ipv4Address address{};
};

void OnResolved(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                const char*, const char*, const char*, const char*, const AvahiAddress* address,
                uint16_t, AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
  auto* state = static_cast<ResolveState*>(userdata);
  if (state->done) return;
  state->done = true;
  if (event != AVAHI_RESOLVER_FOUND || address == nullptr || address->proto != AVAHI_PROTO_INET) {
    return;
  }
  static_assert(sizeof address->data.ipv4.address == sizeof state->address);
  std::memcpy(state->address.data(), &address->data.ipv4.address, state->address.size());
  state->found = true;
}

class AvahiResolver final : public ServiceResolver {
 public:
  ResolveResult Resolve(std::string_view name, std::string_view type, std::string_view domain,
                        std::chrono::milliseconds timeout) override {
    if (!FitsBusString(name) || !FitsBusString(type) || !FitsBusString(domain)) return {};
    if (!Connected()) return {};

    const std::string c_name(name), c_type(type), c_domain(domain);
    ResolveState state;
    // Avahi's own resolver gives up only after several seconds; the bound
    // here is ours, kept by running the loop no longer than `timeout`.
    const ResolverPtr resolver(avahi_service_resolver_new(
        client_.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, c_name.c_str(), c_type.c_str(),
        c_domain.c_str(), AVAHI_PROTO_INET, static_cast<AvahiLookupFlags>(0), &OnResolved,
        &state));
    if (!resolver) return {};

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!state.done) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (avahi_simple_poll_iterate(poll_.get(), static_cast<int>(left.count())) != 0) break;
    }

    ResolveResult result;
    result.outcome =
        state.found ? ResolveResult::Outcome::kFound : ResolveResult::Outcome::kNoAddress;
    result.address = state.address;
    return result;
  }

 private:
  // Without AVAHI_CLIENT_NO_FAIL the client is refused at once when no daemon
  // owns its bus name, instead of waiting for one to appear. One attempt per
  // resolver: a daemon that is not there now will not be there in a second.
  bool Connected() {
    if (!attempted_) {
      attempted_ = true;
      poll_.reset(avahi_simple_poll_new());
      if (poll_) {
        int error = 0;
        client_.reset(avahi_client_new(avahi_simple_poll_get(poll_.get()),
                                       static_cast<AvahiClientFlags>(0), nullptr, nullptr,
                                       &error));
      }
    }
    if (!client_) return false;
    const AvahiClientState state = avahi_client_get_state(client_.get());
    return state != AVAHI_CLIENT_FAILURE && state != AVAHI_CLIENT_CONNECTING;
  }

  bool attempted_ = false;
  // Declared before the client, so the client goes first.
  PollPtr poll_;
  ClientPtr client_;
};

}  // namespace

std::unique_ptr<ServiceResolver> MakeAvahiResolver() { return std::make_unique<AvahiResolver>(); }

}  // namespace helper::dnssd
