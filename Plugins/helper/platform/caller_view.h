// SPDX-License-Identifier: MIT
// Who a connection's caller is, as far as its reach goes: made once at
// accept and handed to every operation of that connection. A caller in the
// service's own mount and network namespaces is the host's caller and is
// served as it always was; a sandboxed caller (another mount namespace, a
// Flatpak app or a bubblewrap sandbox) has its paths resolved under its own
// root, and one outside the service's network namespace gets no network
// work.
#pragma once

#include <memory>
#include <string>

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

// Who is on the other end of `connection`, an accepted Unix stream socket:
// its process pinned by a pidfd, its mount and network namespaces compared
// with the service's, its root opened when it sees other files, and the
// process confirmed to be still the one that connected once all of that is
// read. Null when any step fails (`*error` says which): such a caller is
// refused, never taken for the host's. A caller in the service's own
// namespaces gets CallerView::Host() itself.
std::shared_ptr<const CallerView> IdentifyCaller(int connection, std::string* error);

// True, with one line in the system log naming `operation`, when `caller`
// may not have the service do network work for it: the operation then
// answers its failure form and sends nothing.
bool RefuseNetworkWork(const CallerView& caller, const char* operation);

namespace detail {

// How the caller's process is pinned: by the socket's own pidfd, or (on
// kernels without SO_PEERPIDFD) by opening one for the pid that SO_PEERCRED
// gives, which must hold the caller's end of the connection and be alive
// after the reads.
enum class PinBy { kPeerPidfd, kPeerPid };
std::shared_ptr<const CallerView> IdentifyCaller(int connection, PinBy pin, std::string* error);

}  // namespace detail

}  // namespace helper
