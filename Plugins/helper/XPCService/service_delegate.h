// SPDX-License-Identifier: MIT
// The listener's delegate: accepts every connection of our own user (the
// transport has already refused other users) and gives it a fresh exported
// object.
#pragma once

#include <memory>

#include "XPCService/service_exported.h"
#include "platform/transport_server.h"

namespace helper {

class MacPexXPCServiceDelegate5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61 {
 public:
  // Always accepts; `exported` receives the connection's own object, which
  // serves `caller` with that caller's reach.
  bool shouldAcceptNewConnection(
      std::unique_ptr<XPC_Protocol5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61>* exported,
      std::shared_ptr<const CallerView> caller);
};

// The transport hands over selector texts; here they become the protocol's
// methods of `exported`, and the status request is answered for the caller
// that `exported` serves. Any other selector, or a call left unanswered,
// closes the connection; a second reply to one call is dropped.
TransportServer::CallHandler CallHandlerFor(
    std::shared_ptr<XPC_Protocol5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61> exported);

// The service's whole life: takes or binds the listener and serves until idle.
// Returns the process's exit status.
int RunService(int argc, char** argv);

}  // namespace helper
