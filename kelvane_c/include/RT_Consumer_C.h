/*
 * Lets a C program work with several consumers, each reached through its own handle. A handle is
 * created, given connection information, connected, used for requests and dispatching, and finally
 * deleted. Results come on two levels: the return value only says whether the call could be made,
 * and when it is true the caller must still look at the code in err_out. Because the return value
 * is taken, tags, counts and flags come back through out pointers. After false those outputs hold
 * nothing new and must not be read.
 */
#ifndef QUVRT_RT_CONSUMER_C_H
#define QUVRT_RT_CONSUMER_C_H

/* Consumers through handles. Functions that take a handle return whether their arguments were
   usable (false: NULL handle or required pointer, nothing done); the engine's code goes to
   `err_out`, always last. */

#include "RT_Types_C.h"

#ifdef __cplusplus
extern "C" {
#endif

/* If creation ever yields NULL, the functions taking a handle answer false to it, so an unchecked
   failure shows up there at the latest. */
QUVRT_C_API RTConsumerHandle* RT_Consumer_default_new(void);
QUVRT_C_API RTConsumerHandle* RT_Consumer_new(const char* config_path);
/* A new handle on every call over the process-wide default consumer, which it never deletes. */
QUVRT_C_API RTConsumerHandle* RT_Consumer_get_default(void);
/* Every handle needs its own delete, including each one from RT_Consumer_get_default; in that case
   the handle goes and the shared consumer stays. No other copy of the pointer may be used
   afterwards. */
QUVRT_C_API void RT_Consumer_delete(RTConsumerHandle* c);

/* There is no err_out, so true is all the success this call can report. The target of closure must
   outlive the last call of cb. */
QUVRT_C_API bool RT_Consumer_set_connection_ctrl_cb(RTConsumerHandle* c, CtrlCB_C cb, void* closure,
                                                    void** old_closure);
/* The text is reached through a pointer written to value_out, with its length in dest_sz; the
   caller supplies no buffer. */
QUVRT_C_API bool RT_Consumer_get_connection_info(RTConsumerHandle* c, size_t* dest_sz, const char** value_out);
/* A true result does not mean that the string was accepted; that is in err_out. */
QUVRT_C_API bool RT_Consumer_set_connection_info_str(RTConsumerHandle* c, const char* connection_string_uri,
                                                     rt_errno_c* err_out);
QUVRT_C_API bool RT_Consumer_set_connection_info_oauth(RTConsumerHandle* c, const char* host_port,
                                                       const char* access_token, rt_errno_c* err_out);
QUVRT_C_API bool RT_Consumer_set_connection_info_password(RTConsumerHandle* c, const char* host_port,
                                                          const char* user, const char* passwd, rt_errno_c* err_out);
/* Takes the same values as RT_Consumer_set_connection_info_all_args, without the force_input and
   machine_account choices. */
QUVRT_C_API bool RT_Consumer_set_connection_info_key_counter(RTConsumerHandle* c, const char* host_port,
                                                             const char* user, const char* device_id,
                                                             const char* key, const char* counter, const char* path,
                                                             rt_errno_c* err_out);
/* All the strings share one type, so a swapped key and counter, for example, compiles without
   complaint. */
QUVRT_C_API bool RT_Consumer_set_connection_info_all_args(RTConsumerHandle* c, const char* host_port,
                                                          const char* user, const char* device_id, const char* key,
                                                          const char* counter, const char* path, bool force_input,
                                                          bool machine_account, rt_errno_c* err_out);
QUVRT_C_API bool RT_Consumer_set_otp_app_id(RTConsumerHandle* c, const char* app_id, rt_errno_c* err_out);
QUVRT_C_API bool RT_Consumer_set_otp_device_id(RTConsumerHandle* c, const char* device_id, rt_errno_c* err_out);
QUVRT_C_API bool RT_Consumer_request_passcode(RTConsumerHandle* c, const char* user, const char* serial,
                                              rt_errno_c* err_out);
/* The passcode must be at hand, so RT_Consumer_request_passcode is called before this. The result
   goes to key_counter_out, while err_out tells whether it can be used. */
QUVRT_C_API bool RT_Consumer_get_key_and_counter(RTConsumerHandle* c, const char* user, const char* serial,
                                                 const char* passcode, KeyCounterHandle* key_counter_out,
                                                 rt_errno_c* err_out);

/* With a valid handle and an engine that refuses the connection, this returns true and err_out
   holds the failure. Testing the return value alone would miss it. */
QUVRT_C_API bool RT_Consumer_connect(RTConsumerHandle* c, rt_errno_c* err_out);
/* Even a good code in err_out does not prove that the connection is up, as the work may still be
   going on; ask RT_Consumer_is_connected. */
QUVRT_C_API bool RT_Consumer_connect_async(RTConsumerHandle* c, rt_errno_c* err_out);
/* One function for both ways of connecting: async_connect selects at run time what the two
   functions above fix by name. */
QUVRT_C_API bool RT_Consumer_connect_version(RTConsumerHandle* c, bool async_connect, const char* version,
                                             const char* platform, rt_errno_c* err_out);
QUVRT_C_API bool RT_Consumer_workstation_connect(RTConsumerHandle* c, rt_errno_c* err_out);
QUVRT_C_API bool RT_Consumer_workstation_connect_async(RTConsumerHandle* c, rt_errno_c* err_out);
QUVRT_C_API bool RT_Consumer_workstation_connect_username(RTConsumerHandle* c, const char* user,
                                                          rt_errno_c* err_out);
QUVRT_C_API bool RT_Consumer_workstation_connect_with_password(RTConsumerHandle* c, const char* user,
                                                               const char* passwd, bool async_connect,
                                                               rt_errno_c* err_out);
QUVRT_C_API bool RT_Consumer_workstation_connect_async_username(RTConsumerHandle* c, const char* user,
                                                                rt_errno_c* err_out);
QUVRT_C_API bool RT_Consumer_disconnect(RTConsumerHandle* c, rt_errno_c* err_out);
QUVRT_C_API bool RT_Consumer_disconnect_keep_registration(RTConsumerHandle* c, rt_errno_c* err_out);
/* Two booleans with different meanings: the return value says that the question could be asked,
   and *out is the answer. A disconnected consumer gives true with *out false. */
QUVRT_C_API bool RT_Consumer_is_connected(RTConsumerHandle* c, bool* out);
QUVRT_C_API bool RT_Consumer_get_connected_host(RTConsumerHandle* c, const char** host);

/* Returns the former function through old_fxn but not its closure. Use
   RT_Consumer_set_notify_functions when both are needed to put the earlier notification back. */
QUVRT_C_API bool RT_Consumer_set_notify_function(RTConsumerHandle* c, NtfyFxn_C notify_fxn, void* closure,
                                                 NtfyFxn_C* old_fxn);
/* notify_fxn, thread_create_fxn and thread_destroy_fxn share a type, so their order is not checked
   by the compiler. */
QUVRT_C_API bool RT_Consumer_set_notify_functions(RTConsumerHandle* c, NtfyFxn_C notify_fxn, void* closure,
                                                  NtfyFxn_C thread_create_fxn, NtfyFxn_C thread_destroy_fxn,
                                                  void** old_closure, NtfyFxn_C* old_fxn);
/* notify_socket is an output despite its plain void pointer type: pass the address of a socket
   variable, not the socket itself. */
QUVRT_C_API bool RT_Consumer_get_notify_socket(RTConsumerHandle* c, void* notify_socket, rt_errno_c* err_out);
QUVRT_C_API bool RT_Consumer_create_mswin_dispatch_window(RTConsumerHandle* c, rt_errno_c* err_out);
QUVRT_C_API bool RT_Consumer_destroy_mswin_dispatch_window(RTConsumerHandle* c, rt_errno_c* err_out);
QUVRT_C_API bool RT_Consumer_dispatch(RTConsumerHandle* c, rt_errno_c* err_out);
/* The limit is in milliseconds, so two seconds is 2000. */
QUVRT_C_API bool RT_Consumer_dispatch_with_timeout(RTConsumerHandle* c, int max_wait_time_ms, rt_errno_c* err_out);

/* Uses two handles, the consumer's and the request's, and neither may be NULL. The tag written
   here names the request in later calls and has meaning only for the consumer that issued it. The
   closure's target must stay valid while cb can still be called. */
QUVRT_C_API bool RT_Consumer_request(RTConsumerHandle* c, RTRequestHandle* req, MesgCB_C cb, void* closure,
                                     int* tag, rt_errno_c* err_out);
QUVRT_C_API bool RT_Consumer_cancel(RTConsumerHandle* c, int tag, rt_errno_c* err_out);
/* Use this form when the closure owns memory: the pointer comes back, and the caller can free it
   once the cancel has succeeded. */
QUVRT_C_API bool RT_Consumer_cancel_get_closure(RTConsumerHandle* c, int tag, void** closure, rt_errno_c* err_out);
/* Pair each successful lock with RT_Consumer_unlock on the same consumer. Check err_out as well,
   since true alone does not mean that the lock is held. */
QUVRT_C_API bool RT_Consumer_lock(RTConsumerHandle* c, rt_errno_c* err_out);
QUVRT_C_API bool RT_Consumer_unlock(RTConsumerHandle* c, rt_errno_c* err_out);
QUVRT_C_API bool RT_Consumer_get_record(RTConsumerHandle* c, int tag, RTRecordHandle* r, rt_errno_c* err_out);
/* Fetches record and closure in one call, so that both belong to the same tag. */
QUVRT_C_API bool RT_Consumer_get_record_and_closure(RTConsumerHandle* c, int tag, RTRecordHandle* r,
                                                    void** closure, rt_errno_c* err_out);
QUVRT_C_API bool RT_Consumer_get_services(RTConsumerHandle* c, RTMessageHandle* msg, size_t* out);
/* The closure being replaced comes back through old_closure; the library sees only an untyped
   pointer, so freeing its target is up to the caller. */
QUVRT_C_API bool RT_Consumer_update_cb(RTConsumerHandle* c, int tag, MesgCB_C cb, void* closure,
                                       void** old_closure, rt_errno_c* err_out);
QUVRT_C_API bool RT_Consumer_num_tags(RTConsumerHandle* c, unsigned* srv_tags, unsigned* out);
/* To walk the tags, feed the value from *out back in as tag_after. The return value only reports
   usable arguments, so it cannot serve as the end test of the loop. */
QUVRT_C_API bool RT_Consumer_get_next_tag(RTConsumerHandle* c, int tag_after, unsigned* srv_tag, int* out);

QUVRT_C_API bool RT_Consumer_message_queue_size(RTConsumerHandle* c, size_t* out);
QUVRT_C_API bool RT_Consumer_avg_msg_age_in_queue(RTConsumerHandle* c, double* out);
QUVRT_C_API bool RT_Consumer_msg_count(RTConsumerHandle* c, uint64_t* out);
/* For the matching setter, a limit of 5 milliseconds is written as 5000, not 5. */
QUVRT_C_API bool RT_Consumer_get_cb_warn_time_threshold(RTConsumerHandle* c, size_t* out);
/* The threshold is taken in microseconds, whatever its name says. */
QUVRT_C_API bool RT_Consumer_set_cb_warn_time_threshold(RTConsumerHandle* c, size_t monitor_threshold_ms);
QUVRT_C_API bool RT_Consumer_avg_cb_time(RTConsumerHandle* c, double* out);
QUVRT_C_API bool RT_Consumer_cb_count(RTConsumerHandle* c, uint64_t* out);
QUVRT_C_API bool RT_Consumer_get_bytes_read_count(RTConsumerHandle* c, uint64_t* out);
QUVRT_C_API bool RT_Consumer_set_send_unchanged_fields(RTConsumerHandle* c, bool enable);
QUVRT_C_API bool RT_Consumer_get_send_unchanged_fields(RTConsumerHandle* c, bool* out);
/* *out holds the outcome, and the return value only says that the call was made, so check both. */
QUVRT_C_API bool RT_Consumer_set_http_proxy(RTConsumerHandle* c, const char* proxy_host, bool* out);
QUVRT_C_API bool RT_Consumer_set_http_proxy_with_password(RTConsumerHandle* c, const char* proxy_host,
                                                          const char* proxy_user, const char* proxy_password,
                                                          bool* out);
/* Has no err_out; RT_Consumer_get_high_water_mark can be used to read the value back. */
QUVRT_C_API bool RT_Consumer_set_high_water_mark(RTConsumerHandle* c, unsigned high_water_mark);
QUVRT_C_API bool RT_Consumer_get_high_water_mark(RTConsumerHandle* c, unsigned* high_water_mark_out);
QUVRT_C_API bool RT_Consumer_clear_queue(RTConsumerHandle* c);
QUVRT_C_API bool RT_Consumer_set_quvrt_wrapper_label(RTConsumerHandle* c, const char* wrapper_label);

/* Level-2 market depth on the handle's consumer. */
QUVRT_C_API bool Level2Feature_enable(RTConsumerHandle* c, bool* success_out);
/* Success is in success_out and not in the return value, which is true even when the engine
   declines. */
QUVRT_C_API bool Level2Feature_disable(RTConsumerHandle* c, bool* success_out);
QUVRT_C_API bool Level2Feature_is_active(RTConsumerHandle* c, bool* is_active_out);
/* Has the same signature and the same two-level result as Level2Feature_enable, so a caller can
   switch between the two names without other changes. */
QUVRT_C_API bool RT_Consumer_enable_Level2Feature(RTConsumerHandle* c, bool* success_out);
QUVRT_C_API bool RT_Consumer_disable_Level2Feature(RTConsumerHandle* c, bool* success_out);
QUVRT_C_API bool RT_Consumer_is_Level2Feature_enabled(RTConsumerHandle* c, bool* is_active_out);

/* Version label of the C interface. */
enum { MAX_LABEL_LEN = 30 };
/* Copies the label into `str_out`, which holds MAX_LABEL_LEN bytes. */
QUVRT_C_API void get_quvrt_label(char* str_out);
QUVRT_C_API void print_version(void);
/* Makes the handle's consumer log in with the C label. */
QUVRT_C_API void set_wrapper_handle(RTConsumerHandle* h);

#ifdef __cplusplus
}
#endif

#endif
