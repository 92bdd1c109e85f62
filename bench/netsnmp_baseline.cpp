#include "netsnmp_baseline.h"

#include <cstdlib>
#include <cstring>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// snmp_comstr_parse is exported but declared only in the library's own header.
#include <net-snmp/library/snmp_impl.h>

namespace bench {

namespace {

netsnmp_session g_session;

}  // namespace

void NetSnmpInit() {
  ::setenv("MIBS", "", 1);
  ::setenv("SNMPCONFPATH", "/nonexistent", 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  init_snmp("helper-bench");
  snmp_sess_init(&g_session);
  g_session.version = SNMP_VERSION_1;
}

size_t NetSnmpEncodeGet(const char* community, const char* oid_text, uint16_t request_id,
                        uint8_t* first) {
  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
  if (pdu == nullptr) return 0;
  // What sending on a v1 session fills in before it builds the message.
  pdu->version = SNMP_VERSION_1;
  pdu->reqid = request_id;
  pdu->msgid = request_id;
  pdu->community_len = std::strlen(community);
  pdu->community = static_cast<u_char*>(std::malloc(pdu->community_len));
  if (pdu->community == nullptr) {
    snmp_free_pdu(pdu);
    return 0;
  }
  std::memcpy(pdu->community, community, pdu->community_len);
  oid name[MAX_OID_LEN];
  size_t name_length = MAX_OID_LEN;
  if (read_objid(oid_text, name, &name_length) == 0) {
    snmp_free_pdu(pdu);
    return 0;
  }
  snmp_add_null_var(pdu, name, name_length);
  // The library grows the buffer itself when it has to; as when it sends, it
  // starts from a buffer of its usual size, taken per message.
  size_t packet_length = SNMP_MAX_MSG_SIZE;
  u_char* packet = static_cast<u_char*>(std::malloc(packet_length));
  size_t offset = 0;
  size_t out = 0;
  if (packet != nullptr && snmp_build(&packet, &packet_length, &offset, &g_session, pdu) == 0) {
#ifdef NETSNMP_USE_REVERSE_ASNENCODING
    // Built from the end backwards: the message is the last `offset` bytes.
    *first = packet[packet_length - offset];
    out = offset;
#else
    *first = packet[0];
    out = offset;
#endif
  }
  std::free(packet);
  snmp_free_pdu(pdu);
  return out;
}

bool NetSnmpDecodeFirst(const uint8_t* message, size_t length, long* number, std::string* text) {
  netsnmp_pdu* pdu = snmp_pdu_create(0);
  if (pdu == nullptr) return false;
  u_char community[256];
  size_t community_length = sizeof community;
  long version = 0;
  size_t left = length;
  u_char* data = snmp_comstr_parse(const_cast<u_char*>(message), &left, community,
                                   &community_length, &version);
  bool ok = false;
  if (data != nullptr && snmp_pdu_parse(pdu, data, &left) == 0 && pdu->variables != nullptr) {
    const netsnmp_variable_list* var = pdu->variables;
    if (var->type == ASN_INTEGER && var->val.integer != nullptr) {
      *number = *var->val.integer;
      ok = true;
    } else if (var->type == ASN_OCTET_STR && var->val.string != nullptr) {
      text->assign(reinterpret_cast<const char*>(var->val.string), var->val_len);
      ok = true;
    }
  }
  snmp_free_pdu(pdu);
  return ok;
}

}  // namespace bench
