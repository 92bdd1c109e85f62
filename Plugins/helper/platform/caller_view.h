// SPDX-License-Identifier: MIT
// Who a connection's caller is, as far as its reach goes: made once at
// accept and handed to every operation of that connection. A caller in the
// service's own mount and network namespaces is the host's caller and is
// served as it always was; a sandboxed caller (another mount namespace, a
// Flatpak app or a bubblewrap sandbox) has its paths resolved under its own
// root, and one outside the service's network namespace gets no network
// work.
#pragma once

#include "base/unique_fd.h"

namespace helper {

class CallerView {
 public:
  // The service's own view: paths as open(2) takes them, the network shared.
  CallerView() = default;
  // A sandboxed caller: `root` is a directory descriptor of the caller's
  // root (-1 when it shares the service's mount namespace).
  CallerView(UniqueFd root, bool shares_network)
      : root_(std::move(root)), shares_network_(shares_network) {}
  CallerView(CallerView&&) noexcept = default;
  CallerView& operator=(CallerView&&) noexcept = default;

  // True when the caller sees the service's own file system.
  bool SeesHostFiles() const { return !root_.valid(); }
  // The caller's root directory, -1 when SeesHostFiles(). Every path of its
  // calls is resolved beneath it (openat2 with RESOLVE_IN_ROOT).
  int root() const { return root_.get(); }
  // True when the caller is in the service's network namespace.
  bool SharesNetwork() const { return shares_network_; }
  bool IsHost() const { return SeesHostFiles() && shares_network_; }

  // The view of a caller in the service's own namespaces.
  static const CallerView& Host() {
    static const CallerView host;
    return host;
  }

 private:
  UniqueFd root_;
  bool shares_network_ = true;
};

}  // namespace helper
