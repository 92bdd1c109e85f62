// SPDX-License-Identifier: MIT
#include "XPCService/snmp_failures.h"

#include <syslog.h>
#include <time.h>

#include <deque>
#include <mutex>

#include "base/text_rules.h"

namespace helper {

namespace {

std::mutex gMutex;
std::deque<SnmpFailure> gFailures;

std::string Kept(std::string_view text) {
  return std::string(text::CutAtCharBoundary(text, kSnmpFailureTextMax));
}

int64_t RealTimeNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

void ReportSnmpFailure(std::string_view printer, std::string_view user, std::string_view reason) {
  SnmpFailure failure{Kept(printer), Kept(user), Kept(reason), RealTimeNs()};
  if (failure.user.empty()) {
    ::syslog(LOG_ERR, "helper - SNMP GET from %s failed: %s", failure.printer.c_str(),
             failure.reason.c_str());
  } else {
    ::syslog(LOG_ERR, "helper - SNMPv3 GET from %s as user \"%s\" failed: %s",
             failure.printer.c_str(), failure.user.c_str(), failure.reason.c_str());
  }
  const std::lock_guard lock(gMutex);
  if (gFailures.size() == kSnmpFailuresKept) gFailures.pop_front();
  gFailures.push_back(std::move(failure));
}

std::vector<SnmpFailure> RecentSnmpFailures() {
  const std::lock_guard lock(gMutex);
  return {gFailures.begin(), gFailures.end()};
}

}  // namespace helper
