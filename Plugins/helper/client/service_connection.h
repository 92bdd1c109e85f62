// SPDX-License-Identifier: MIT
// The client library: a connection to helper-service by its service name and
// a proxy on which calling one of the seven protocol methods sends that call.
// The reply handler runs on a thread of the connection; if the connection
// breaks instead, the invalidation handler runs there, once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "common/protocol.h"
#include "platform/transport_client.h"

namespace helper {

class ServiceConnection {
 public:
  using InvalidationHandler = std::function<void(const std::string& reason)>;

  explicit ServiceConnection(ConnectOptions options = {});
  ~ServiceConnection();  // waits for a call in flight to finish
  ServiceConnection(const ServiceConnection&) = delete;
  ServiceConnection& operator=(const ServiceConnection&) = delete;

  void setInvalidationHandler(InvalidationHandler handler);
  // Connects, starting the service on demand. False (with the reason given to
  // the invalidation handler) when no service can be reached.
  bool resume();
  // Calls on it go to the service; one call at a time per connection.
  XPC_Protocol5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61& remoteObjectProxy();

  // Synchronous form for plug-ins: false with `error` when the call could not
  // be completed.
  bool call(Method method, const RequestString& request, std::string* reply, std::string* error);

 private:
  class Proxy;
  void Send(Method method, const RequestString& request, const ReplyHandler& reply);
  void Invalidate(const std::string& reason);

  ConnectOptions options_;
  UniqueFd fd_;
  InvalidationHandler invalidation_;
  std::mutex mutex_;
  std::thread in_flight_;
  std::unique_ptr<Proxy> proxy_;
};

}  // namespace helper
