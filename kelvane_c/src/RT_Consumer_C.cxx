// Consumers through handles: each function checks its handle and pointers, forwards to one
// consumer operation and hands the code back through err_out. Also the C version label.

#include <stdio.h>

#include <new>

#include "C_util.h"
#include "JQX_C.h"
#include "Level2Feature.h"
#include "RT_Consumer_C.h"
#include "private/RT_Handles_C.h"
#include "zelk/private/client_version.h"

using quvrt_c::holds;
using quvrt_c::with_code;
using quvrt_c::with_handle;
using quvrt_c::with_out;

namespace {

#ifdef ZELK_DEBUG_FLAVOUR
// The trailing space belongs to the value, since the label format has none between %s and the C.
// The pointer is a compile-time constant, so it is ready when `def` in JQX_C.cxx builds its
// handle, and with it a label, during static initialisation.
const char* const kFlavour = "Debug ";
#else
const char* const kFlavour = "";
#endif

// Makes a handle with a consumer of its own, or returns null with nothing left allocated. It is
// noexcept because its callers pass the result straight to C.
RTConsumerHandle* new_owning(const char* config_path) noexcept {
    // This allocation is outside the try block, so it must report failure as null and not throw.
    RTConsumerHandle* c = new (std::nothrow) RTConsumerHandle;
    if (!c) return nullptr;
    try {
        c->ptr = new QUV::RT_Consumer(config_path);
        // Lets the engine's release hook find this handle's tables from the engine pointer, so
        // c->ptr must be set first. The registry keeps addresses of members of `c`, so a handle
        // must not be copied or moved to another place while it is registered.
        quvrt_c::register_tables(*c->ptr, quvrt_c::tables_of(c));
    } catch (...) {
        // Reached with a consumer when registering failed, and without one when its constructor
        // threw. The second case relies on a new handle starting with a null ptr, for which delete
        // does nothing.
        delete c->ptr;
        delete c;
        return nullptr;
    }
    // Comes after the try block since a label that cannot be set is no reason to give up the
    // handle; set_wrapper_handle swallows that failure.
    set_wrapper_handle(c);
    return c;
}

}  // namespace

