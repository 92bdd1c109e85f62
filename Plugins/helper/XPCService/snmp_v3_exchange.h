// SPDX-License-Identifier: MIT
// The GET's exchange with a printer that speaks SNMPv3 (the User-based
// Security Model): the printer's engine is discovered when it is not yet
// known, then the GetRequest travels in a v3 message, authenticated and
// encrypted as the user's level asks, all inside the query's one wait.
//
// Whatever arrives that fails a check of RFC 3414 §3.2 is discarded and
// counted, and the wait goes on: only an authentic answer (or an authentic
// Report that refuses us) ends the GET before its wait, and only an
// authenticated message changes what the process keeps of an engine. A GET
// that ends without a value reports why through ReportSnmpFailure.
#pragma once

#include <span>

#include "XPCService/MIB/snmp_security.h"
#include "XPCService/snmp_get.h"

namespace helper::detail {

// `pdu` is the encoded GetRequest PDU (the request id inside it is the one
// the answer must carry). On success `datagram` holds the answer's
// GetResponse PDU, decrypted and verified; the codes are those of
// ExchangeWithPrinter.
Exchanged ExchangeV3WithPrinter(const char* address, const snmp::UsmUser& user,
                                std::span<const uint8_t> pdu, const SnmpSettings& settings);

}  // namespace helper::detail
