/*
 * Gives C callers one shared consumer, so no call takes a handle and every user in the process
 * works on the same connection, callbacks and queue. The usual path is to set the connection
 * information, connect, send a request with a callback, and then dispatch. The tag from a request
 * is what later calls use to cancel it, change its callback or fetch its record. A change made by
 * one part of a program is therefore seen by all others that use these functions.
 */
#ifndef QUVRT_JQX_C_H
#define QUVRT_JQX_C_H

/* The process-wide default consumer, the log and the library properties without a handle.
   These functions return the engine's code (or value) itself. */

#include "RT_Types_C.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A handle over the default consumer, made when the library is loaded. */
extern QUVRT_C_API RTConsumerHandle* def;

/* Check this result: JQX_log returns nothing and cannot tell the caller that opening failed. */
QUVRT_C_API rt_errno_c JQX_log_open(const char* file, bool append);
QUVRT_C_API void JQX_log_close(void);
/* The length travels apart from the text. For the literal "ab" pass 2, as strlen gives; sizeof
   would give 3 and count the terminator. */
QUVRT_C_API void JQX_log(RT_LogLevel_C level, const char* msg, size_t size);
QUVRT_C_API RT_LogLevel_C JQX_log_level(RT_LogLevel_C new_level);
QUVRT_C_API size_t JQX_log_set_max(size_t new_max_limit);
/* `dest` holds 256 bytes. */
QUVRT_C_API size_t JQX_get_property(const char* name, char* dest, const char* def_val);
QUVRT_C_API void JQX_set_property(const char* name, const char* value);
QUVRT_C_API rt_errno_c JQX_load_property(const char* uri, bool append);
QUVRT_C_API void rt_log_p_c(RT_LogLevel_C severity, const char* msg, size_t size, const char* file, int line);

/* The closure is a bare pointer, so what it points to must stay valid for as long as cb can be
   called with it. */
QUVRT_C_API void JQX_set_connection_ctrl_cb(CtrlCB_C cb, void* closure, void** old_closure);
/* Hands back a pointer and a length instead of filling a caller's buffer as JQX_get_property does. */
QUVRT_C_API const char* JQX_get_connection_info(size_t* dest_sz);
QUVRT_C_API rt_errno_c JQX_set_connection_info_str(const char* connection_string);
QUVRT_C_API rt_errno_c JQX_set_connection_info_oauth(const char* host_port, const char* access_token);
QUVRT_C_API rt_errno_c JQX_set_connection_info_password(const char* host_port, const char* user, const char* passwd);
/* Six strings and two flags follow each other with the same types, so the compiler cannot catch
   swapped arguments. */
QUVRT_C_API rt_errno_c JQX_set_connection_info_all_args(const char* host_port, const char* user,
                                                        const char* device_id, const char* key, const char* counter,
                                                        const char* path, bool force_input, bool machine_account);
QUVRT_C_API rt_errno_c JQX_set_otp_app_id(const char* app_id);
QUVRT_C_API rt_errno_c JQX_set_otp_device_id(const char* device_id);
QUVRT_C_API rt_errno_c JQX_request_passcode(const char* user, const char* serial);
/* Needs the passcode as input, so JQX_request_passcode comes first. */
QUVRT_C_API rt_errno_c JQX_get_key_and_counter(const char* user, const char* serial, const char* passcode,
                                               KeyCounterHandle* key_counter_out);
QUVRT_C_API rt_errno_c JQX_connect(void);
/* The code returned by an asynchronous connect does not by itself prove that a connection exists;
   JQX_is_connected answers that. */
QUVRT_C_API rt_errno_c JQX_connect_async(void);
QUVRT_C_API rt_errno_c JQX_disconnect(void);
QUVRT_C_API rt_errno_c JQX_disconnect_keep_registrations(void);
QUVRT_C_API bool JQX_is_connected(void);
QUVRT_C_API const char* JQX_get_connected_host(void);
QUVRT_C_API rt_errno_c JQX_workstation_connect(void);
QUVRT_C_API rt_errno_c JQX_workstation_connect_async(void);
QUVRT_C_API rt_errno_c JQX_workstation_connect_username(const char* user);
QUVRT_C_API rt_errno_c JQX_workstation_connect_with_password(const char* user, const char* password,
                                                             bool async_connect);
