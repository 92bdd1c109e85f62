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
  // How long to keep retrying after starting the service.
  std::chrono::milliseconds start_wait{std::chrono::seconds(5)};
  // Program to start; empty: helper-service beside this program, else the
  // installed one.
  std::string service_program;
  // When this descriptor becomes readable, a connect still waiting (for the
  // start lock, or for a started service to listen) gives up; -1: none.
  // Lets a caller that connects on a thread of its own abandon the connect.
  int abandon_fd = -1;
};

// On failure returns false with a message fit for standard error.
bool ConnectToService(std::string_view service_name, UniqueFd* connection, std::string* error,
                      const ConnectOptions& options = {});

// The two halves of a call, for callers that wait for the reply elsewhere:
// SendCall writes the call, ReceiveReply waits for its one reply frame. Each
// is false with a message fit for standard error when the connection broke
// (service gone, peer refused) or the request is over the frame cap.
bool SendCall(int connection, std::string_view selector, const std::optional<std::string>& request,
              std::string* error);
bool ReceiveReply(int connection, std::string* reply, std::string* error);

// Sends one call and waits for its reply.
bool CallService(int connection, std::string_view selector, const std::optional<std::string>& request,
                 std::string* reply, std::string* error);

// Where the service program is looked for, first match wins.
std::string FindServiceProgram();

// The first of `candidates` that is an absolute path to an executable, as a
// canonical path (every starter starts the service by the same name), or "".
std::string FirstServiceProgram(std::initializer_list<std::string> candidates);

}  // namespace helper
