// SPDX-License-Identifier: MIT
// The service's answer to its own status request (common/status_request.h):
// how it sees the caller, and for a caller in its own namespaces the
// settings files it reads, judged now, and the SNMP failures it kept.
#pragma once

#include <string>

#include "platform/caller_view.h"

namespace helper {

std::string ServiceStatusFor(const CallerView& caller);

}  // namespace helper
