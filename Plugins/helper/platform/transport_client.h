// SPDX-License-Identifier: MIT
// The client side of the transport: connect by service name, start the
// service when nothing listens, and make calls. A call is a selector text and
// an optional request string; what they mean is the caller's business.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace helper {

struct ConnectOptions {
  bool autostart = true;
  // How long to keep retrying after starting the service, and how long to
  // wait for the start lock that another process holds.
  std::chrono::milliseconds start_wait{std::chrono::seconds(5)};
  // Program to start; empty: helper-service beside this program, else the
  // installed one.
  std::string service_program;
  // When this descriptor becomes readable, a call gives up wherever it
  // waits: for the start lock, for a started service to listen, for the
  // service to take the call or to reply; -1: none. Lets a caller that calls
  // on a thread of its own abandon the call.
  int abandon_fd = -1;
  // The root of this process's file system, where a sandbox is told apart
  // and shows the host's socket; "/" but in tests. Inside a sandbox nothing
  // is ever started, whatever `autostart` says.
  std::string root = "/";
};

// On failure returns false with a message fit for standard error; inside a
// sandbox it also says what the host and the app lack.
bool ConnectToService(std::string_view service_name, UniqueFd* connection, std::string* error,
                      const ConnectOptions& options = {});

// The one way to call the service: connects to the service called
// `service_name` (starting it when nobody listens), sends the call as one
// frame and waits for its one reply frame; the connection is closed after.
// False with a message fit for standard error when no service could be
// reached, the connection broke (service gone, peer refused), the request is
// over the frame cap, or the caller abandoned the call.
bool CallService(std::string_view service_name, std::string_view selector,
                 const std::optional<std::string>& request, std::string* reply, std::string* error,
                 const ConnectOptions& options = {});

// The same call on a connection the caller keeps open (a connection's calls
// are served in order, one at a time); `abandon_fd` as in ConnectOptions.
bool CallOnConnection(int connection, std::string_view selector,
                      const std::optional<std::string>& request, std::string* reply,
                      std::string* error, int abandon_fd = -1);

// Where the service program is looked for, first match wins.
std::string FindServiceProgram();

// The first of `candidates` that is an absolute path to an executable, as a
// canonical path (every starter starts the service by the same name), or "".
std::string FirstServiceProgram(std::initializer_list<std::string> candidates);

}  // namespace helper
