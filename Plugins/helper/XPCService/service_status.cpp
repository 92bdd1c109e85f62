// SPDX-License-Identifier: MIT
#include "XPCService/service_status.h"

#include "XPCService/snmp_failures.h"
#include "XPCService/snmp_settings.h"
#include "common/status_request.h"

namespace helper {

std::string ServiceStatusFor(const CallerView& caller) {
  ServiceStatus status;
  status.sees_host_files = caller.SeesHostFiles();
  status.shares_network = caller.SharesNetwork();
  // A sandbox learns what it may do, nothing of the host: not where the
  // user keeps settings, nor which printers failed for whom.
  if (!caller.IsHost()) return FormatServiceStatus(status);

  using snmp_settings::FileRole;
  using snmp_settings::SettingsFile;
  for (const snmp_settings::SettingsFileSummary& file :
       snmp_settings::JudgeSettingsFilesForStatus()) {
    StatusFile shown;
    shown.role = file.role == FileRole::kUser ? StatusFile::Role::kUser
                                              : StatusFile::Role::kAdministrator;
    shown.path = file.path;
    switch (file.state) {
      case SettingsFile::State::kAbsent:
        shown.state = StatusFile::State::kAbsent;
        shown.detail = file.reason;
        break;
      case SettingsFile::State::kUsed:
        shown.state = StatusFile::State::kUsed;
        shown.detail = std::to_string(file.sections);
        break;
      case SettingsFile::State::kRefused:
        shown.state = StatusFile::State::kRefused;
        shown.detail = file.reason;
        break;
    }
    status.files.push_back(std::move(shown));
  }
  for (const SnmpFailure& failure : RecentSnmpFailures()) {
    status.failures.push_back({StatusTime(failure.at_ns / 1000000000), failure.printer,
                               failure.user, failure.reason});
  }
  return FormatServiceStatus(status);
}

}  // namespace helper
