/* See c_enum_calls.h. */
#include "c_enum_calls.h"

#include <string.h>

/* Casts plain ints to the library's enumeration types and hands them on without a range check, so
   callers can try values that no enumerator names. The getters do the reverse and fold a refused
   call into a fallback int. */
bool c_request_set_type(RTRequestHandle* q, int type) { return RT_Request_set_type(q, (RTRequest_ReqType)type); }

bool c_request_set_symbol_type(RTRequestHandle* q, int type) {
    return RT_Request_set_symbol_type(q, (RTRequest_SymbolType)type);
}

RTRequestHandle* c_request_new_args(int symbol_type) {
    return RT_Request_new_args("QUV1", "SYM1", false, (RTRequest_SymbolType)symbol_type, NULL, NULL);
}

int c_request_type(const RTRequestHandle* q) {
    RTRequest_ReqType t = REQUEST_TYPE_WATCH;
    /* A refused call gives -1 and ignores the default in t. */
    if (!RT_Request_get_type(q, &t)) return -1;
    return (int)t;
}

int c_request_symbol_type(const RTRequestHandle* q) {
    RTRequest_SymbolType t = SYMBOL_TYPE_UNKNOWN;
    if (!RT_Request_get_symbol_type(q, &t)) return -1;
    return (int)t;
}

bool c_message_set_error(RTMessageHandle* m, int code, const char* desc) {
    return RT_Message_set_error(m, (rt_errno_c)code, desc);
}

bool c_message_set_error_len(RTMessageHandle* m, int code, const char* desc, int len) {
    return RT_Message_set_error_len(m, (rt_errno_c)code, desc, len);
}

int c_message_error(const RTMessageHandle* m) {
    rt_errno_c code = RT_NO_ERROR;
    /* The fallback is 1 here, not -1, which keeps it apart from negative library codes. */
    if (!RT_Message_get_error(m, &code)) return 1;
    return (int)code;
}

int c_log_level(int level) { return (int)JQX_log_level((RT_LogLevel_C)level); }

/* The length comes from strlen, so msg must be a terminated string and not NULL. */
void c_log(int level, const char* msg) { JQX_log((RT_LogLevel_C)level, msg, strlen(msg)); }

void c_log_p(int level, const char* msg) { rt_log_p_c((RT_LogLevel_C)level, msg, strlen(msg), "app.c", 7); }
