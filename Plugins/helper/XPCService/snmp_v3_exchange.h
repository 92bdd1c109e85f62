// SPDX-License-Identifier: MIT
// The GET's exchange with a printer that speaks SNMPv3 (the User-based
// Security Model): the printer's engine is discovered when it is not yet
// known, then the GetRequest travels in a v3 message, authenticated and
// encrypted as the user's level asks, all inside the query's one wait.
#pragma once

#include <span>

#include "XPCService/MIB/snmp_security.h"
#include "XPCService/snmp_get.h"

namespace helper::detail {

// `pdu` is the encoded GetRequest PDU (the request id inside it is the one
// the answer must carry). On success `datagram` holds the answer's
// GetResponse PDU, decrypted and verified; the codes are those of
// ExchangeWithPrinter (kSnmpNoAnswer for a refusing printer, at once).
Exchanged ExchangeV3WithPrinter(const char* address, const snmp::UsmUser& user,
                                std::span<const uint8_t> pdu, const SnmpSettings& settings);

}  // namespace helper::detail
