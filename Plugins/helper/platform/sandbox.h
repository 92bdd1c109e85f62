// SPDX-License-Identifier: MIT
// A client inside an application sandbox (Flatpak) never starts a service of
// its own: one started there would have the sandbox's limits (no raw socket,
// perhaps no network) and its file system, which is worse than none. It calls
// the host's service, whose socket the sandbox shows when the app was given
// it, and which the host's systemd user socket unit starts.
#pragma once

#include <string>
#include <string_view>

#include "platform/socket_path.h"

namespace helper {

// True when the file system whose root is `root` is a Flatpak sandbox's, that
// is when `root`/.flatpak-info is there. Flatpak mounts that file into every
// sandbox, read-only; nothing outside a sandbox has it.
bool InsideSandbox(const std::string& root = "/");

// The host's socket as the sandbox at `root` shows it: the app's runtime
// directory is always /run/user/<uid>, and --filesystem=xdg-run/<name>.sock
// puts the host's socket there. No other place is tried, none is created:
// whatever else the sandbox's /tmp or home might hold is the sandbox's own,
// never the host's service. False with the reason when that directory is not
// private to the user.
bool ResolveSandboxSocket(std::string_view service_name, const std::string& root,
                          SocketPaths* paths, std::string* error);

// What a sandboxed caller that reaches no service is told to do: enable the
// socket unit on the host, and give the app the socket.
std::string SandboxAdvice(std::string_view service_name);

}  // namespace helper
