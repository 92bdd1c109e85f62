// SPDX-License-Identifier: MIT
#include "netsnmp_session.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <cstdlib>
#include <vector>

namespace bench {

struct NetSnmpGet::State {
  std::string peer;
  std::string community;
  std::vector<oid> name;
  netsnmp_session* kept = nullptr;
};

namespace {

netsnmp_session* Open(const std::string& peer, const std::string& community) {
  netsnmp_session settings;
  snmp_sess_init(&settings);
  settings.version = SNMP_VERSION_1;
  settings.peername = const_cast<char*>(peer.c_str());
  settings.community = reinterpret_cast<u_char*>(const_cast<char*>(community.c_str()));
  settings.community_len = community.size();
  return snmp_open(&settings);
}

bool Get(netsnmp_session* session, const std::vector<oid>& name, long expect) {
  if (session == nullptr) return false;
  netsnmp_pdu* request = snmp_pdu_create(SNMP_MSG_GET);
  snmp_add_null_var(request, name.data(), name.size());
  netsnmp_pdu* response = nullptr;
  const int status = snmp_synch_response(session, request, &response);
  const bool ok = status == STAT_SUCCESS && response != nullptr &&
                  response->errstat == SNMP_ERR_NOERROR && response->variables != nullptr &&
                  response->variables->type == ASN_INTEGER &&
                  *response->variables->val.integer == expect;
  if (response != nullptr) snmp_free_pdu(response);
  return ok;
}

}  // namespace

NetSnmpGet::NetSnmpGet(const std::string& agent, const std::string& community,
                       const std::string& dotted)
    : state_(std::make_unique<State>()) {
  // No configuration files and no MIBs: the program knows its numbers.
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  ::setenv("MIBS", "", 1);
  init_snmp("helper-bench");
  state_->peer = "udp:" + agent + ":161";
  state_->community = community;
  for (const char* p = dotted.c_str(); *p != '\0';) {
    char* end = nullptr;
    state_->name.push_back(static_cast<oid>(std::strtoul(p, &end, 10)));
    p = *end == '.' ? end + 1 : end;
  }
}

NetSnmpGet::~NetSnmpGet() {
  if (state_->kept != nullptr) snmp_close(state_->kept);
}

bool NetSnmpGet::OneSession(long expect) {
  netsnmp_session* session = Open(state_->peer, state_->community);
  const bool ok = Get(session, state_->name, expect);
  if (session != nullptr) snmp_close(session);
  return ok;
}

bool NetSnmpGet::KeptSession(long expect) {
  if (state_->kept == nullptr) state_->kept = Open(state_->peer, state_->community);
  return Get(state_->kept, state_->name, expect);
}

}  // namespace bench
