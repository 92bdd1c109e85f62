// SPDX-License-Identifier: MIT
// helper-client --self-check: what a user needs to know when calls fail,
// one line per check, each either fine or the problem with its fix.
#pragma once

#include <cstdio>

namespace helper {

// Runs every check in order, printing one line each on `out`. Returns the
// exit status: 0 when all is well, 1 otherwise. Starts the service when it
// is not running, and probes 127.0.0.1 through it.
int RunSelfCheck(std::FILE* out);

}  // namespace helper
