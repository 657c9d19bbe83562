#ifndef QUVRT_C_H
#define QUVRT_C_H

/* The whole C interface of the library. */

#include "RT_Types_C.h"
#include "RT_Consumer_C.h"
#include "RT_Message_C.h"
#include "RT_Field_C.h"
#include "JQX_C.h"

#endif
