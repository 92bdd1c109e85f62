/* SPDX-License-Identifier: MIT */
/*
 * printer_helper.h: calling helper-service from a C or C++ plug-in.
 *
 * Link with -lprinter-helper (pkg-config: printer-helper).
 *
 * Each function makes one call of the service and returns its reply string
 * in UTF-8 ("TRUE", "FALSE", "0", "TRUE:uResult.integer=42", ...), exactly
 * as the service sent it: not the line helper-client prints, and never in
 * hexadecimal. The caller owns the reply and releases it with
 * printer_helper_free().
 *
 * NULL means there is no reply: the service could not be reached or started,
 * the connection broke during the call, or an argument was unusable (a NULL
 * word, a negative count, an unknown operation). printer_helper_last_error()
 * then says why.
 *
 * The words are the ones helper-client takes after its operation name, as
 * text; "NULL" leaves a magic-packet word out, and leaves the SNMP GET's
 * cancel flag as it is. The service starts on demand, as for helper-client.
 *
 * Each call has a connection of its own, so calls from several threads run
 * at the same time: a cancel from one thread reaches the service while
 * another thread waits for the SNMP GET it cancels.
 */
#ifndef PRINTER_HELPER_H
#define PRINTER_HELPER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the service can create and write a file at `path`. */
char *printer_helper_is_file_path_writable(const char *path);

/* Writes `contents` to the file named by a file: URL (atomically). */
char *printer_helper_write_dictionary_to_plist_file(const char *url, const char *contents);

/* Sends a Wake-on-LAN packet; the reply is "0" or a negative code. */
char *printer_helper_send_magic_packet(const char *ip_address, const char *mac_address,
                                       const char *password);

/* One ICMP echo, waiting `wait_ms` milliseconds (as text) for the answer. */
char *printer_helper_send_echo_and_recv_reply(const char *ip_address, const char *wait_ms);

/* An SNMP v1 GET. `words` are, in order: ITYPE CANCELFLAG CANCELFILE
 * TIMEOUT-MS RETRIES RTNCHARFLAG, then the argument pieces (the 4th piece is
 * the community, the 7th the printer's IPv4 address, the 8th the object
 * identifier). `count` (at least 6) is the number of words. */
char *printer_helper_pde_snmp_get(int count, const char *const *words);

/* Cancels the SNMP GET that named `cancel_file`. */
char *printer_helper_cancel_file_write(const char *cancel_file);

/* Resolves a DNS-SD service name ("NAME._ipp._tcp.local") to an IPv4 address. */
char *printer_helper_pde_get_ip_address(const char *service_name);

/* Any operation by its command-line name ("IsFilePathWritable_XPC") with its
 * `count` words; words past the ones the operation reads are ignored. */
char *printer_helper_call_words(const char *operation, int count, const char *const *words);

/* Any operation by its selector ("isFilePathWritable_XPC:reply:") with a
 * ready-made tagged request string, or NULL to send the call without one. */
char *printer_helper_call(const char *selector, const char *request);

/* Releases a reply; NULL is ignored. */
void printer_helper_free(char *reply);

/* Why the last call on this thread returned NULL; "" after a reply. Valid
 * until the thread's next call. */
const char *printer_helper_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* PRINTER_HELPER_H */
