/* How a module's failed checks end the process: a failed assertion and a pure virtual call print
 * what the host's own would and end with SIGABRT, as an abort does natively. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "loader_internal.h"

static void failed_assertion(const char* expression, const char* file, unsigned line) {
    fflush(stdout);
    fprintf(stderr, "%s: %s:%u: Assertion `%s' failed.\n", program_invocation_short_name, file,
            line, expression);
    abort();
}

static void PLK_ENTRY m_assert(const char* expression, const char* file, unsigned line) {
    failed_assertion(expression, file, line);
}

static void PLK_ENTRY m_wassert(const uint16_t* expression, const uint16_t* file, unsigned line) {
    char* narrow_expression = narrow_from_module_wide(expression);
    char* narrow_file = narrow_from_module_wide(file);
    failed_assertion(narrow_expression ? narrow_expression : "?", narrow_file ? narrow_file : "?",
                     line);
}

/* Given only when the module's C++ library leaves it unresolved. */
static void PLK_ENTRY m_pure_virtual(void) {
    fflush(stdout);
    fputs("pure virtual method called\n", stderr);
    abort();
}

const plk_symbol c_error_routines[] = {
    {"__assert", (void*)m_assert},
    {"__wassert", (void*)m_wassert},
    {"___cxa_pure_virtual", (void*)m_pure_virtual},
    {NULL, NULL},
};
