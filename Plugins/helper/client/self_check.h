// SPDX-License-Identifier: MIT
// helper-client --self-check: what a user needs to know when calls fail,
// one line per check, each either fine or the problem with its fix.
#pragma once

#include <cstdio>
#include <string>

#include "XPCService/snmp_settings_file.h"

namespace helper {

// A system daemon that the DNS-SD lookup needs, and what is known of it on
// this machine when it does not answer.
struct Daemon {
  const char* name;     // its Debian package, init script and systemd unit
  const char* program;  // installed when this is executable
  const char* run;      // how to start it by hand, as root
};
struct DaemonFacts {
  bool installed = false;
  bool systemd = false;      // systemd runs as init
  bool init_script = false;  // /etc/init.d/<name> is there
};

// The fix for a daemon that does not answer: installed, it only wants
// starting, by the init system that runs (no systemctl where systemd does
// not run); else it is installed first.
std::string DaemonFix(const Daemon& daemon, const DaemonFacts& facts);

// The settings files' lines alone: each file with what became of it (none,
// read, or refused with the reason). False when one is refused.
bool CheckSnmpSettingsFiles(std::FILE* out, const snmp_settings::SettingsPaths& paths);

// Runs every check in order, printing one line each on `out`. Returns the
// exit status: 0 when all is well, 1 otherwise. Starts the service when it
// is not running, and probes 127.0.0.1 through it.
int RunSelfCheck(std::FILE* out);

}  // namespace helper