QUVRT_C_API rt_errno_c JQX_workstation_connect_async_username(const char* user);

/* Keep the tag: it is the only link from this request to JQX_cancel, JQX_update_cb and
   JQX_get_record. */
QUVRT_C_API rt_errno_c JQX_request(RTRequestHandle* req, MesgCB_C cb, void* closure, int* tag);
QUVRT_C_API rt_errno_c JQX_cancel(int tag);
/* Gives the closure back through the out pointer, so the caller can release what it refers to. */
QUVRT_C_API rt_errno_c JQX_cancel_get_closure(int tag, void** closure);
QUVRT_C_API rt_errno_c JQX_update_cb(int tag, MesgCB_C cb, void* closure, void** old_closure);
QUVRT_C_API rt_errno_c JQX_dispatch(void);
QUVRT_C_API rt_errno_c JQX_dispatch_with_timeout(int max_wait_time_in_ms);
/* Each successful lock must be matched by JQX_unlock on every path, early returns included. */
QUVRT_C_API rt_errno_c JQX_lock(void);
QUVRT_C_API rt_errno_c JQX_unlock(void);
QUVRT_C_API rt_errno_c JQX_get_record(int tag, RTRecordHandle* r);
QUVRT_C_API rt_errno_c JQX_get_record_and_closure(int tag, RTRecordHandle* r, void** closure);
QUVRT_C_API size_t JQX_get_services(RTMessageHandle* msg);
QUVRT_C_API unsigned JQX_num_tags(unsigned* srv_tags);
/* Works as a cursor: pass the tag from one call as tag_after in the next. */
QUVRT_C_API int JQX_get_next_tag(int tag_after, unsigned* srv_tag);
QUVRT_C_API NtfyFxn_C JQX_set_notify_function(NtfyFxn_C notify_fxn, void* closure);
/* Restoring an earlier notification takes both the returned function and the closure from
   old_closure; JQX_set_notify_function gives back only the function. */
QUVRT_C_API NtfyFxn_C JQX_set_notify_functions(NtfyFxn_C notify_fxn, void* closure, NtfyFxn_C thread_create_fxn,
                                               NtfyFxn_C thread_destroy_fxn, void** old_closure);
/* The untyped pointer is not checked by the compiler, so it must point to a variable of the
   platform's socket type. */
QUVRT_C_API rt_errno_c JQX_get_notify_socket(void* socket);
QUVRT_C_API rt_errno_c JQX_create_mswin_dispatch_window(void);
QUVRT_C_API rt_errno_c JQX_destroy_mswin_dispatch_window(void);
/* A bool carries no reason for a failure, unlike the calls that return rt_errno_c. */
QUVRT_C_API bool JQX_enable_Level2Feature(void);
QUVRT_C_API bool JQX_disable_Level2Feature(void);
QUVRT_C_API bool JQX_is_Level2Feature_active(void);
QUVRT_C_API void JQX_set_send_unchanged_fields(bool enable);
QUVRT_C_API bool JQX_get_send_unchanged_fields(void);
QUVRT_C_API bool JQX_set_http_proxy(const char* proxy_host);
QUVRT_C_API bool JQX_set_http_proxy_with_password(const char* proxy_host, const char* proxy_user,
                                                  const char* proxy_password);
QUVRT_C_API void JQX_set_high_water_mark(unsigned high_water_mark);
QUVRT_C_API unsigned JQX_get_high_water_mark(void);
QUVRT_C_API size_t JQX_message_queue_size(void);
QUVRT_C_API void JQX_clear_queue(void);

#ifdef __cplusplus
}
#endif

#endif
