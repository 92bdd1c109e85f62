// SPDX-License-Identifier: MIT
// The envelope one printer's GET gets, asked once per GET from the two
// settings files as they are at that moment: the user's file first, then
// the administrator's; in a file the most specific section. A file that
// cannot be used refuses every GET until it is mended, and says why in the
// system log once per change of the file.
#pragma once

#include <cstdint>

#include "XPCService/MIB/snmp_security.h"
#include "XPCService/snmp_settings_file.h"

namespace helper::snmp_settings {

struct PrinterEnvelope {
  // A file cannot be used: the GET sends nothing and fails.
  bool refused = false;
  // What applies; version 1 with the request's community when no section
  // names the printer.
  snmp::PrinterSecurity security;
};

// `address` is the request's address text. An address that is no numeric
// IPv4 address matches no section (the GET fails on it anyway).
PrinterEnvelope EnvelopeForPrinter(const SettingsPaths& paths, const char* address);

// The printer's IPv4 address (host byte order) from the text a request
// carries, read as the GET reads it to send: numeric only, white space and
// line breaks around it allowed.
std::optional<uint32_t> PrinterAddress(const char* text);

// How often a GET found a settings file other than the one judged before
// (changed, replaced, made or removed) since the process started. Each time,
// every localised key was wiped.
uint64_t SettingsChanges();

// The envelope a section describes.
snmp::PrinterSecurity SecurityOf(const PrinterSection& section);

}  // namespace helper::snmp_settings

namespace helper::snmp_settings {

// One settings file as the service's status shows it: no section, no secret.
struct SettingsFileSummary {
  FileRole role = FileRole::kUser;
  SettingsFile::State state = SettingsFile::State::kAbsent;
  std::string path;
  std::string reason;  // as SettingsFile::reason
  size_t sections = 0;
};

// The files a GET would read now (this process's DefaultSettingsPaths, in
// the order a GET asks them; a path that is not set is left out), each
// judged afresh as that GET would judge it.
std::vector<SettingsFileSummary> JudgeSettingsFilesForStatus();

}  // namespace helper::snmp_settings
