/* SPDX-License-Identifier: MIT */
/*
 * A plug-in host for the lifecycle test: asks whether PATH is writable
 * through the plug-in library, so that the library starts the service.
 *
 *   service-lifecycle-starter call PATH    the blocking call, on the main thread
 *   service-lifecycle-starter begin PATH   printer_helper_begin() from a thread
 *                                          that blocks every signal
 *
 * Prints the reply as one line; exit status 0 with a reply, 1 without.
 */
#include <poll.h>
#include <printer_helper.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

static const char *path;

static void *begin_and_finish(void *result)
{
    printer_helper_pending *call = printer_helper_begin("isFilePathWritable_XPC:reply:", path);
    if (call == NULL) {
        fprintf(stderr, "service-lifecycle-starter: %s\n", printer_helper_last_error());
        return NULL;
    }
    struct pollfd ended = {printer_helper_pending_fd(call), POLLIN, 0};
    while (poll(&ended, 1, -1) != 1) {
    }
    *(char **)result = printer_helper_finish(call);
    if (*(char **)result == NULL)
        fprintf(stderr, "service-lifecycle-starter: %s\n", printer_helper_last_error());
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc != 3 || (strcmp(argv[1], "call") != 0 && strcmp(argv[1], "begin") != 0)) {
        fprintf(stderr, "usage: service-lifecycle-starter call|begin PATH\n");
        return 2;
    }
    path = argv[2];
    char *reply = NULL;
    if (strcmp(argv[1], "call") == 0) {
        reply = printer_helper_is_file_path_writable(path);
    } else {
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        pthread_t thread;
        const int started = pthread_create(&thread, NULL, begin_and_finish, &reply);
        pthread_sigmask(SIG_SETMASK, &old, NULL);
        if (started != 0 || pthread_join(thread, NULL) != 0)
            return 1;
    }
    if (reply == NULL) {
        if (strcmp(argv[1], "call") == 0)
            fprintf(stderr, "service-lifecycle-starter: %s\n", printer_helper_last_error());
        return 1;
    }
    printf("%s\n", reply);
    printer_helper_free(reply);
    return 0;
}
