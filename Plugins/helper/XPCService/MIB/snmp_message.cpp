// SNMP message encoding and decoding.
