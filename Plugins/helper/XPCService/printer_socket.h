// SPDX-License-Identifier: MIT
// What every GET does with its printer's socket, whichever envelope its
// messages travel in: the numeric address, a UDP socket connected to it, and
// the reading of datagrams until the answer, the end of the wait, a cancel
// or the caller's hang-up.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "XPCService/snmp_get.h"
#include "base/unique_fd.h"

namespace helper::detail {

// The printer's numeric IPv4 address (white space and line breaks around it
// trimmed as the GET trims them) at `port`; nullopt for anything else, a
// host name included: no name is looked up.
std::optional<sockaddr_in> ResolvePrinter(const char* address, uint16_t port);

// A UDP socket connected to the printer, so that it takes datagrams from the
// printer's address and port only; invalid when it cannot be made.
UniqueFd ConnectToPrinter(const sockaddr_in& printer);

// What a received datagram is to the exchange waiting for it.
enum class Verdict : uint8_t {
  kSkip,  // not the answer: read on
  kTake,  // the answer
  kEnd,   // the end of the exchange without an answer, at once
};

// Reads datagrams of at most `buffer_size` bytes until `judge` takes one
// (kSnmpSuccess with it) or ends the exchange, or the deadline passes
// (kSnmpNoAnswer); kSnmpCancelled once the cancel flag is set or the caller
// of the thread's call (CurrentCallerFd) has hung up.
Exchanged ReceiveAnswer(int sock, std::chrono::steady_clock::time_point deadline,
                        size_t buffer_size,
                        const std::function<Verdict(std::span<const uint8_t>)>& judge);

}  // namespace helper::detail
