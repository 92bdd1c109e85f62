// SPDX-License-Identifier: MIT
#include "XPCService/printer_socket.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "XPCService/service_state.h"
#include "base/text_rules.h"
#include "platform/caller_watch.h"

namespace helper::detail {

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

bool Cancelled() { return gCancelFlag.load(std::memory_order_relaxed) != 0; }

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

}  // namespace

std::optional<sockaddr_in> ResolvePrinter(const char* address, uint16_t port) {
  if (address == nullptr) return std::nullopt;
  const std::string host(text::TrimNewlines(text::TrimWhitespace(address)));
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  const AddrInfoList list(found);
  if (found->ai_addrlen != sizeof(sockaddr_in)) return std::nullopt;
  sockaddr_in printer{};
  std::memcpy(&printer, found->ai_addr, sizeof printer);
  return printer;
}

UniqueFd ConnectToPrinter(const sockaddr_in& printer) {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock && ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&printer),
                        sizeof printer) != 0) {
    sock.reset();
  }
  return sock;
}

Exchanged ReceiveAnswer(int sock, std::chrono::steady_clock::time_point deadline,
                        size_t buffer_size,
                        const std::function<Verdict(std::span<const uint8_t>)>& judge) {
  // Reads until the answer or the end of the wait, skipping whatever is not
  // the answer. The caller's connection is watched beside the socket: once
  // it is closed nobody is left to read the answer, so the wait ends there.
  // Once the deadline has passed, at most one more queued datagram is read.
  // Not zeroed: a v3 GET reads into 64 KiB, and zeroing them cost more than
  // the rest of its work. Each datagram is judged in a copy of its own
  // length, which the answer then keeps: what the judge took may point into
  // the bytes it saw.
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(buffer_size);
  for (;;) {
    const int left = RemainingMs(deadline);
    pollfd watched[2] = {{sock, POLLIN, 0}, {CurrentCallerFd(), 0, 0}};
    const int ready = ::poll(watched, 2, left);
    if (ready < 0 && errno == EINTR) continue;
    if ((watched[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return {kSnmpCancelled, {}};
    // A cancel is seen once the wait has ended or a datagram has come, never
    // in the middle of the wait.
    if (Cancelled()) return {kSnmpCancelled, {}};
    if (ready <= 0 || watched[0].revents == 0) return {};
    // An error that an ICMP message queued (port unreachable) is taken off
    // by this read and skipped like any other datagram that is no answer.
    const ssize_t received = ::recv(sock, buffer.get(), buffer_size, MSG_DONTWAIT);
    if (received > 0) {
      std::vector<uint8_t> datagram(buffer.get(), buffer.get() + received);
      switch (judge(datagram)) {
        case Verdict::kTake:
          return {kSnmpSuccess, std::move(datagram)};
        case Verdict::kEnd:
          return {};
        case Verdict::kSkip:
          break;
      }
    }
    if (left == 0) return {};
  }
}

}  // namespace helper::detail
