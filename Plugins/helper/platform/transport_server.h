// SPDX-License-Identifier: MIT
// The service side of the transport: a listening Unix socket (inherited from
// systemd or bound by us); connection threads that take turns accepting, each
// serving one connection's calls in order and then waiting for the next one;
// a bound on connections served at once, a same-user peer check, and an exit
// after a quiet period. It knows calls only as a selector text and an
// optional request string, answered by one reply string.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace helper {

struct ServerOptions {
  std::chrono::milliseconds idle_exit{std::chrono::seconds(60)};
  size_t max_connections = 128;  // served at once; more wait in the backlog
  // Threads kept waiting for the next connection once theirs has ended;
  // those beyond it end. Waiting costs no wakeups.
  size_t max_idle_threads = 4;
};

// How the listener came to be: handed over by systemd, bound by us, or not at
// all because another live service already owns the socket.
enum class ListenResult { kActivated, kBound, kAlreadyRunning, kFailed };

// Takes the listener that systemd passed (LISTEN_PID/LISTEN_FDS, fd 3) or
// binds the socket of the service called `service_name` at its path under the
// lock, replacing a stale socket file.
ListenResult OpenListener(std::string_view service_name, UniqueFd* listener, std::string* socket_path,
                          std::string* error);

class TransportServer {
 public:
  // Answers one call of a connection with the reply to send, or with nothing
  // to close the connection instead (a selector it does not serve).
  using CallHandler = std::function<std::optional<std::string>(
      const std::string& selector, const std::optional<std::string>& request)>;
  // Asked for every connection from our own user; gives the handler of that
  // connection's calls, or an empty one to serve it without (every call then
  // closes the connection).
  using AcceptConnection = std::function<CallHandler()>;

  // `service_name` and `socket_path` as given to and by OpenListener.
  TransportServer(UniqueFd listener, std::string service_name, std::string socket_path,
                  bool activated, AcceptConnection accept_connection, ServerOptions options = {});
  ~TransportServer();
  TransportServer(const TransportServer&) = delete;
  TransportServer& operator=(const TransportServer&) = delete;

  // Serves until the service has been quiet for the idle period; returns
  // after every connection thread has ended.
  void Run();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace helper
