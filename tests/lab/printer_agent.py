#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The lab's second SNMP agent, built on pysnmp's command responder.

It serves a printer-like set of fixed values with the types printers send,
so that the GET is checked against an encoder that none of us wrote:

  sysDescr.0      1.3.6.1.2.1.1.1.0                OCTET STRING, 200 bytes
  sysObjectID.0   1.3.6.1.2.1.1.2.0                OBJECT IDENTIFIER
  sysUpTime.0     1.3.6.1.2.1.1.3.0                TimeTicks 123456789
  ifSpeed.1       1.3.6.1.2.1.2.2.1.5.1            Gauge32 4294967295
  ifPhysAddress.1 1.3.6.1.2.1.2.2.1.6.1            OCTET STRING, 6 bytes
  ipAdEntAddr     1.3.6.1.2.1.4.20.1.1.192.0.2.20  IpAddress 192.0.2.20
  hrPrinterStatus 1.3.6.1.2.1.25.3.5.1.1.1         INTEGER 3 (idle)
  prtMarkerLifeCount.1.1
                  1.3.6.1.2.1.43.10.2.1.4.1.1      Counter32 2987654321
  console text    1.3.6.1.2.1.43.16.5.1.2.1.1      OCTET STRING, 300 bytes
  1.3.6.1.4.1.99999.2.1.0                          Opaque
  1.3.6.1.4.1.99999.2.2.0                          tooBig, no binding at all
  1.3.6.1.4.1.99999.3.N.0                          binary strings and counters:
    N = 1 OCTET STRING 00 1F 12 30 47 00 (a MAC with NULs)
        2 OCTET STRING 00 04 (an error bitmask)
        3 OCTET STRING 00 00 01 01 00 00 00 00 (a DateAndTime)
        4 OCTET STRING "Lab printer" and two NULs
        5 OCTET STRING 00
        6 OCTET STRING "Lab", NUL, "printer"
        7 Counter32 123456
        8 Counter32 3000000000
        9 Gauge32 2147483647
       10 OCTET STRING 01 00 00 00 (a number sent as bytes)
  1.3.6.1.4.1.99999.4.N.0                          OCTET STRING "Genuine", but first:
    N = 1 a forged GetRequest-type PDU (tag A0) with another request id and
          community "intruder" whose value is "Forged" (it must not be taken)
        2 a GetResponse with another request id whose value is "Stale",
          then the real answer
        3 a junk datagram from another port (127.0.0.2, ephemeral), then
          0.2 s later the real answer (the real one must still be read)
  1.3.6.1.4.1.99999.5.1.0                          OCTET STRING, a hostile name:
        ESC ]0;title BEL ESC [31m "Lab printer" LF "second line"
        (a client that prints it must not hand these bytes to a terminal)

Usage: printer_agent.py ADDRESS PORT        v1 and v2c, read community "public"
       printer_agent.py ADDRESS PORT v3     SNMPv3 only, with the USM users below

The SNMPv3 users have the auth passphrase "lab auth passphrase" and the
privacy passphrase "lab priv passphrase", and are named as in snmpd-v3.conf:
v3-none (noAuthNoPriv), v3-sha256 (authNoPriv), v3-md5-des, v3-sha-des,
v3-sha-aes, and MD5 and SHA users with AES-192 and AES-256 whose privacy key
must be extended: v3-md5-aes192 etc. by appending the hash of the key so far
(the Blumenthal AES draft), v3-md5-aes192c etc. by running the passphrase
steps again on the key so far (the rule of the Reeder 3DES draft).
"""

import socket
import sys
import time

from pyasn1.codec.ber import decoder, encoder
from pysnmp.carrier.asyncore.dgram import udp
from pysnmp.entity import config, engine
from pysnmp.entity.rfc3413 import cmdrsp, context
from pysnmp.proto.api import v1, v2c
from pysnmp.proto.proxy import rfc2576
from pysnmp.smi import error

SYS_DESCR = ("Lab printer 9000 series, colour laser, duplex unit, two paper trays, "
             "firmware 4.12.7 build 2026-11-30, network card 3.1 with IPv4 and IPv6, "
             "web server, IPP, LPD and raw port printing, page description languages...")[:200]
CONSOLE_TEXT = ("Tray 2 empty \u2013 load paper. " * 12).encode()[:300]
MAC = bytes.fromhex("008077 31A24F".replace(" ", ""))
HOSTILE_NAME = b"\x1b]0;title\x07\x1b[31mLab printer\nsecond line"
BEFORE_BASE = (1, 3, 6, 1, 4, 1, 99999, 4)
# Request ids of three bytes: never the 16-bit id of the request.
OTHER_ID = 70000

assert len(SYS_DESCR) == 200 and len(CONSOLE_TEXT) == 300


AUTH_PASSPHRASE = "lab auth passphrase"
PRIV_PASSPHRASE = "lab priv passphrase"
# Which pysnmp class extends the key how, as its source reads: the
# "Blumenthal" ones append the hash of the key so far, the plain
# usmAesCfb192/256 ones localise a passphrase made of the key so far.
V3_USERS = [
    ("v3-none", config.usmNoAuthProtocol, config.usmNoPrivProtocol),
    ("v3-sha256", config.usmHMAC192SHA256AuthProtocol, config.usmNoPrivProtocol),
    ("v3-md5-des", config.usmHMACMD5AuthProtocol, config.usmDESPrivProtocol),
    ("v3-sha-des", config.usmHMACSHAAuthProtocol, config.usmDESPrivProtocol),
    ("v3-sha-aes", config.usmHMACSHAAuthProtocol, config.usmAesCfb128Protocol),
]
for auth_name, auth in (("md5", config.usmHMACMD5AuthProtocol),
                        ("sha", config.usmHMACSHAAuthProtocol)):
    V3_USERS += [
        ("v3-%s-aes192" % auth_name, auth, config.usmAesBlumenthalCfb192Protocol),
        ("v3-%s-aes256" % auth_name, auth, config.usmAesBlumenthalCfb256Protocol),
        ("v3-%s-aes192c" % auth_name, auth, config.usmAesCfb192Protocol),
        ("v3-%s-aes256c" % auth_name, auth, config.usmAesCfb256Protocol),
    ]


def add_v3_users(snmp_engine):
    for name, auth, priv in V3_USERS:
        if auth == config.usmNoAuthProtocol:
            config.addV3User(snmp_engine, name)
            level = "noAuthNoPriv"
        elif priv == config.usmNoPrivProtocol:
            config.addV3User(snmp_engine, name, auth, AUTH_PASSPHRASE)
            level = "authNoPriv"
        else:
            config.addV3User(snmp_engine, name, auth, AUTH_PASSPHRASE, priv, PRIV_PASSPHRASE)
            level = "authPriv"
        config.addVacmUser(snmp_engine, 3, name, level, (1, 3, 6))


def main():
    address, port = sys.argv[1], int(sys.argv[2])
    if sys.argv[3:] not in ([], ["v3"]):
        sys.exit("usage: printer_agent.py ADDRESS PORT [v3]")
    v3 = sys.argv[3:] == ["v3"]
    snmp_engine = engine.SnmpEngine()
    config.addTransport(snmp_engine, udp.domainName,
                        udp.UdpTransport().openServerMode((address, port)))
    if v3:
        add_v3_users(snmp_engine)
    else:
        config.addV1System(snmp_engine, "lab-area", "public")
        for model in (1, 2):  # v1 and v2c
            config.addVacmUser(snmp_engine, model, "lab-area", "noAuthNoPriv", (1, 3, 6))

    snmp_context = context.SnmpContext(snmp_engine)
    builder = snmp_context.getMibInstrum().getMibBuilder()
    MibScalar, MibScalarInstance = builder.importSymbols(
        "SNMPv2-SMI", "MibScalar", "MibScalarInstance")

    # The engine's own system group, with fixed values.
    descr, object_id, up_time = builder.importSymbols(
        "__SNMPv2-MIB", "sysDescr", "sysObjectID", "sysUpTime")
    descr.syntax = descr.syntax.clone(SYS_DESCR)
    object_id.syntax = object_id.syntax.clone((1, 3, 6, 1, 4, 1, 99999, 2, 1))
    up_time.syntax = v2c.TimeTicks(123456789)

    class TooBig(MibScalarInstance):
        def getValue(self, name, idx):
            raise error.TooBigError(name=name, idx=idx)

    objects = [
        ((1, 3, 6, 1, 2, 1, 2, 2, 1, 5), (1,), v2c.Gauge32(4294967295), MibScalarInstance),
        ((1, 3, 6, 1, 2, 1, 2, 2, 1, 6), (1,), v2c.OctetString(MAC), MibScalarInstance),
        ((1, 3, 6, 1, 2, 1, 4, 20, 1, 1), (192, 0, 2, 20), v2c.IpAddress("192.0.2.20"),
         MibScalarInstance),
        ((1, 3, 6, 1, 2, 1, 25, 3, 5, 1, 1), (1,), v2c.Integer(3), MibScalarInstance),
        ((1, 3, 6, 1, 2, 1, 43, 10, 2, 1, 4), (1, 1), v2c.Counter32(2987654321),
         MibScalarInstance),
        ((1, 3, 6, 1, 2, 1, 43, 16, 5, 1, 2), (1, 1), v2c.OctetString(CONSOLE_TEXT),
         MibScalarInstance),
        ((1, 3, 6, 1, 4, 1, 99999, 2, 1), (0,), v2c.Opaque(b"\x9f\x78\x04\x42\xf6\x00\x00"),
         MibScalarInstance),
        ((1, 3, 6, 1, 4, 1, 99999, 2, 2), (0,), v2c.Integer(0), TooBig),
    ]
    binary_and_counters = [
        v2c.OctetString(bytes.fromhex("001F12304700")),
        v2c.OctetString(bytes.fromhex("0004")),
        v2c.OctetString(bytes.fromhex("0000010100000000")),
        v2c.OctetString(b"Lab printer\x00\x00"),
        v2c.OctetString(b"\x00"),
        v2c.OctetString(b"Lab\x00printer"),
        v2c.Counter32(123456),
        v2c.Counter32(3000000000),
        v2c.Gauge32(2147483647),
        v2c.OctetString(bytes.fromhex("01000000")),
    ]
    for n, value in enumerate(binary_and_counters, start=1):
        objects.append(((1, 3, 6, 1, 4, 1, 99999, 3, n), (0,), value, MibScalarInstance))
    for n in (1, 2, 3):
        objects.append((BEFORE_BASE + (n,), (0,), v2c.OctetString(b"Genuine"), MibScalarInstance))
    objects.append(((1, 3, 6, 1, 4, 1, 99999, 5, 1), (0,), v2c.OctetString(HOSTILE_NAME),
                    MibScalarInstance))
    symbols = {}
    for i, (name, index, value, kind) in enumerate(objects):
        symbols["scalar%d" % i] = MibScalar(name, value.clone())
        symbols["instance%d" % i] = kind(name, index, value)
    builder.exportSymbols("__LAB-PRINTER", **symbols)

    # For tooBig, pysnmp's v1 answer would echo the request's bindings; the
    # answer wanted here is the other one agents send, with no binding at all
    # (the form the v2 rules prescribe), still in pysnmp's own encoding.
    v2_to_v1 = rfc2576.v2ToV1

    def without_bindings_when_too_big(v2_pdu, orig_v1_pdu=None):
        v1_pdu = v2_to_v1(v2_pdu, orig_v1_pdu)
        if int(v1.apiPDU.getErrorStatus(v1_pdu)) == 1:
            v1.apiPDU.setVarBinds(v1_pdu, [])
        return v1_pdu

    rfc2576.v2ToV1 = without_bindings_when_too_big

    cmdrsp.GetCommandResponder(snmp_engine, snmp_context)
    if not v3:
        send_first_for_some_objects(snmp_engine)
    snmp_engine.transportDispatcher.jobStarted(1)
    try:
        snmp_engine.transportDispatcher.runDispatcher()
    finally:
        snmp_engine.transportDispatcher.closeDispatcher()


def v1_message(pdu, request_id, community, oid, value):
    v1.apiPDU.setDefaults(pdu)
    v1.apiPDU.setRequestID(pdu, request_id)
    v1.apiPDU.setVarBinds(pdu, [(oid, v1.OctetString(value))])
    message = v1.Message()
    v1.apiMessage.setDefaults(message)
    v1.apiMessage.setCommunity(message, community)
    v1.apiMessage.setPDU(message, pdu)
    return encoder.encode(message)


def send_first_for_some_objects(snmp_engine):
    """Puts the datagrams of the 99999.4.N objects in front of the engine's answer."""
    dispatcher = snmp_engine.transportDispatcher
    answer = snmp_engine._SnmpEngine__receiveMessageCbFun
    other_port = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other_port.bind(("127.0.0.2", 0))

    def receive(dispatcher_, domain, address, whole):
        try:
            request, _ = decoder.decode(bytes(whole), asn1Spec=v1.Message())
            pdu = v1.apiMessage.getPDU(request)
            oid = tuple(v1.apiPDU.getVarBinds(pdu)[0][0])
        except Exception:  # not a v1 GetRequest: the engine's business
            oid = ()
        if oid[:-2] == BEFORE_BASE:
            case = oid[-2]
            if case == 1:
                dispatcher.sendMessage(v1_message(v1.GetRequestPDU(), OTHER_ID, "intruder", oid,
                                                  b"Forged"), domain, address)
            elif case == 2:
                dispatcher.sendMessage(v1_message(v1.GetResponsePDU(), OTHER_ID + 1, "public",
                                                  oid, b"Stale"), domain, address)
            elif case == 3:
                other_port.sendto(b"junk", (address[0], address[1]))
                time.sleep(0.2)
        return answer(dispatcher_, domain, address, whole)

    dispatcher.unregisterRecvCbFun()
    dispatcher.registerRecvCbFun(receive)


if __name__ == "__main__":
    main()
