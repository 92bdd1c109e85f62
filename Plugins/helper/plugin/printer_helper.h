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

/* Whether the service can open `path` for writing, as open(2) opens it for
 * the user: an existing file is only opened (one without any write bit gives
 * FALSE, even to root), a file it had to create is removed again, and a
 * relative path is taken from "/". */
char *printer_helper_is_file_path_writable(const char *path);

/* Writes `contents` to the file named by a file: URL (replaced whole, or in
 * place in the cases helper-service(8) lists). */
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
 * until the thread's next call of the library. */
const char *printer_helper_last_error(void);

/*
 * Calls that do not wait.
 *
 * Each function above holds its caller until the reply has come, which for
 * an SNMP GET to an absent printer is its whole wait time. A program with a
 * user interface starts the call instead and takes the reply later, in one of
 * two ways:
 *
 * With a descriptor, for programs with a main loop (GLib, Qt, libevent,
 * poll): printer_helper_begin() or printer_helper_begin_words() start the
 * call and return at once, also when the service is not running and has to
 * be started first. printer_helper_pending_fd() gives a descriptor that
 * becomes readable when the call has ended (reply or failure); watch it for
 * reading, then printer_helper_finish() gives the reply without waiting.
 *
 *     printer_helper_pending *call =
 *         printer_helper_begin_words("PdeGetIpAddress_XPC", 1, words);
 *     ... poll printer_helper_pending_fd(call) for POLLIN ...
 *     char *reply = printer_helper_finish(call);
 *
 * With a handler, for programs without a loop to plug into:
 * printer_helper_begin_with_handler() and
 * printer_helper_begin_words_with_handler() run `handler` once, on a thread
 * of the library, with the reply (the handler owns it and releases it with
 * printer_helper_free()) and "" as `error`, or with NULL and the reason. The
 * handler may run before the begin function has returned. The handle must
 * still be released with printer_helper_cancel(), from the handler itself if
 * that suits; its descriptor becomes readable once the handler has returned.
 *
 * Every handle is released exactly once, by printer_helper_finish() or by
 * printer_helper_cancel(); nothing is left behind either way. A handle is
 * used by one thread at a time. Stop watching its descriptor (g_source_destroy,
 * QSocketNotifier::setEnabled(false), EPOLL_CTL_DEL) before that: the release
 * closes it, and its number may be reused at once.
 *
 * A "Stop" button calls printer_helper_cancel(): it returns at once, and the
 * call is over for the program. printer_helper_cancel_query() is for ending
 * the service's SNMP GET itself, which happens only at its next check (a
 * datagram's arrival or the end of its wait).
 *
 * Each call has a connection and a thread of its own while it is pending.
 *
 * A child made by fork() without exec may not use the parent's handles, not
 * even to release them: the threads that serve them exist only in the
 * parent. The child leaves them alone; exit or exec disposes of them.
 */
typedef struct printer_helper_pending printer_helper_pending;

/* The reply handler: `reply` (owned by the handler) or NULL with `error`.
 * `error` is valid only while the handler runs: copy it to keep it. The
 * handler runs on a thread of the library and must never wait for a thread
 * that may cancel its call (see printer_helper_cancel()). */
typedef void (*printer_helper_handler)(char *reply, const char *error, void *data);

/* Start a call by selector or by operation name and words, taking the same
 * arguments as printer_helper_call() and printer_helper_call_words(). NULL
 * when the arguments are unusable or the call cannot be started, with the
 * reason in printer_helper_last_error(); a service that cannot be reached
 * shows later, in the call's result. */
printer_helper_pending *printer_helper_begin(const char *selector, const char *request);
printer_helper_pending *printer_helper_begin_words(const char *operation, int count,
                                                   const char *const *words);

/* The same, with the reply going to `handler` (never NULL) together with `data`. */
printer_helper_pending *printer_helper_begin_with_handler(const char *selector, const char *request,
                                                          printer_helper_handler handler,
                                                          void *data);
printer_helper_pending *printer_helper_begin_words_with_handler(const char *operation, int count,
                                                                const char *const *words,
                                                                printer_helper_handler handler,
                                                                void *data);

/* Readable once the call has ended, and from then on; -1 for NULL. The
 * descriptor belongs to the call: do not read or close it, and stop watching
 * it before printer_helper_finish() or printer_helper_cancel() closes it. */
int printer_helper_pending_fd(const printer_helper_pending *call);

/* The reply of an ended call (release it with printer_helper_free()), or NULL
 * with the reason in printer_helper_last_error(); releases the handle. A call
 * still pending is cancelled instead (NULL, "the call is still pending"), and
 * one with a handler gives NULL since its reply went to the handler. */
char *printer_helper_finish(printer_helper_pending *call);

/* Abandons a call and releases its handle: its connection is closed, a
 * service start it waits for is no longer waited for, and its handler, if it
 * has not started yet, never runs; if it is running on another thread, this
 * waits for it to return, so a handler must never wait for the thread that
 * may cancel it (a lock that thread holds while cancelling, a synchronous
 * hop to it): both would wait for ever. Called from the call's own handler,
 * it does not wait: the handle is released and the library's thread ends
 * when the handler returns. NULL is ignored. The service may still complete
 * the work it was asked to do (a cancelled SNMP GET runs on there: see
 * printer_helper_cancel_query()). */
void printer_helper_cancel(printer_helper_pending *call);

/* Stops the SNMP GET of a pending call through its cancel file, as
 * printer_helper_cancel_file_write() does, in one short blocking call of the
 * service; it never starts one. Only for a GET started with a cancel flag
 * other than "NULL" (else NULL). Returns the cancel operation's reply
 * ("TRUE" or "FALSE"). The GET looks for a cancellation before it sends,
 * when a datagram arrives and when its wait for the printer is over, so the
 * call ends with the service's reply "FALSE:rtn_ExitValue=-1" at the first
 * of these, not at once: it stays pending until then, to be finished or
 * cancelled as usual. A user's "Stop" wants
 * printer_helper_cancel(). The cancel flag is the service's, shared by all
 * its queries: the next GET that sets a cancel flag of "0" clears it. */
char *printer_helper_cancel_query(const printer_helper_pending *call);

#ifdef __cplusplus
}
#endif

#endif /* PRINTER_HELPER_H */
