#ifndef ZELK_DLL_H
#define ZELK_DLL_H

#include "zelk/export.h"

extern "C" {

// The toolkit needs no explicit start-up or shutdown; these report success.
ZELK_API int zelk_initialize(void);
ZELK_API int zelk_cleanup(void);
ZELK_API int zelk_checked_initialize(void);
// Returns 0 for err 0; otherwise reports the error on standard error and aborts the process.
ZELK_API int zelk_abort_on_err(int err, const char* file, int lineno);

// Build label, found by identification tools through its "@(#)" marker.
extern ZELK_API const char* zelk_label;
}

#endif
