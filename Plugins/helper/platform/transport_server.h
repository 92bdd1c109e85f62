// SPDX-License-Identifier: MIT
// The service side of the transport: a listening Unix socket (inherited from
// systemd or bound by us), one thread per connection serving its calls in
// order, a bound on connections served at once, a same-user peer check, and an
// exit after a quiet period.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/protocol.h"
#include "platform/unique_fd.h"

namespace helper {

using ExportedObject = XPC_Protocol5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61;

struct ServerOptions {
  std::chrono::milliseconds idle_exit{std::chrono::seconds(60)};
  size_t max_connections = 128;  // served at once; more wait in the backlog
};

// How the listener came to be: handed over by systemd, bound by us, or not at
// all because another live service already owns the socket.
enum class ListenResult { kActivated, kBound, kAlreadyRunning, kFailed };

// Takes the listener that systemd passed (LISTEN_PID/LISTEN_FDS, fd 3) or
// binds the socket at its path under the lock, replacing a stale socket file.
ListenResult OpenListener(UniqueFd* listener, std::string* socket_path, std::string* error);

class TransportServer {
 public:
  // `accept_connection` is asked for every connection from our own user; it
  // gives the object that serves the connection's calls, or null to serve it
  // without one (every call then closes the connection).
  using AcceptConnection = std::function<std::unique_ptr<ExportedObject>()>;

  TransportServer(UniqueFd listener, std::string socket_path, bool activated,
                  AcceptConnection accept_connection, ServerOptions options = {});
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
