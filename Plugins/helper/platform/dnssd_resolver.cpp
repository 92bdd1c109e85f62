#include "platform/dnssd_resolver.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/defs.h>
#include <avahi-common/simple-watch.h>
#include <dlfcn.h>

#include <cstring>
#include <string>

#include "base/loaded_symbol.h"
#include "base/text_rules.h"

namespace helper::dnssd {

namespace {

// Avahi's client library brings D-Bus and a dozen more libraries with it.
// Loaded when the first lookup needs it, they cost nothing to the service's
// start (which is part of a first call) or to calls that never look up a
// name; the library is then kept for the life of the process.
struct AvahiApi {
  decltype(&avahi_simple_poll_new) simple_poll_new = nullptr;
  decltype(&avahi_simple_poll_free) simple_poll_free = nullptr;
  decltype(&avahi_simple_poll_get) simple_poll_get = nullptr;
  decltype(&avahi_simple_poll_iterate) simple_poll_iterate = nullptr;
  decltype(&avahi_client_new) client_new = nullptr;
  decltype(&avahi_client_free) client_free = nullptr;
  decltype(&avahi_client_get_state) client_get_state = nullptr;
  decltype(&avahi_service_resolver_new) service_resolver_new = nullptr;
  decltype(&avahi_service_resolver_free) service_resolver_free = nullptr;
  bool loaded = false;  // every entry above is set
};

// Without the libraries there is no daemon to ask: every lookup finds nothing.
const AvahiApi& Avahi() {
  static const AvahiApi api = [] {
    AvahiApi a;
    void* common = ::dlopen("libavahi-common.so.3", RTLD_NOW | RTLD_LOCAL);
    void* client = ::dlopen("libavahi-client.so.3", RTLD_NOW | RTLD_LOCAL);
    a.loaded = LoadSymbol(common, "avahi_simple_poll_new", &a.simple_poll_new) &&
               LoadSymbol(common, "avahi_simple_poll_free", &a.simple_poll_free) &&
               LoadSymbol(common, "avahi_simple_poll_get", &a.simple_poll_get) &&
               LoadSymbol(common, "avahi_simple_poll_iterate", &a.simple_poll_iterate) &&
               LoadSymbol(client, "avahi_client_new", &a.client_new) &&
               LoadSymbol(client, "avahi_client_free", &a.client_free) &&
               LoadSymbol(client, "avahi_client_get_state", &a.client_get_state) &&
               LoadSymbol(client, "avahi_service_resolver_new", &a.service_resolver_new) &&
               LoadSymbol(client, "avahi_service_resolver_free", &a.service_resolver_free);
    // The bus library sets up its global locks on first use behind a check
    // that takes no lock, so two lookups starting at once race on them.
    // Set up here, inside this one-time initialisation, they are in place
    // before any lookup can run.
    unsigned (*bus_threads_init)() = nullptr;  // dbus_bool_t dbus_threads_init_default(void)
    if (a.loaded && LoadSymbol(client, "dbus_threads_init_default", &bus_threads_init)) {
      (void)bus_threads_init();
    }
    return a;
  }();
  return api;
}

struct PollDeleter {
  void operator()(AvahiSimplePoll* poll) const { Avahi().simple_poll_free(poll); }
};
struct ClientDeleter {
  void operator()(AvahiClient* client) const { Avahi().client_free(client); }
};
struct ResolverDeleter {
  void operator()(AvahiServiceResolver* resolver) const {
    Avahi().service_resolver_free(resolver);
  }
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
    const ResolverPtr resolver(Avahi().service_resolver_new(
        client_.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, c_name.c_str(), c_type.c_str(),
        c_domain.c_str(), AVAHI_PROTO_INET, static_cast<AvahiLookupFlags>(0), &OnResolved,
        &state));
    if (!resolver) return {};

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!state.done) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (Avahi().simple_poll_iterate(poll_.get(), static_cast<int>(left.count())) != 0) break;
    }

    ResolveResult result;
    result.outcome =
        state.found ? ResolveResult::Outcome::kFound : ResolveResult::Outcome::kNoAddress;
    result.address = state.address;
    return result;
  }

 private:
  // Without AVAHI_CLIENT_NO_FAIL the client is refused at once when no daemon
  // owns its bus name, instead of waiting for one to appear. A client that
  // failed (daemon restarted, bus connection dropped) is made anew.
  bool Connected() {
    if (!Avahi().loaded) return false;
    // What came in while nobody listened (the daemon went away, say) is taken
    // in first, so that a dead client is not asked once more.
    if (client_) (void)Avahi().simple_poll_iterate(poll_.get(), 0);
    if (client_ && Avahi().client_get_state(client_.get()) == AVAHI_CLIENT_FAILURE) {
      client_.reset();
      poll_.reset();
    }
    if (!client_) {
      poll_.reset(Avahi().simple_poll_new());
      if (!poll_) return false;
      int error = 0;
      client_.reset(Avahi().client_new(Avahi().simple_poll_get(poll_.get()),
                                       static_cast<AvahiClientFlags>(0), nullptr, nullptr,
                                       &error));
      if (!client_) return false;
    }
    const AvahiClientState state = Avahi().client_get_state(client_.get());
    return state != AVAHI_CLIENT_FAILURE && state != AVAHI_CLIENT_CONNECTING;
  }

  // Declared before the client, so the client goes first.
  PollPtr poll_;
  ClientPtr client_;
};

}  // namespace

std::unique_ptr<ServiceResolver> MakeAvahiResolver() { return std::make_unique<AvahiResolver>(); }

}  // namespace helper::dnssd
