// SPDX-License-Identifier: MIT
// net-snmp's own library making one SNMP v1 GET of an INTEGER, as a program
// that links it would: the baseline for the plug-in library's blocking GET.
#pragma once

#include <memory>
#include <string>

namespace bench {

class NetSnmpGet {
 public:
  // `agent` a numeric IPv4 address, `oid` in dotted numbers.
  NetSnmpGet(const std::string& agent, const std::string& community, const std::string& oid);
  ~NetSnmpGet();
  NetSnmpGet(const NetSnmpGet&) = delete;
  NetSnmpGet& operator=(const NetSnmpGet&) = delete;

  // Opens a session, makes the GET and closes the session; true when it
  // read `expect`.
  bool OneSession(long expect);
  // The GET on a session opened once and kept.
  bool KeptSession(long expect);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace bench
