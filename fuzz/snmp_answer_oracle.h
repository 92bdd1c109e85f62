// SPDX-License-Identifier: MIT
// The differential fuzzer's oracle: net-snmp's parse of a datagram, and the
// reply the README's table gives for a value of a type and content bytes.
// Kept apart from the fuzzer so that net-snmp's headers (C, with macros of
// their own) meet none of ours.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace oracle {

// The first binding's value as net-snmp found it: its type and the content
// bytes its header delimits.
struct Binding {
  uint8_t tag = 0;
  std::vector<uint8_t> content;
};

// nullopt unless net-snmp accepts the whole datagram as an SNMP message
// with a response PDU that carries at least one binding.
std::optional<Binding> NetSnmpFirstBinding(std::span<const uint8_t> datagram);

// The README's table: the reply for that value, asked for as `expected_type`
// with `rtn_char_flag`.
std::string Expected(const Binding& binding, int32_t expected_type, int32_t rtn_char_flag);

}  // namespace oracle
