// SPDX-License-Identifier: MIT
// The baseline beside our SNMP codec: the same two jobs done by the library
// most users would reach for. Kept in its own file so that its headers (C,
// with macros of their own) meet none of ours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// Once per process, before the first call below: no MIB files, no
// configuration files.
void NetSnmpInit();

// Builds a v1 GET PDU for the dotted-decimal `oid` with `community` and
// serialises it. Returns the message length (0 on failure); `first` receives
// its first byte, so the work cannot be optimised away.
size_t NetSnmpEncodeGet(const char* community, const char* oid, uint16_t request_id,
                        uint8_t* first);

// Parses a whole v1 message and reads the first binding's value: INTEGER into
// `*number`, OCTET STRING into `*text`. False when it cannot.
bool NetSnmpDecodeFirst(const uint8_t* message, size_t length, long* number, std::string* text);

}  // namespace bench