extern "C" {

void get_quvrt_label(char* str_out) {
    if (!str_out) return;
    snprintf(str_out, MAX_LABEL_LEN, "QRN Linux %sC %d.%d.%d.%d\n", kFlavour, 5, 7, 1, 2);
}

void print_version(void) {
    char label[MAX_LABEL_LEN];
    get_quvrt_label(label);
    // The prefix takes 11 characters and the label at most MAX_LABEL_LEN - 1, so with the
    // terminator 11 + MAX_LABEL_LEN bytes are enough and 16 extra leave 5 spare. Because the text
    // is never cut, `n` is the true length; a longer prefix needs a larger buffer.
    char line[MAX_LABEL_LEN + 16];
    const int n = snprintf(line, sizeof line, "C version: %s", label);
    rt_log_p_c(RT_LOGLEVEL_INFO, line, static_cast<size_t>(n), "src/RT_Consumer_C", 53);
}

// Works on owning handles and on those over the default consumer. A handle that holds no consumer
// is ignored, and a failure to set the label is dropped so that it cannot cross into C.
void set_wrapper_handle(RTConsumerHandle* h) {
    if (!holds(h)) return;
    char label[MAX_LABEL_LEN];
    get_quvrt_label(label);
    try {
        h->ptr->set_quvrt_wrapper_label(label);
    } catch (...) {
    }
}

RTConsumerHandle* RT_Consumer_default_new(void) { return new_owning("etc/quvrt.cfg"); }

// A null path is not an error: it selects the default configuration path, which is a relative one.
RTConsumerHandle* RT_Consumer_new(const char* config_path) {
    return config_path ? new_owning(config_path) : RT_Consumer_default_new();
}

// Each call makes a new handle over the one shared consumer, and the caller deletes that handle
// alone. Nothing is registered here, because the release hook recognises the default consumer by
// itself and uses the shared tables.
RTConsumerHandle* RT_Consumer_get_default(void) {
    RTConsumerHandle* c = new (std::nothrow) RTConsumerHandle;
    if (!c) return nullptr;
    try {
        // Getting the default consumer may throw, so it stays inside the try. On failure the
        // handle is freed and the shared consumer is not touched.
        c->ptr = &QUV::RT_Consumer::get_default();
    } catch (...) {
        delete c;
        return nullptr;
    }
    // This flag steers the rest of the code: tables_of and the control callback pick the shared
    // storage, and RT_Consumer_delete leaves the consumer alive. Without it, deleting one handle
    // would destroy the consumer under all the others.
    c->default_consumer = true;
    set_wrapper_handle(c);
    return c;
}

void RT_Consumer_delete(RTConsumerHandle* c) {
    if (!c) return;
    // A handle over the default consumer is only a wrapper, so it skips this block and is freed
    // alone.
    if (c->ptr && !c->default_consumer) {
        // First, so that the engine's release of its registrations finds no tables of ours.
        quvrt_c::unregister_tables(*c->ptr);
        // The consumer goes before the handle because the engine holds pointers to callback pairs
        // and to the control slot stored inside `c`. With the order reversed, a callback or
        // release during teardown would reach freed memory.
        delete c->ptr;
    }
    delete c;
}

bool RT_Consumer_set_connection_ctrl_cb(RTConsumerHandle* c, CtrlCB_C cb, void* closure, void** old_closure) {
    return with_handle(c, [&](QUV::RT_Consumer& k) {
        // The engine keeps the address of the slot, so the slot must live as long as the consumer.
        // For an owning handle it is a member of the handle; for the default consumer it is the
        // shared one that is never freed.
        quvrt_c::set_ctrl_cb(k, c->default_consumer ? quvrt_c::default_ctrl_slot() : c->m_ctrl_cb_closure, cb,
                             closure, old_closure);
    });
}

bool RT_Consumer_get_connection_info(RTConsumerHandle* c, size_t* dest_sz, const char** value_out) {
    return with_out(c, value_out, [&](QUV::RT_Consumer& k) { return k.get_connection_info(dest_sz); });
}

bool RT_Consumer_set_connection_info_str(RTConsumerHandle* c, const char* connection_string_uri,
                                         rt_errno_c* err_out) {
    return with_code(c, err_out, [&](QUV::RT_Consumer& k) { return k.set_connection_info(connection_string_uri); });
}

bool RT_Consumer_set_connection_info_oauth(RTConsumerHandle* c, const char* host_port, const char* access_token,
                                           rt_errno_c* err_out) {
    return with_code(c, err_out,
                     [&](QUV::RT_Consumer& k) { return k.set_connection_info(host_port, access_token); });
}

bool RT_Consumer_set_connection_info_password(RTConsumerHandle* c, const char* host_port, const char* user,
                                              const char* passwd, rt_errno_c* err_out) {
    return with_code(c, err_out,
                     [&](QUV::RT_Consumer& k) { return k.set_connection_info(host_port, user, passwd); });
}

// The short form of the all-args call: it fixes force_input to false and machine_account to true,
// so callers who need other values must use the long form.
bool RT_Consumer_set_connection_info_key_counter(RTConsumerHandle* c, const char* host_port, const char* user,
                                                 const char* device_id, const char* key, const char* counter,
                                                 const char* path, rt_errno_c* err_out) {
    return RT_Consumer_set_connection_info_all_args(c, host_port, user, device_id, key, counter, path, false, true,
                                                    err_out);
}

bool RT_Consumer_set_connection_info_all_args(RTConsumerHandle* c, const char* host_port, const char* user,
                                              const char* device_id, const char* key, const char* counter,
                                              const char* path, bool force_input, bool machine_account,
                                              rt_errno_c* err_out) {
    return with_code(c, err_out, [&](QUV::RT_Consumer& k) {
        return k.set_connection_info(host_port, user, device_id, key, counter, path, force_input, machine_account);
    });
}

// A null app_id returns false before with_code runs, so *err_out is not written. The caller has to
// look at the returned bool before it reads the code.
bool RT_Consumer_set_otp_app_id(RTConsumerHandle* c, const char* app_id, rt_errno_c* err_out) {
    if (!app_id) return false;
    return with_code(c, err_out, [&](QUV::RT_Consumer& k) { return k.set_otp_app_id(app_id); });
}

bool RT_Consumer_set_otp_device_id(RTConsumerHandle* c, const char* device_id, rt_errno_c* err_out) {
    if (!device_id) return false;
    return with_code(c, err_out, [&](QUV::RT_Consumer& k) { return k.set_otp_device_id(device_id); });
}

bool RT_Consumer_request_passcode(RTConsumerHandle* c, const char* user, const char* serial, rt_errno_c* err_out) {
    return with_code(c, err_out, [&](QUV::RT_Consumer& k) { return k.request_passcode(user, serial); });
}

bool RT_Consumer_get_key_and_counter(RTConsumerHandle* c, const char* user, const char* serial, const char* passcode,
                                     KeyCounterHandle* key_counter_out, rt_errno_c* err_out) {
    // A pair that was moved from holds no body; the engine gives it a new one.
    if (!holds(key_counter_out)) return false;
    return with_code(c, err_out, [&](QUV::RT_Consumer& k) {
        return k.get_key_and_counter(user, serial, passcode, *key_counter_out->ptr);
    });
}

// Passes the library's own version and platform constants, whereas RT_Consumer_connect_version
// lets the caller choose them.
bool RT_Consumer_connect(RTConsumerHandle* c, rt_errno_c* err_out) {
    return RT_Consumer_connect_version(c, false, QUV::kClientVersion, QUV::kClientPlatform, err_out);
}

bool RT_Consumer_connect_async(RTConsumerHandle* c, rt_errno_c* err_out) {
    return RT_Consumer_connect_version(c, true, QUV::kClientVersion, QUV::kClientPlatform, err_out);
}

// The version is required and a null one is refused without touching *err_out. A null platform is
// accepted and replaced by kClientPlatform.
bool RT_Consumer_connect_version(RTConsumerHandle* c, bool async_connect, const char* version, const char* platform,
                                 rt_errno_c* err_out) {
    if (!version) return false;
    return with_code(c, err_out, [&](QUV::RT_Consumer& k) {
        print_version();
        // A callback may still be using handles over the engine's message and record when it calls
        // this. Their bodies are moved aside before the engine can replace or free its objects, so
        // this line must stay ahead of the connect.
        quvrt_c::keep_lent_views();
        return k.connect(async_connect, version, platform ? platform : QUV::kClientPlatform);
    });
}

bool RT_Consumer_workstation_connect(RTConsumerHandle* c, rt_errno_c* err_out) {
    return with_code(c, err_out, [&](QUV::RT_Consumer& k) {
        print_version();
        quvrt_c::keep_lent_views();
        return k.workstation_connect(false);
    });
}

bool RT_Consumer_workstation_connect_async(RTConsumerHandle* c, rt_errno_c* err_out) {
    return with_code(c, err_out, [&](QUV::RT_Consumer& k) {
        print_version();
        quvrt_c::keep_lent_views();
        return k.workstation_connect(true);
    });
}

// The synchronous form; RT_Consumer_workstation_connect_async_username differs from it in the
// async flag.
bool RT_Consumer_workstation_connect_username(RTConsumerHandle* c, const char* user, rt_errno_c* err_out) {
    return RT_Consumer_workstation_connect_with_password(c, user, "", false, err_out);
}

bool RT_Consumer_workstation_connect_with_password(RTConsumerHandle* c, const char* user, const char* passwd,
                                                   bool async_connect, rt_errno_c* err_out) {
    return with_code(c, err_out, [&](QUV::RT_Consumer& k) {
        print_version();
        quvrt_c::keep_lent_views();
        return k.workstation_connect(user, passwd, async_connect);
    });
}

bool RT_Consumer_workstation_connect_async_username(RTConsumerHandle* c, const char* user, rt_errno_c* err_out) {
    return RT_Consumer_workstation_connect_with_password(c, user, "", true, err_out);
}

bool RT_Consumer_disconnect(RTConsumerHandle* c, rt_errno_c* err_out) {
    return with_code(c, err_out, [](QUV::RT_Consumer& k) {
        // Has to come before the disconnect, for a callback that ends its own connection and then
        // goes on reading the message it was given.
        quvrt_c::keep_lent_views();
        return k.disconnect(false);
    });
}

bool RT_Consumer_disconnect_keep_registration(RTConsumerHandle* c, rt_errno_c* err_out) {
    return with_code(c, err_out, [](QUV::RT_Consumer& k) {
        quvrt_c::keep_lent_views();
        return k.disconnect(true);
    });
}

// The returned bool tells whether the query was made; the answer itself is in *out. The other
// getters that use with_out work the same way.
bool RT_Consumer_is_connected(RTConsumerHandle* c, bool* out) {
    return with_out(c, out, [](QUV::RT_Consumer& k) { return k.is_connected(); });
}

bool RT_Consumer_get_connected_host(RTConsumerHandle* c, const char** host) {
    return with_out(c, host, [](QUV::RT_Consumer& k) { return k.get_connected_host(); });
}

// Passes null for both thread functions and does not report the old closure. The previous function
// still comes back through old_fxn.
bool RT_Consumer_set_notify_function(RTConsumerHandle* c, NtfyFxn_C notify_fxn, void* closure, NtfyFxn_C* old_fxn) {
    return RT_Consumer_set_notify_functions(c, notify_fxn, closure, nullptr, nullptr, nullptr, old_fxn);
}

bool RT_Consumer_set_notify_functions(RTConsumerHandle* c, NtfyFxn_C notify_fxn, void* closure,
                                      NtfyFxn_C thread_create_fxn, NtfyFxn_C thread_destroy_fxn, void** old_closure,
                                      NtfyFxn_C* old_fxn) {
    return with_handle(c, [&](QUV::RT_Consumer& k) {
        const NtfyFxn_C prev = k.set_notify_function(notify_fxn, closure, thread_create_fxn, thread_destroy_fxn,
                                                     old_closure);
        // old_fxn is optional. The old closure needs no such step, because the engine's method is
        // given old_closure directly.
        if (old_fxn) *old_fxn = prev;
    });
}

bool RT_Consumer_get_notify_socket(RTConsumerHandle* c, void* notify_socket, rt_errno_c* err_out) {
    return with_code(c, err_out, [&](QUV::RT_Consumer& k) { return k.get_notify_socket(notify_socket); });
}

bool RT_Consumer_create_mswin_dispatch_window(RTConsumerHandle* c, rt_errno_c* err_out) {
    return with_code(c, err_out, [](QUV::RT_Consumer& k) { return k.create_mswin_dispatch_window(); });
}

bool RT_Consumer_destroy_mswin_dispatch_window(RTConsumerHandle* c, rt_errno_c* err_out) {
    return with_code(c, err_out, [](QUV::RT_Consumer& k) { return k.destroy_mswin_dispatch_window(); });
}

// Dispatches with a maximum wait of 0; use the timeout form to wait for messages.
bool RT_Consumer_dispatch(RTConsumerHandle* c, rt_errno_c* err_out) {
    return RT_Consumer_dispatch_with_timeout(c, 0, err_out);
}

bool RT_Consumer_dispatch_with_timeout(RTConsumerHandle* c, int max_wait_time_ms, rt_errno_c* err_out) {
    return with_code(c, err_out, [&](QUV::RT_Consumer& k) { return k.dispatch(max_wait_time_ms); });
}

bool RT_Consumer_request(RTConsumerHandle* c, RTRequestHandle* req, MesgCB_C cb, void* closure, int* tag,
                         rt_errno_c* err_out) {
    // Refuses a request handle that holds nothing and a null tag before the engine is asked. In
    // that case neither *tag nor *err_out is written.
    if (!holds(req) || !tag) return false;
    return with_code(c, err_out, [&](QUV::RT_Consumer& k) {
        // tables_of picks the handle's own tables, or the shared ones for a handle over the
        // default consumer. The tag must later be cancelled or updated through the same consumer,
        // since another one's tables do not know it. A tag above 0 is registered even if the code
        // reports an error.
        return quvrt_c::request(k, quvrt_c::tables_of(c), *req->ptr, cb, closure, tag);
    });
}

bool RT_Consumer_cancel(RTConsumerHandle* c, int tag, rt_errno_c* err_out) {
    return RT_Consumer_cancel_get_closure(c, tag, nullptr, err_out);
}

// *closure is written after the engine has answered, and is null when the engine's closure is not
// the pair filed for the tag. After a successful cancel the pair is freed, so the caller's own
// closure is the one thing left to release.
bool RT_Consumer_cancel_get_closure(RTConsumerHandle* c, int tag, void** closure, rt_errno_c* err_out) {
    return with_code(c, err_out,
                     [&](QUV::RT_Consumer& k) { return quvrt_c::cancel(k, quvrt_c::tables_of(c), tag, closure); });
}

bool RT_Consumer_lock(RTConsumerHandle* c, rt_errno_c* err_out) {
    return with_code(c, err_out, [](QUV::RT_Consumer& k) { return k.lock(); });
}

bool RT_Consumer_unlock(RTConsumerHandle* c, rt_errno_c* err_out) {
    return with_code(c, err_out, [](QUV::RT_Consumer& k) { return k.unlock(); });
}

bool RT_Consumer_get_record(RTConsumerHandle* c, int tag, RTRecordHandle* r, rt_errno_c* err_out) {
    return RT_Consumer_get_record_and_closure(c, tag, r, nullptr, err_out);
}

bool RT_Consumer_get_record_and_closure(RTConsumerHandle* c, int tag, RTRecordHandle* r, void** closure,
                                        rt_errno_c* err_out) {
    if (!holds(r)) return false;
    return with_code(c, err_out, [&](QUV::RT_Consumer& k) {
        // A record lent to a callback is copied before it is overwritten, so the engine's record
        // stays as it was. *r->ptr must be read after this line, as own() may have replaced the
        // pointer.
        quvrt_c::own(r);
        return quvrt_c::get_record(k, quvrt_c::tables_of(c), tag, *r->ptr, closure);
    });
}

bool RT_Consumer_get_services(RTConsumerHandle* c, RTMessageHandle* msg, size_t* out) {
    if (!holds(msg)) return false;
    return with_out(c, out, [&](QUV::RT_Consumer& k) {
        // get_services changes the message, so a lent one gets its own copy first.
        quvrt_c::own(msg);
        return k.get_services(msg->ptr);
    });
}

bool RT_Consumer_update_cb(RTConsumerHandle* c, int tag, MesgCB_C cb, void* closure, void** old_closure,
                           rt_errno_c* err_out) {
    return with_code(c, err_out, [&](QUV::RT_Consumer& k) {
        // The engine is given a new pair and the old one is freed once it has accepted that. If it
        // refuses, the new pair is erased and the tag goes on with its old callback and closure.
        return quvrt_c::update_cb(k, quvrt_c::tables_of(c), tag, cb, closure, old_closure);
    });
}

// There are two outputs: srv_tags is filled by the engine and *out gets its return value. A null
// srv_tags is refused before either is written.
bool RT_Consumer_num_tags(RTConsumerHandle* c, unsigned* srv_tags, unsigned* out) {
    if (!srv_tags) return false;
    return with_out(c, out, [&](QUV::RT_Consumer& k) { return k.num_tags(srv_tags); });
}

bool RT_Consumer_get_next_tag(RTConsumerHandle* c, int tag_after, unsigned* srv_tag, int* out) {
    return with_out(c, out, [&](QUV::RT_Consumer& k) { return k.get_next_tag(tag_after, srv_tag); });
}

bool RT_Consumer_message_queue_size(RTConsumerHandle* c, size_t* out) {
    return with_out(c, out, [](QUV::RT_Consumer& k) { return k.message_queue_size(); });
}

bool RT_Consumer_avg_msg_age_in_queue(RTConsumerHandle* c, double* out) {
    return with_out(c, out, [](QUV::RT_Consumer& k) { return k.avg_msg_age_in_queue(); });
}

bool RT_Consumer_msg_count(RTConsumerHandle* c, uint64_t* out) {
    return with_out(c, out, [](QUV::RT_Consumer& k) { return k.msg_count(); });
}

// The engine uses one overloaded name for both directions: without an argument it reads the
// threshold, with one, as in the setter below, it changes it.
bool RT_Consumer_get_cb_warn_time_threshold(RTConsumerHandle* c, size_t* out) {
    return with_out(c, out, [](QUV::RT_Consumer& k) { return k.cb_warn_time_threshold(); });
}

bool RT_Consumer_set_cb_warn_time_threshold(RTConsumerHandle* c, size_t monitor_threshold_ms) {
    return with_handle(c, [&](QUV::RT_Consumer& k) { k.cb_warn_time_threshold(monitor_threshold_ms); });
}

bool RT_Consumer_avg_cb_time(RTConsumerHandle* c, double* out) {
    return with_out(c, out, [](QUV::RT_Consumer& k) { return k.avg_cb_time(); });
}

bool RT_Consumer_cb_count(RTConsumerHandle* c, uint64_t* out) {
    return with_out(c, out, [](QUV::RT_Consumer& k) { return k.cb_count(); });
}

bool RT_Consumer_get_bytes_read_count(RTConsumerHandle* c, uint64_t* out) {
    return with_out(c, out, [](QUV::RT_Consumer& k) { return k.get_bytes_read_count(); });
}

bool RT_Consumer_set_send_unchanged_fields(RTConsumerHandle* c, bool enable) {
    return with_handle(c, [&](QUV::RT_Consumer& k) { k.set_send_unchanged_fields(enable); });
}

bool RT_Consumer_get_send_unchanged_fields(RTConsumerHandle* c, bool* out) {
    return with_out(c, out, [](QUV::RT_Consumer& k) { return k.get_send_unchanged_fields(); });
}

// Two results that are easily confused: the returned bool says that the call was made, while *out
// says whether the engine accepted the proxy.
bool RT_Consumer_set_http_proxy(RTConsumerHandle* c, const char* proxy_host, bool* out) {
    return with_out(c, out, [&](QUV::RT_Consumer& k) { return k.set_http_proxy(proxy_host); });
}

bool RT_Consumer_set_http_proxy_with_password(RTConsumerHandle* c, const char* proxy_host, const char* proxy_user,
                                              const char* proxy_password, bool* out) {
    return with_out(c, out,
                    [&](QUV::RT_Consumer& k) { return k.set_http_proxy(proxy_host, proxy_user, proxy_password); });
}

bool RT_Consumer_set_high_water_mark(RTConsumerHandle* c, unsigned high_water_mark) {
    return with_handle(c, [&](QUV::RT_Consumer& k) { k.set_high_water_mark(high_water_mark); });
}

bool RT_Consumer_get_high_water_mark(RTConsumerHandle* c, unsigned* high_water_mark_out) {
    return with_out(c, high_water_mark_out, [](QUV::RT_Consumer& k) { return k.get_high_water_mark(); });
}

bool RT_Consumer_clear_queue(RTConsumerHandle* c) {
    return with_handle(c, [](QUV::RT_Consumer& k) {
        // Clearing from inside a callback could otherwise take away the message that the callback
        // is still reading.
        quvrt_c::keep_lent_views();
        k.clear_queue();
    });
}

// Replaces the label that set_wrapper_handle gave the consumer when the handle was made. On a
// handle over the default consumer the change holds for all its users.
bool RT_Consumer_set_quvrt_wrapper_label(RTConsumerHandle* c, const char* wrapper_label) {
    if (!wrapper_label) return false;
    return with_handle(c, [&](QUV::RT_Consumer& k) { k.set_quvrt_wrapper_label(wrapper_label); });
}

// The feature object only names the feature: a temporary serves each call.
bool Level2Feature_enable(RTConsumerHandle* c, bool* success_out) {
    return with_handle(c, [&](QUV::RT_Consumer& k) {
        QUV::Level2Feature feature;
        const bool ok = k.enable(feature);
        // success_out may be null. The function's own result then tells that the call ran, but not
        // whether the feature was enabled.
        if (success_out) *success_out = ok;
    });
}

bool Level2Feature_disable(RTConsumerHandle* c, bool* success_out) {
    return with_handle(c, [&](QUV::RT_Consumer& k) {
        QUV::Level2Feature feature;
        const bool ok = k.disable(feature);
        if (success_out) *success_out = ok;
    });
}

// Unlike the two functions above, this one delivers its answer through with_out.
bool Level2Feature_is_active(RTConsumerHandle* c, bool* is_active_out) {
    return with_out(c, is_active_out, [](QUV::RT_Consumer& k) {
        QUV::Level2Feature feature;
        return k.is_active(feature);
    });
}

// This and the two functions after it are second names for the Level2Feature_ calls, so a change
// in behaviour belongs there and both names stay in step.
bool RT_Consumer_enable_Level2Feature(RTConsumerHandle* c, bool* success_out) {
    return Level2Feature_enable(c, success_out);
}

bool RT_Consumer_disable_Level2Feature(RTConsumerHandle* c, bool* success_out) {
    return Level2Feature_disable(c, success_out);
}

bool RT_Consumer_is_Level2Feature_enabled(RTConsumerHandle* c, bool* is_active_out) {
    return Level2Feature_is_active(c, is_active_out);
}

}  // extern "C"
