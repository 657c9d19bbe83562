#ifndef QUVRT_TESTS_C_ENUM_CALLS_H
#define QUVRT_TESTS_C_ENUM_CALLS_H

/* Calls of the C interface with enumeration values as a C application may pass them: any int,
   named or not. Written in C, where such values are legal; the results come back as ints. */

#include "quvrt_c.h"

#ifdef __cplusplus
extern "C" {
#endif

bool c_request_set_type(RTRequestHandle* q, int type);
bool c_request_set_symbol_type(RTRequestHandle* q, int type);
RTRequestHandle* c_request_new_args(int symbol_type);
int c_request_type(const RTRequestHandle* q);
int c_request_symbol_type(const RTRequestHandle* q);
bool c_message_set_error(RTMessageHandle* m, int code, const char* desc);
bool c_message_set_error_len(RTMessageHandle* m, int code, const char* desc, int len);
int c_message_error(const RTMessageHandle* m);
int c_log_level(int level);
void c_log(int level, const char* msg);
void c_log_p(int level, const char* msg);

#ifdef __cplusplus
}
#endif

#endif
