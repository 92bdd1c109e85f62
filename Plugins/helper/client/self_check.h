// SPDX-License-Identifier: MIT
// helper-client --self-check: what a user needs to know when calls fail,
// one line per check, each either fine or the problem with its fix.
#pragma once

#include <cstdio>
#include <string>

#include "common/status_request.h"
#include "platform/transport_client.h"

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

// The lines of the service's status. For a caller the service serves as
// its own: each settings file it reads with what became of it (none, read,
// or refused with the reason), then each SNMP failure it kept. For any
// other caller, or when `sandboxed`: what the service may do for it (its
// files, its network). False when something there keeps calls from working
// (a refused file, no network); a kept failure is history and does not
// count.
bool ReportServiceStatus(std::FILE* out, const ServiceStatus& status, bool sandboxed);

// Where the check runs.
struct SelfCheckPlace {
  // Inside a Flatpak sandbox (/.flatpak-info is there): the service is the
  // host's, reached through the socket the app was given, never started
  // from here, and the host's own facilities are not this check's to see.
  bool sandboxed = false;
  ConnectOptions connect;
};
SelfCheckPlace ThisPlace();

// Runs every check in order, printing one line each on `out`. Returns the
// exit status: 0 when all is well, 1 otherwise. Outside a sandbox it starts
// the service when it is not running, and probes 127.0.0.1 through it.
int RunSelfCheck(std::FILE* out, const SelfCheckPlace& place = ThisPlace());

}  // namespace helper
