/* SPDX-License-Identifier: MIT */
/*
 * Calls of the printer helper service from a GLib main loop, without ever
 * blocking it.
 *
 *   cc glib_example.c $(pkg-config --cflags --libs printer-helper glib-2.0) -o glib-example
 *   ./glib-example 192.0.2.99 1.3.6.1.2.1.1.1.0 "LabPrinter._ipp._tcp.local" 2000
 *
 * Starts an SNMP GET of OID from the printer at ADDRESS (waiting up to
 * WAIT-MS milliseconds, 2000 if not given) and the address lookup of the
 * DNS-SD SERVICE at once, and watches both calls' descriptors with
 * g_unix_fd_add(). A timer ticks every 10 ms all the while; the loop ends
 * when both replies are in. Prints each reply as helper-client would, as
 * text, then how the timer fared: a loop that had been blocked would show a
 * long gap between two ticks.
 */
#include <glib.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <printer_helper.h>
#include <stdio.h>

struct state {
    GMainLoop *loop;
    int pending;      /* calls not yet finished */
    guint ticks;
    gint64 last_tick; /* monotonic microseconds */
    gint64 longest_gap;
};

struct call {
    struct state *state;
    const char *name; /* what to print before the reply */
    printer_helper_pending *pending;
    guint watch;      /* the main loop's watch of its descriptor; 0: none */
};

static gboolean on_tick(gpointer data)
{
    struct state *state = data;
    const gint64 now = g_get_monotonic_time();
    if (now - state->last_tick > state->longest_gap)
        state->longest_gap = now - state->last_tick;
    state->last_tick = now;
    state->ticks++;
    return G_SOURCE_CONTINUE;
}

/* The call's descriptor is readable: its reply is in, take it without waiting. */
static gboolean on_reply(gint fd, GIOCondition condition, gpointer data)
{
    struct call *call = data;
    /* Stop watching before finish closes the descriptor: its number may be
       reused at once, by another thread too. */
    g_source_destroy(g_main_current_source());
    call->watch = 0;
    char *reply = printer_helper_finish(call->pending);
    (void)fd;
    (void)condition;
    call->pending = NULL;
    if (reply != NULL)
        printf("%s=%s\n", call->name, reply);
    else
        fprintf(stderr, "glib-example: %s: %s\n", call->name, printer_helper_last_error());
    fflush(stdout);
    printer_helper_free(reply);
    if (--call->state->pending == 0)
        g_main_loop_quit(call->state->loop);
    return G_SOURCE_REMOVE;
}

static int watch(struct call *call)
{
    if (call->pending == NULL) {
        fprintf(stderr, "glib-example: %s: %s\n", call->name, printer_helper_last_error());
        return -1;
    }
    call->watch = g_unix_fd_add(printer_helper_pending_fd(call->pending), G_IO_IN, on_reply, call);
    call->state->pending++;
    return 0;
}

/* Gives a call up; its watch goes first, as before finish. */
static void give_up(struct call *call)
{
    if (call->watch != 0)
        g_source_remove(call->watch);
    call->watch = 0;
    printer_helper_cancel(call->pending);
    call->pending = NULL;
}

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: glib-example ADDRESS OID SERVICE [WAIT-MS]\n");
        return 2;
    }
    const char *wait_ms = argc == 5 ? argv[4] : "2000";

    /* The service creates the GET's cancel file; give it a place of its own. */
    GError *error = NULL;
    char *dir = g_dir_make_tmp("glib-example-XXXXXX", &error);
    if (dir == NULL) {
        fprintf(stderr, "glib-example: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    char *cancel_file = g_build_filename(dir, "cancel", NULL);

    struct state state = {g_main_loop_new(NULL, FALSE), 0, 0, g_get_monotonic_time(), 0};
    const char *get_words[] = {"2", "NULL", cancel_file, wait_ms, "1", "0",
                               "a", "b", "c", "public", "e", "f", argv[1], argv[2]};
    const char *lookup_words[] = {argv[3]};
    struct call get = {&state, "PdeSnmpGet_XPC",
                       printer_helper_begin_words("PdeSnmpGet_XPC", 14, get_words), 0};
    struct call lookup = {&state, "pdeGetIpAddress_XPC",
                          printer_helper_begin_words("PdeGetIpAddress_XPC", 1, lookup_words), 0};

    int status = 0;
    if (watch(&get) != 0 || watch(&lookup) != 0) {
        status = 1;
        give_up(&get);
        give_up(&lookup);
    } else {
        const gint64 start = g_get_monotonic_time();
        state.last_tick = start;
        g_timeout_add(10, on_tick, &state);
        g_main_loop_run(state.loop);
        printf("ticks=%u longest-gap-ms=%" G_GINT64_FORMAT " elapsed-ms=%" G_GINT64_FORMAT "\n",
               state.ticks, state.longest_gap / 1000, (g_get_monotonic_time() - start) / 1000);
    }

    g_main_loop_unref(state.loop);
    g_unlink(cancel_file);
    g_rmdir(dir);
    g_free(cancel_file);
    g_free(dir);
    return status;
}
