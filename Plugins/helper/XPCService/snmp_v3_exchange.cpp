// SPDX-License-Identifier: MIT
#include "XPCService/snmp_v3_exchange.h"

namespace helper::detail {

Exchanged ExchangeV3WithPrinter(const char*, const snmp::UsmUser&, std::span<const uint8_t>,
                                const SnmpSettings&) {
  return {};
}

}  // namespace helper::detail
