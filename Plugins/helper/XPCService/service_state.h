// SPDX-License-Identifier: MIT
// Process-wide values of the service. They live as long as the process and are
// shared by every connection and request. Each is an atomic read and written
// whole with relaxed ordering: nothing else is published together with them.
#pragma once

#include <atomic>
#include <cstdint>

namespace helper {

// Wait for an SNMP answer in milliseconds; only the low 32 bits are used.
extern std::atomic<int64_t> gSnmpTimeout;  // 250
// Stored from requests; nothing reads it.
extern std::atomic<int32_t> gSnmpRetries;  // 3
// Not 0: a running SNMP GET ends with -1 at its next check.
extern std::atomic<int32_t> gCancelFlag;  // 0
// Type tag of the value decoded last.
extern std::atomic<uint8_t> gtype;  // 0

// Sets the file-creation mask to 002: at start, and again before each
// creation; never restored.
void SetCreationMask();

}  // namespace helper
