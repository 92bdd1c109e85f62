/* SPDX-License-Identifier: MIT */
/*
 * How a plug-in calls the printer helper service through libprinter-helper.
 *
 *   cc plugin_example.c $(pkg-config --cflags --libs printer-helper) -o plugin-example
 *   ./plugin-example /tmp/probe
 *
 * Asks twice whether the service can write PATH: once with the operation's
 * own function, once by selector with a ready-made request, and prints each
 * reply as helper-client would.
 */
#include <printer_helper.h>
#include <stdio.h>

static int show(const char *what, char *reply)
{
    if (reply == NULL) {
        fprintf(stderr, "plugin-example: %s: %s\n", what, printer_helper_last_error());
        return 1;
    }
    printf("IsFilePathWritable_XPC=%s\n", reply);
    printer_helper_free(reply);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: plugin-example PATH\n");
        return 2;
    }
    if (show("by function", printer_helper_is_file_path_writable(argv[1])) != 0)
        return 1;
    return show("by selector", printer_helper_call("isFilePathWritable_XPC:reply:", argv[1]));
}
