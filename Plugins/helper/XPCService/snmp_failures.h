// SPDX-License-Identifier: MIT
// The service's memory of its last SNMP failures: which printer, as which
// user, why and when. Kept so that `helper-client --self-check` can show
// them where no system log exists; never holds a secret. Every entry goes to
// syslog as well.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace helper {

struct SnmpFailure {
  std::string printer;  // "192.0.2.10:161"
  std::string user;     // the v3 user, or empty for a community GET
  std::string reason;
  int64_t at_ns = 0;  // the real-time clock
};

// The entries kept; older ones make room for newer.
inline constexpr size_t kSnmpFailuresKept = 16;

// Each text kept is cut to this many bytes (where a character starts): a
// printer's text comes from a caller's request.
inline constexpr size_t kSnmpFailureTextMax = 256;

// Logs one failure (LOG_ERR) and keeps it. `reason` never holds a secret.
void ReportSnmpFailure(std::string_view printer, std::string_view user, std::string_view reason);

// The kept failures, oldest first.
std::vector<SnmpFailure> RecentSnmpFailures();

}  // namespace helper
