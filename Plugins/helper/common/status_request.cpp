// SPDX-License-Identifier: MIT
#include "common/status_request.h"

#include <time.h>

#include <cstdio>
#include <initializer_list>

#include "base/text_rules.h"

namespace helper {

namespace {

constexpr std::string_view kFirstLine = "status 1";

constexpr std::string_view RoleWord(StatusFile::Role role) {
  return role == StatusFile::Role::kUser ? "user" : "administrator";
}

constexpr std::string_view StateWord(StatusFile::State state) {
  switch (state) {
    case StatusFile::State::kAbsent: return "absent";
    case StatusFile::State::kUsed: return "used";
    case StatusFile::State::kRefused: return "refused";
  }
  return "absent";
}

void AddRecord(std::string* out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (const std::string_view field : fields) {
    if (!first) out->push_back('\t');
    out->append(field);
    first = false;
  }
  out->push_back('\n');
}

}  // namespace

std::string StatusField(std::string_view text) {
  std::string field;
  field.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      field += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      field += escaped;
    } else {
      field.push_back(c);
    }
  }
  return field;
}

std::string StatusTime(int64_t seconds) {
  const time_t at = static_cast<time_t>(seconds);
  tm utc{};
  if (::gmtime_r(&at, &utc) == nullptr) return "?";
  char text[32];
  if (::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) return "?";
  return text;
}

std::string FormatServiceStatus(const ServiceStatus& status) {
  std::string out(kFirstLine);
  out.push_back('\n');
  AddRecord(&out, {"caller", status.sees_host_files ? "host-files" : "own-files",
                   status.shares_network ? "network" : "no-network"});
  for (const StatusFile& file : status.files) {
    AddRecord(&out, {"file", RoleWord(file.role), StateWord(file.state), StatusField(file.path),
                     StatusField(file.detail)});
  }
  for (const StatusFailure& failure : status.failures) {
    AddRecord(&out, {"failure", StatusField(failure.time), StatusField(failure.printer),
                     StatusField(failure.user), StatusField(failure.reason)});
  }
  return out;
}

std::optional<ServiceStatus> ParseServiceStatus(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  const std::vector<std::string_view> lines = text::SplitAt(text, '\n');
  if (lines.empty() || lines[0] != kFirstLine) return std::nullopt;
  ServiceStatus status;
  bool caller_seen = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string_view> f = text::SplitAt(lines[i], '\t');
    if (f[0] == "caller") {
      if (f.size() != 3 || caller_seen) return std::nullopt;
      if (f[1] != "host-files" && f[1] != "own-files") return std::nullopt;
      if (f[2] != "network" && f[2] != "no-network") return std::nullopt;
      status.sees_host_files = f[1] == "host-files";
      status.shares_network = f[2] == "network";
      caller_seen = true;
    } else if (f[0] == "file") {
      if (f.size() != 5) return std::nullopt;
      StatusFile file;
      if (f[1] == "user") {
        file.role = StatusFile::Role::kUser;
      } else if (f[1] == "administrator") {
        file.role = StatusFile::Role::kAdministrator;
      } else {
        return std::nullopt;
      }
      if (f[2] == "absent") {
        file.state = StatusFile::State::kAbsent;
      } else if (f[2] == "used") {
        file.state = StatusFile::State::kUsed;
      } else if (f[2] == "refused") {
        file.state = StatusFile::State::kRefused;
      } else {
        return std::nullopt;
      }
      file.path = f[3];
      file.detail = f[4];
      status.files.push_back(std::move(file));
    } else if (f[0] == "failure") {
      if (f.size() != 5) return std::nullopt;
      status.failures.push_back(
          {std::string(f[1]), std::string(f[2]), std::string(f[3]), std::string(f[4])});
    }
  }
  // Without its caller record a reply cannot say what the caller may do.
  if (!caller_seen) return std::nullopt;
  return status;
}

}  // namespace helper
