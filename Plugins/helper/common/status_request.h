// SPDX-License-Identifier: MIT
// The service's own status request, beside the seven operations: how the
// service sees its caller, which settings files it reads and what became of
// each, and the SNMP failures it kept. `helper-client --self-check` asks it,
// so that what the user is shown is the running service's view, not the
// view of the shell the check runs in.
//
// The reply is text, one record a line, fields separated by tabs:
//   status 1
//   caller <TAB> host-files | own-files <TAB> network | no-network
//   file <TAB> user | administrator <TAB> absent | used | refused <TAB> PATH <TAB> DETAIL
//   failure <TAB> TIME <TAB> PRINTER <TAB> USER <TAB> REASON
// DETAIL is why an absent file counts as absent, the number of sections of
// a used one, and the reason of a refusal. TIME is UTC, 2027-01-04T19:55:00Z;
// USER is empty for a community GET. No field holds a control character or a
// tab: those and the backslash travel as \xNN and \\, so a path with a line
// break in it can neither end a record nor reach a terminal. A sandboxed
// caller gets the first two lines only: the host's paths and failures are
// none of its business. Readers skip records they do not know.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace helper {

// Outside the protocol's selectors: MethodFromSelector never resolves it.
inline constexpr std::string_view kStatusSelector = "serviceStatus:reply:";

struct StatusFile {
  enum class Role { kUser, kAdministrator };
  enum class State { kAbsent, kUsed, kRefused };
  Role role = Role::kUser;
  State state = State::kAbsent;
  std::string path;
  std::string detail;
};

struct StatusFailure {
  std::string time;
  std::string printer;
  std::string user;
  std::string reason;
};

struct ServiceStatus {
  // How the service sees the caller that asked.
  bool sees_host_files = true;
  bool shares_network = true;
  std::vector<StatusFile> files;
  std::vector<StatusFailure> failures;
};

std::string FormatServiceStatus(const ServiceStatus& status);

// Nullopt when `text` is no status reply (no first line "status 1", a
// record of a known kind with the wrong fields).
std::optional<ServiceStatus> ParseServiceStatus(std::string_view text);

// `text` as one field: control characters, DEL and the backslash escaped.
std::string StatusField(std::string_view text);

// Seconds since the epoch as the reply's TIME.
std::string StatusTime(int64_t seconds);

}  // namespace helper
