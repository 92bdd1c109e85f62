// SPDX-License-Identifier: MIT
// The words snmpget (net-snmp 5.9) takes after -a, -x and -l, as it was seen
// to take them, and what it makes of each: the settings file takes the same
// words with the same meaning. snmp_settings_lab_test holds this table
// against snmpget itself; snmp_settings_file_test holds the reader to it.
//
// -a and -x take any beginning of one of their names, in any case; -l takes
// whole words only. An empty word, which snmpget takes for "none", is left
// out: the file refuses an empty value for every key.
#pragma once

namespace helper::test {

struct SnmpgetWord {
  char option;        // 'a', 'x' or 'l'
  const char* word;
  const char* means;  // the settings' own name for it; null: snmpget refuses it
};

inline constexpr SnmpgetWord kSnmpgetWords[] = {
    // -a: MD5, SHA (SHA1, SHA-1), SHA-224 ... SHA-512 with or without the
    // dash, and NOAUTH; a beginning shared by several names is the first.
    {'a', "M", "MD5"},         {'a', "md", "MD5"},          {'a', "MD5", "MD5"},
    {'a', "mD5", "MD5"},       {'a', "S", "SHA"},           {'a', "sh", "SHA"},
    {'a', "SHA", "SHA"},       {'a', "sha", "SHA"},         {'a', "SHA1", "SHA"},
    {'a', "SHA-", "SHA"},      {'a', "SHA-1", "SHA"},       {'a', "SHA2", "SHA-224"},
    {'a', "SHA22", "SHA-224"}, {'a', "SHA224", "SHA-224"},  {'a', "SHA-2", "SHA-224"},
    {'a', "SHA-22", "SHA-224"}, {'a', "sha-224", "SHA-224"}, {'a', "SHA25", "SHA-256"},
    {'a', "SHA256", "SHA-256"}, {'a', "sha256", "SHA-256"}, {'a', "SHA-25", "SHA-256"},
    {'a', "SHA-256", "SHA-256"}, {'a', "Sha-256", "SHA-256"}, {'a', "SHA3", "SHA-384"},
    {'a', "SHA38", "SHA-384"}, {'a', "SHA384", "SHA-384"},  {'a', "SHA-3", "SHA-384"},
    {'a', "SHA-38", "SHA-384"}, {'a', "SHA-384", "SHA-384"}, {'a', "SHA5", "SHA-512"},
    {'a', "SHA51", "SHA-512"}, {'a', "SHA512", "SHA-512"},  {'a', "SHA-5", "SHA-512"},
    {'a', "SHA-51", "SHA-512"}, {'a', "SHA-512", "SHA-512"}, {'a', "N", "none"},
    {'a', "NO", "none"},       {'a', "noa", "none"},        {'a', "NOAUT", "none"},
    {'a', "NOAUTH", "none"},   {'a', "noAuth", "none"},
    {'a', "MD-5", nullptr},    {'a', "MD5x", nullptr},      {'a', "SHAx", nullptr},
    {'a', "SHA_256", nullptr}, {'a', "SHA 256", nullptr},   {'a', "SHA-256x", nullptr},
    {'a', "SHA-2560", nullptr}, {'a', "SHA-12", nullptr},   {'a', "SHA11", nullptr},
    {'a', "SHA0", nullptr},    {'a', "SHA-2x", nullptr},    {'a', "HMAC-MD5", nullptr},
    {'a', "X", nullptr},       {'a', "none", nullptr},      {'a', "NOAUTHx", nullptr},
    {'a', "1.3.6.1.6.3.10.1.1.2", nullptr},
    // -x: DES, AES (AES128, AES-128), AES-192, AES-256, their -C kinds
    // (AES192C, AES-192-C, ...) and NOPRIV.
    {'x', "D", "DES"},         {'x', "de", "DES"},          {'x', "DES", "DES"},
    {'x', "des", "DES"},       {'x', "A", "AES"},           {'x', "ae", "AES"},
    {'x', "AES", "AES"},       {'x', "AES1", "AES"},        {'x', "AES12", "AES"},
    {'x', "AES128", "AES"},    {'x', "AES-", "AES"},        {'x', "AES-1", "AES"},
    {'x', "AES-12", "AES"},    {'x', "AES-128", "AES"},     {'x', "aes-128", "AES"},
    {'x', "AES19", "AES-192"}, {'x', "AES192", "AES-192"},  {'x', "AES-19", "AES-192"},
    {'x', "AES-192", "AES-192"}, {'x', "AES2", "AES-256"},  {'x', "AES25", "AES-256"},
    {'x', "AES256", "AES-256"}, {'x', "AES-2", "AES-256"},  {'x', "AES-25", "AES-256"},
    {'x', "AES-256", "AES-256"}, {'x', "aes-256", "AES-256"},
    {'x', "AES192C", "AES-192-C"}, {'x', "AES-192-", "AES-192-C"},
    {'x', "AES-192-C", "AES-192-C"}, {'x', "aes-192-c", "AES-192-C"},
    {'x', "AES256C", "AES-256-C"}, {'x', "aes256c", "AES-256-C"},
    {'x', "AES-256-", "AES-256-C"}, {'x', "AES-256-C", "AES-256-C"},
    {'x', "N", "none"},        {'x', "NOP", "none"},        {'x', "NOPRIV", "none"},
    {'x', "noPriv", "none"},
    {'x', "AES-128-C", nullptr}, {'x', "AES128C", nullptr}, {'x', "AES-128C", nullptr},
    {'x', "AES-256C", nullptr}, {'x', "AES256-C", nullptr}, {'x', "AES192-C", nullptr},
    {'x', "AESC", nullptr},    {'x', "AES-C", nullptr},     {'x', "AES-3", nullptr},
    {'x', "AES-1280", nullptr}, {'x', "AES-256-CC", nullptr}, {'x', "AES 128", nullptr},
    {'x', "3DES", nullptr},    {'x', "DESx", nullptr},      {'x', "AESx", nullptr},
    {'x', "X", nullptr},
    // -l: whole words, in any case.
    {'l', "noAuthNoPriv", "noAuthNoPriv"}, {'l', "NOAUTHNOPRIV", "noAuthNoPriv"},
    {'l', "1", "noAuthNoPriv"}, {'l', "noauth", "noAuthNoPriv"}, {'l', "NoAuth", "noAuthNoPriv"},
    {'l', "nanp", "noAuthNoPriv"}, {'l', "NANP", "noAuthNoPriv"},
    {'l', "authNoPriv", "authNoPriv"}, {'l', "authnopriv", "authNoPriv"},
    {'l', "2", "authNoPriv"},  {'l', "auth", "authNoPriv"}, {'l', "AUTH", "authNoPriv"},
    {'l', "anp", "authNoPriv"}, {'l', "authPriv", "authPriv"}, {'l', "AuthPriv", "authPriv"},
    {'l', "3", "authPriv"},    {'l', "priv", "authPriv"},   {'l', "PRIV", "authPriv"},
    {'l', "ap", "authPriv"},   {'l', "AP", "authPriv"},
    {'l', "0", nullptr},       {'l', "4", nullptr},         {'l', "01", nullptr},
    {'l', "1x", nullptr},      {'l', "n", nullptr},         {'l', "a", nullptr},
    {'l', "p", nullptr},       {'l', "no", nullptr},        {'l', "noAuthN", nullptr},
    {'l', "authNo", nullptr},  {'l', "authP", nullptr},     {'l', "noAuthPriv", nullptr},
    {'l', "noPriv", nullptr},  {'l', "authnp", nullptr},    {'l', "nap", nullptr},
    {'l', "apx", nullptr},     {'l', "privacy", nullptr},   {'l', "auth priv", nullptr},
};

}  // namespace helper::test
