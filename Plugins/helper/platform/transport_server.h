// SPDX-License-Identifier: MIT
// The service side of the transport: a listening Unix socket (inherited from
// systemd or bound by us) and a pool of threads that take turns at one epoll
// set over the listener and every connection not in a call. The thread that
// an event wakes accepts (checking that the peer is our own user) or reads
// what came; a complete call it serves itself, once another thread is left
// at the epoll set, so that no connection waits for another's call and a
// connection that sends nothing, or half a frame, holds no thread. The calls
// of one connection are served one at a time and in order. Every way a peer can hold the
// service has a limit: connections held, bytes buffered, a frame left
// half-sent, a connection idle between calls, a reply nobody reads. The service exits after a quiet
// period. It knows calls only as a selector text and an optional request
// string, answered by one reply string.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "platform/caller_view.h"

namespace helper {

struct ServerOptions {
  // With no connection and no call for this long, the service ends.
  std::chrono::milliseconds idle_exit{std::chrono::seconds(60)};
  // Connections held at once. At the bound, a newcomer takes the place of
  // the connection longest idle between calls; while none is, newcomers
  // wait in the listener's backlog.
  size_t max_connections = 1024;
  // Calls served at once; more complete calls wait in order for a thread.
  // One thread more waits for events meanwhile.
  size_t max_workers = 128;
  // Threads kept waiting for events, besides the one that always is, once
  // the calls are done; those beyond it end after `worker_linger` without
  // an event. Waiting costs no wakeups.
  size_t max_idle_threads = 4;
  std::chrono::milliseconds worker_linger{200};
  // Bytes held for all connections together: frames still coming, calls
  // waiting for a thread, replies the peer has not taken. Past it, the
  // connection holding most is closed, then the next, until the rest fit.
  size_t max_buffered = 32u << 20;
  // A frame begun and not finished within this closes its connection.
  std::chrono::milliseconds frame_timeout{std::chrono::seconds(5)};
  // A connection that starts no call for this long, from its start or since
  // its last reply, is closed.
  std::chrono::milliseconds connection_idle{std::chrono::seconds(60)};
  // A reply that the peer has not taken within this is dropped with its
  // connection.
  std::chrono::milliseconds reply_timeout{std::chrono::seconds(10)};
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
  // Asked for every connection from our own user, with whose reach its
  // caller has; gives the handler of that connection's calls, or an empty
  // one to serve it without (every call then closes the connection).
  using AcceptConnection = std::function<CallHandler(std::shared_ptr<const CallerView> caller)>;

  // `service_name` and `socket_path` as given to and by OpenListener.
  TransportServer(UniqueFd listener, std::string service_name, std::string socket_path,
                  bool activated, AcceptConnection accept_connection, ServerOptions options = {});
  ~TransportServer();
  TransportServer(const TransportServer&) = delete;
  TransportServer& operator=(const TransportServer&) = delete;

  // Serves on the calling thread until the service has been quiet for the
  // idle period; returns once every connection has ended and every worker
  // has finished.
  void Run();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the workers
};

}  // namespace helper
