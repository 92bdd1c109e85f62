// SPDX-License-Identifier: MIT
// The GET's reading of an answer held against a parser we did not write.
// Each input is one datagram. net-snmp's library parses it; wherever it
// accepts a response PDU with at least one binding, the reply our decoding
// gives (DecodeAnswer and ReplyFor, as the service calls them) for every
// expected type and flag must be exactly the one the README's table derives
// from the type and content bytes net-snmp found for the first binding.
// Where the two parsers disagree on what is well formed, the rules written
// in the README hold; Expected() below carries them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "XPCService/snmp_get.h"
#include "base/text_rules.h"
#include "snmp_answer_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> datagram(data, size);
  const std::optional<oracle::Binding> binding = oracle::NetSnmpFirstBinding(datagram);
  // Text (4) against one of the other expected types, which the service
  // treats alike; which one turns with the input's length.
  const int32_t others[] = {0, 2, 6, -1};
  for (const int32_t expected_type : {4, others[size % 4]}) {
    for (const int32_t flag : {0, 1, 2}) {
      const std::string ours =
          helper::detail::ReplyFor(helper::detail::DecodeAnswer(datagram, expected_type, flag));
      // Whatever net-snmp thinks of the datagram, the reply is UTF-8.
      if (!helper::text::IsValidUtf8(ours)) __builtin_trap();
      if (!binding) continue;
      const std::string theirs = oracle::Expected(*binding, expected_type, flag);
      if (ours != theirs) {
        std::fprintf(stderr, "type %02X, %zu content bytes, iType %d, flag %d\n  ours:   %s\n"
                     "  theirs: %s\n", binding->tag, binding->content.size(), expected_type,
                     flag, ours.c_str(), theirs.c_str());
        __builtin_trap();
      }
    }
  }
  return 0;
}
