#include "XPCService/service_delegate.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "XPCService/clean_start.h"
#include "XPCService/service_exported.h"
#include "XPCService/service_status.h"
#include "common/protocol.h"
#include "common/status_request.h"
#include "platform/transport_server.h"

#ifndef HELPER_VERSION
#define HELPER_VERSION "0"
#endif

namespace helper {

MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61()
    : caller_(std::shared_ptr<const CallerView>(), &CallerView::Host()) {}

MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61(
    std::shared_ptr<const CallerView> caller)
    : caller_(caller ? std::move(caller)
                     : std::shared_ptr<const CallerView>(std::shared_ptr<const CallerView>(),
                                                         &CallerView::Host())) {}

bool MacPexXPCServiceDelegate5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::shouldAcceptNewConnection(
    std::unique_ptr<XPC_Protocol5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61>* exported,
    std::shared_ptr<const CallerView> caller) {
  *exported = std::make_unique<MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61>(std::move(caller));
  return true;
}

TransportServer::CallHandler CallHandlerFor(
    std::shared_ptr<XPC_Protocol5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61> exported) {
  // The status answers for the caller the exported object serves; an object
  // of another kind (a test's) has no caller to answer for.
  const auto* ours = dynamic_cast<const MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61*>(
      exported.get());
  const CallerView* caller = ours != nullptr ? &ours->caller() : nullptr;
  return [exported = std::move(exported), caller](
             const std::string& selector, const RequestString& request) -> std::optional<std::string> {
    if (selector == kStatusSelector) {
      if (caller == nullptr) return std::nullopt;
      return ServiceStatusFor(*caller);
    }
    const std::optional<Method> method = MethodFromSelector(selector);
    if (!method) return std::nullopt;
    std::optional<std::string> answer;
    Dispatch(*exported, *method, request, [&answer](const std::string& reply) {
      if (!answer) answer = reply;  // one reply per call
    });
    return answer;
  };
}

namespace {

// Every held connection costs a descriptor, and the calls need their own
// (sockets, cancel files): take the whole allowance the system grants, and
// hold at most half of it in connections.
void FitConnectionsToDescriptors(ServerOptions* options) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = soft;
  }
  if (limit.rlim_cur != RLIM_INFINITY) {
    options->max_connections =
        std::min<size_t>(options->max_connections, std::max<size_t>(limit.rlim_cur / 2, 1));
  }
}

constexpr const char kUsage[] =
    "usage: helper-service [--idle-exit SECONDS] [--ready-fd FD]\n"
    "       helper-service -h | --help | --version\n"
    "Serves the printer helper's operations on a per-user Unix socket.\n";

}  // namespace

int RunService(int argc, char** argv) {
  // Before any secret is read. The kernel sets the flag back only when the
  // process's ids change or its permitted capabilities grow, neither of
  // which comes later (main has already narrowed the capabilities).
  MakeUndumpable();
  ServerOptions options;
  UniqueFd ready;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--idle-exit" || arg == "--ready-fd") && i + 1 == argc) {
      std::fprintf(stderr, "helper-service: %s wants a value\n%s", argv[i], kUsage);
      return 2;
    }
    if (arg == "--idle-exit") {
      char* end = nullptr;
      const long seconds = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || seconds < 1 || seconds > 86400) {
        std::fprintf(stderr, "helper-service: --idle-exit wants 1 to 86400 seconds\n");
        return 2;
      }
      options.idle_exit = std::chrono::seconds(seconds);
    } else if (arg == "--ready-fd") {
      // Set by a client that starts us: one byte there once we listen.
      char* end = nullptr;
      const long fd = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || fd < 3 || fd > 1023) {
        std::fprintf(stderr, "helper-service: --ready-fd wants a descriptor number\n");
        return 2;
      }
      ready.reset(static_cast<int>(fd));
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("helper-service %s\n", HELPER_VERSION);
      return 0;
    } else {
      std::fprintf(stderr, "helper-service: unknown argument '%s'\n%s", argv[i], kUsage);
      return 2;
    }
  }

  // Descriptors a starter leaked (a shell's, a host program's) would stay
  // open for our whole life; ours are the ready pipe and systemd's listeners.
  std::vector<int> own = ActivationDescriptors();
  if (ready) own.push_back(ready.get());
  CloseInheritedDescriptors(own);

  // A daemon keeps no hold on the directory it was started from: that would
  // pin its mount and make relative paths depend on who started it.
  if (::chdir("/") != 0) {
    std::fprintf(stderr, "helper-service: chdir /: %s\n", std::strerror(errno));
    return 1;
  }

  // A client that goes away mid-reply must not end the service.
  ::signal(SIGPIPE, SIG_IGN);

  UniqueFd listener;
  std::string socket_path;
  std::string error;
  const ListenResult listen = OpenListener(kServiceName, &listener, &socket_path, &error);
  if (ready && (listen == ListenResult::kBound || listen == ListenResult::kActivated)) {
    [[maybe_unused]] const ssize_t n = ::write(ready.get(), "1", 1);
  }
  ready.reset();  // a starter waiting on it learns the outcome either way
  if (listen == ListenResult::kAlreadyRunning) return 0;  // lost the start race
  if (listen == ListenResult::kFailed) {
    std::fprintf(stderr, "helper-service: %s\n", error.c_str());
    return 1;
  }

  FitConnectionsToDescriptors(&options);
  MacPexXPCServiceDelegate5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61 delegate;
  TransportServer server(
      std::move(listener), std::string(kServiceName), socket_path,
      listen == ListenResult::kActivated,
      [&delegate](std::shared_ptr<const CallerView> caller) -> TransportServer::CallHandler {
        std::unique_ptr<XPC_Protocol5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61> exported;
        delegate.shouldAcceptNewConnection(&exported, std::move(caller));
        if (!exported) return {};
        return CallHandlerFor(std::move(exported));
      },
      options);
  server.Run();
  return 0;
}

}  // namespace helper
