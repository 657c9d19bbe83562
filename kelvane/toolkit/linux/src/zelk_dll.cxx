// Library entry points: initialise, clean up and abort on error.
#include <stdio.h>
#include <stdlib.h>

#include "zelk/dll.h"

#ifndef ZELK_BUILD_USER
// Three of the four calls report success without doing any work, and the fourth prints a message
// and ends the process when given a non-zero error code.
#define ZELK_BUILD_USER "unknown"
#endif

extern "C" {

const char* zelk_label = "@(#) release zelk library version 1.1.1 Build 1 built " __DATE__ " @ " __TIME__ " by " ZELK_BUILD_USER;

int zelk_initialize(void) {
    return 0;
}

int zelk_cleanup(void) {
    return 0;
}

int zelk_checked_initialize(void) {
    return 0;
}

int zelk_abort_on_err(int err, const char* file, int lineno) {
    if (err == 0) return 0;
    fprintf(stderr, "PANIC: Err:%i File: %s Line: %i\n", err, file ? file : "(null)", lineno);
    // abort() need not flush streams, so the message goes out first.
    fflush(stderr);
    abort();
}
}
