// The default consumer, the log and the library properties for C callers: each function checks
// its arguments, calls the facade (or the shared C bookkeeping for callbacks) and returns the
// code itself. The callback tables are the default consumer's, shared with every handle over it.

#include <new>

#include "C_util.h"
#include "JQX_C.h"
#include "Level2Feature.h"
#include "RT_Consumer_C.h"
#include "private/RT_Handles_C.h"
#include "zelk/JQX.h"
#include "zelk/Logger.h"
#include "zelk/RT_Consumer.h"

namespace {

// Engine codes include system error numbers beyond the C enumeration: copied, not converted.
rt_errno_c code(QUV::rt_errno rc) {
    // put_code fills `out` through its address from a plain int. A static_cast to rt_errno_c would
    // be the very conversion that has to be avoided.
    rt_errno_c out;
    quvrt_c::put_code(&out, static_cast<int>(rc));
    return out;
}

// The same object that `def` and every handle from RT_Consumer_get_default point to, so a callback
// set here or through such a handle ends up in one set of tables.
QUV::RT_Consumer& def_consumer() { return QUV::RT_Consumer::get_default(); }

// Runs `fn`; an exception (exhausted memory) must not cross into C, so it becomes `failed`.
template <class T, class F>
T guarded(T failed, F fn) {
    // T is deduced from `failed` alone, and the result of fn is converted to it. Callers therefore
    // cast the failure value: a bare 0 in JQX_get_property would make T an int and squeeze the
    // size_t through it, and a bare nullptr would make T std::nullptr_t, to which no other pointer
    // converts.
    try {
        return fn();
    } catch (...) {
        return failed;
    }
}

template <class F>
void guarded_void(F fn) {
    // The functions built on this return void, so the caller gets no sign that the call failed.
    try {
        fn();
    } catch (...) {
    }
}

}  // namespace

extern "C" {

// Made at load, never released: the default consumer outlives every handle and the library's
// own teardown, and a dispatch on another thread may still use it at exit.
RTConsumerHandle* def = RT_Consumer_get_default();

rt_errno_c JQX_log_open(const char* file, bool append) {
    if (!file) return RT_E_INVAL;
    return guarded(RT_E_RESOURCE, [&] {
        const rt_errno_c rc = code(QUV::JQX::log_open(file, append));
        // The version line goes to the log that was just opened, so it has to follow log_open.
        // When opening fails nothing is printed and the caller gets the code.
        if (rc == RT_NO_ERROR) print_version();
        return rc;
    });
}

void JQX_log_close(void) {
    guarded_void([] { QUV::JQX::log_close(); });
}

// A level beyond the named ones is none the logger can take: nothing is written, and the
// threshold stays as it is.
void JQX_log(RT_LogLevel_C level, const char* msg, size_t size) {
    // A C caller can put any int in an enum argument, so the level is read as an int and tested
    // before it is cast to the C++ enumeration.
    const int l = quvrt_c::enum_arg(level);
    if (!msg || !quvrt_c::named_log_level(l)) return;
    guarded_void([&] { QUV::JQX::log(static_cast<QUV::RT_LogLevel>(l), msg, size); });
}

// An unnamed level acts as a query: the current threshold comes back and nothing changes. A named
// one is handed to the logger, whose answer is returned.
RT_LogLevel_C JQX_log_level(RT_LogLevel_C new_level) {
    const int l = quvrt_c::enum_arg(new_level);
    if (!quvrt_c::named_log_level(l)) return static_cast<RT_LogLevel_C>(QUV::g_currloglevel);
    return static_cast<RT_LogLevel_C>(QUV::JQX::log_level(static_cast<QUV::RT_LogLevel>(l)));
}

size_t JQX_log_set_max(size_t new_max_limit) { return QUV::JQX::log_set_max(new_max_limit); }

// A 0 may stand for a null name, a null dest or an exception; the two null cases leave dest
// untouched. A null def_val is not refused here but passed on as it is.
size_t JQX_get_property(const char* name, char* dest, const char* def_val) {
    if (!name || !dest) return 0;
    return guarded(static_cast<size_t>(0), [&] { return QUV::JQX::get_property(name, dest, def_val); });
}

void JQX_set_property(const char* name, const char* value) {
    if (!name) return;
    guarded_void([&] { QUV::JQX::set_property(name, value); });
}

// A null uri gives RT_E_INVAL and an exception during the load gives RT_E_RESOURCE, so the caller
// can tell a bad argument from a failure.
rt_errno_c JQX_load_property(const char* uri, bool append) {
    if (!uri) return RT_E_INVAL;
    return guarded(RT_E_RESOURCE, [&] { return code(QUV::JQX::load_properties(uri, append)); });
}

// print_version logs through here as well, which is why it can be called outside `guarded`:
// nothing thrown by the logger gets out. A null file becomes an empty text, while a null msg drops
// the line.
void rt_log_p_c(RT_LogLevel_C severity, const char* msg, size_t size, const char* file, int line) {
    const int l = quvrt_c::enum_arg(severity);
    if (!msg || !quvrt_c::named_log_level(l)) return;
    guarded_void([&] { QUV::rt_log_p(static_cast<QUV::RT_LogLevel>(l), msg, size, file ? file : "", line); });
}

void JQX_set_connection_ctrl_cb(CtrlCB_C cb, void* closure, void** old_closure) {
    guarded_void([&] {
        // set_ctrl_cb takes this lock again on the same thread, as do the helpers called by
        // JQX_request and JQX_update_cb, so the consumer's lock has to allow nesting.
        ConsumerLockGuard guard(def_consumer());
        // The default consumer has one slot, also used by the handles over it. The latest setter
        // replaces the pair whichever function it used, and old_closure reports the closure that
        // was there before.
        quvrt_c::set_ctrl_cb(def_consumer(), quvrt_c::default_ctrl_slot(), cb, closure, old_closure);
    });
}

const char* JQX_get_connection_info(size_t* dest_sz) {
    return guarded(static_cast<const char*>(nullptr), [&] { return QUV::JQX::get_connection_info(dest_sz); });
}

rt_errno_c JQX_set_connection_info_str(const char* connection_string) {
    return guarded(RT_E_RESOURCE, [&] { return code(QUV::JQX::set_connection_info(connection_string)); });
}

rt_errno_c JQX_set_connection_info_oauth(const char* host_port, const char* access_token) {
    return guarded(RT_E_RESOURCE, [&] { return code(QUV::JQX::set_connection_info(host_port, access_token)); });
}

// The setters call overloads of one facade function, told apart by the number of arguments.
// Leaving out passwd would still compile and would send the user name as an access token.
rt_errno_c JQX_set_connection_info_password(const char* host_port, const char* user, const char* passwd) {
    return guarded(RT_E_RESOURCE, [&] { return code(QUV::JQX::set_connection_info(host_port, user, passwd)); });
}

rt_errno_c JQX_set_connection_info_all_args(const char* host_port, const char* user, const char* device_id,
                                            const char* key, const char* counter, const char* path, bool force_input,
                                            bool machine_account) {
    return guarded(RT_E_RESOURCE, [&] {
        return code(QUV::JQX::set_connection_info(host_port, user, device_id, key, counter, path, force_input,
                                                  machine_account));
    });
}

rt_errno_c JQX_set_otp_app_id(const char* app_id) {
    if (!app_id) return RT_E_INVAL;
    return guarded(RT_E_RESOURCE, [&] { return code(QUV::JQX::set_otp_app_id(app_id)); });
}

rt_errno_c JQX_set_otp_device_id(const char* device_id) {
    if (!device_id) return RT_E_INVAL;
    return guarded(RT_E_RESOURCE, [&] { return code(QUV::JQX::set_otp_device_id(device_id)); });
}

rt_errno_c JQX_request_passcode(const char* user, const char* serial) {
    if (!user || !serial) return RT_E_INVAL;
    return guarded(RT_E_RESOURCE, [&] { return code(QUV::JQX::request_passcode(user, serial)); });
}

rt_errno_c JQX_get_key_and_counter(const char* user, const char* serial, const char* passcode,
                                   KeyCounterHandle* key_counter_out) {
    // The handle must already hold an object, because the facade writes its result through the
    // reference *key_counter_out->ptr.
    if (!user || !serial || !passcode || !key_counter_out || !key_counter_out->ptr) return RT_E_INVAL;
    return guarded(RT_E_RESOURCE, [&] {
        return code(QUV::JQX::get_key_and_counter(user, serial, passcode, *key_counter_out->ptr));
    });
}

rt_errno_c JQX_connect(void) {
    return guarded(RT_E_RESOURCE, [&] {
        print_version();
        // A callback may ask for a connect while it still uses its lent message and record, so
        // their bodies are moved out of the engine's reach first. If memory runs out in that step,
        // connect is not called and the caller gets RT_E_RESOURCE.
        quvrt_c::keep_lent_views();
        return code(QUV::JQX::connect(false));
    });
}

rt_errno_c JQX_connect_async(void) {
    return guarded(RT_E_RESOURCE, [&] {
        print_version();
        quvrt_c::keep_lent_views();
        return code(QUV::JQX::connect(true));
    });
}

rt_errno_c JQX_disconnect(void) {
    return guarded(RT_E_RESOURCE, [&] {
        quvrt_c::keep_lent_views();
        return code(QUV::JQX::disconnect(false));
    });
}

// The flag is the one difference from JQX_disconnect. Both keep the lent views first, since the
// engine may free its own objects during the call.
rt_errno_c JQX_disconnect_keep_registrations(void) {
    return guarded(RT_E_RESOURCE, [&] {
        quvrt_c::keep_lent_views();
        return code(QUV::JQX::disconnect(true));
    });
}

// A false may also mean that the query threw.
bool JQX_is_connected(void) {
    return guarded(false, [] { return QUV::JQX::is_connected(); });
}

const char* JQX_get_connected_host(void) {
    return guarded(static_cast<const char*>(nullptr), [&] { return QUV::JQX::get_connected_host(); });
}

rt_errno_c JQX_workstation_connect(void) {
    return guarded(RT_E_RESOURCE, [] {
        print_version();
        quvrt_c::keep_lent_views();
        return code(QUV::JQX::workstation_connect(false));
    });
}

rt_errno_c JQX_workstation_connect_async(void) {
    return guarded(RT_E_RESOURCE, [] {
        print_version();
        quvrt_c::keep_lent_views();
        return code(QUV::JQX::workstation_connect(true));
    });
}

rt_errno_c JQX_workstation_connect_username(const char* user) {
    if (!user) return RT_E_INVAL;
    return guarded(RT_E_RESOURCE, [&] {
        print_version();
        quvrt_c::keep_lent_views();
        return code(QUV::JQX::workstation_connect(user, "", false));
    });
}

rt_errno_c JQX_workstation_connect_with_password(const char* user, const char* password, bool async_connect) {
    if (!user || !password) return RT_E_INVAL;
    return guarded(RT_E_RESOURCE, [&] {
        print_version();
        quvrt_c::keep_lent_views();
        return code(QUV::JQX::workstation_connect(user, password, async_connect));
    });
}

// No null test is needed here: the password form refuses a null user.
rt_errno_c JQX_workstation_connect_async_username(const char* user) {
    return JQX_workstation_connect_with_password(user, "", true);
}

rt_errno_c JQX_request(RTRequestHandle* req, MesgCB_C cb, void* closure, int* tag) {
    // A refused call leaves *tag as the caller had it. Once quvrt_c::request is reached it sets
    // *tag to 0 before its other work, so an old value cannot pass for a new tag.
    if (!req || !req->ptr || !tag) return RT_E_INVAL;
    return guarded(RT_E_RESOURCE, [&] {
        ConsumerLockGuard guard(def_consumer());
        // The engine is given a pointer to a stored pair of cb and closure, not the caller's own
        // values. On the first request jqx_next_map_id goes from 0 to 1; if the engine answers tag
        // 7, the tables map 7 to 1 and 1 to the pair. A tag above 0 keeps its pair even when the
        // returned code is an error.
        return code(quvrt_c::request(def_consumer(), quvrt_c::default_tables(), *req->ptr, cb, closure, tag));
    });
}

rt_errno_c JQX_cancel(int tag) { return JQX_cancel_get_closure(tag, nullptr); }

rt_errno_c JQX_cancel_get_closure(int tag, void** closure) {
    // Cleared before anything can throw, so the caller finds null and not an old pointer after
    // RT_E_RESOURCE. It also stays null when the engine's closure is not the pair filed for this
    // tag.
    if (closure) *closure = nullptr;
    return guarded(RT_E_RESOURCE, [&] {
        return code(quvrt_c::cancel(def_consumer(), quvrt_c::default_tables(), tag, closure));
    });
}

rt_errno_c JQX_update_cb(int tag, MesgCB_C cb, void* closure, void** old_closure) {
    if (old_closure) *old_closure = nullptr;
    return guarded(RT_E_RESOURCE, [&] {
        ConsumerLockGuard guard(def_consumer());
        // On success the tag moves to a new map id and the old pair is freed. On failure the new
        // pair is erased and the tag keeps its old callback.
        return code(quvrt_c::update_cb(def_consumer(), quvrt_c::default_tables(), tag, cb, closure, old_closure));
    });
}

rt_errno_c JQX_dispatch(void) {
    return guarded(RT_E_RESOURCE, [&] { return code(QUV::JQX::dispatch(0)); });
}

rt_errno_c JQX_dispatch_with_timeout(int max_wait_time_in_ms) {
    return guarded(RT_E_RESOURCE, [&] { return code(QUV::JQX::dispatch(max_wait_time_in_ms)); });
}

rt_errno_c JQX_lock(void) {
    return guarded(RT_E_RESOURCE, [] { return code(QUV::JQX::lock()); });
}

rt_errno_c JQX_unlock(void) {
    return guarded(RT_E_RESOURCE, [] { return code(QUV::JQX::unlock()); });
}

rt_errno_c JQX_get_record(int tag, RTRecordHandle* r) { return JQX_get_record_and_closure(tag, r, nullptr); }

rt_errno_c JQX_get_record_and_closure(int tag, RTRecordHandle* r, void** closure) {
    if (!r || !r->ptr) return RT_E_INVAL;
    if (closure) *closure = nullptr;
    return guarded(RT_E_RESOURCE, [&] {
        // Inside a callback `r` may be a view of the engine's record, so it gets a copy of its own
        // before it is written. own() can replace r->ptr, so the pointer is read after it and not
        // before.
        quvrt_c::own(r);
        return code(quvrt_c::get_record(def_consumer(), quvrt_c::default_tables(), tag, *r->ptr, closure));
    });
}

size_t JQX_get_services(RTMessageHandle* msg) {
    if (!msg || !msg->ptr) return 0;
    return guarded(static_cast<size_t>(0), [&] {
        // The message is written by the call, so a lent one is copied first, as in
        // JQX_get_record_and_closure.
        quvrt_c::own(msg);
        return QUV::JQX::get_services(msg->ptr);
    });
}

// The count goes out as the result and srv_tags is filled by the facade, so a null srv_tags is
// refused with 0.
unsigned JQX_num_tags(unsigned* srv_tags) {
    if (!srv_tags) return 0;
    return guarded(0u, [&] { return QUV::JQX::num_tags(srv_tags); });
}

int JQX_get_next_tag(int tag_after, unsigned* srv_tag) {
    return guarded(0, [&] { return QUV::JQX::get_next_tag(tag_after, srv_tag); });
}

// Both thread functions are passed as null, and the old closure is not reported; use the longer
// form to get it.
NtfyFxn_C JQX_set_notify_function(NtfyFxn_C notify_fxn, void* closure) {
    return JQX_set_notify_functions(notify_fxn, closure, nullptr, nullptr, nullptr);
}

// A null result may mean that the facade returned null or that the call threw.
NtfyFxn_C JQX_set_notify_functions(NtfyFxn_C notify_fxn, void* closure, NtfyFxn_C thread_create_fxn,
                                   NtfyFxn_C thread_destroy_fxn, void** old_closure) {
    return guarded(static_cast<NtfyFxn_C>(nullptr), [&] {
        return QUV::JQX::set_notify_function(notify_fxn, closure, thread_create_fxn, thread_destroy_fxn, old_closure);
    });
}

rt_errno_c JQX_get_notify_socket(void* socket) {
    return guarded(RT_E_RESOURCE, [&] { return code(QUV::JQX::get_notify_socket(socket)); });
}

rt_errno_c JQX_create_mswin_dispatch_window(void) { return code(QUV::JQX::create_mswin_dispatch_window()); }

rt_errno_c JQX_destroy_mswin_dispatch_window(void) { return code(QUV::JQX::destroy_mswin_dispatch_window()); }

// The feature object only names the feature: a temporary serves each call.
bool JQX_enable_Level2Feature(void) {
    // The feature is built inside `guarded`, so a throwing constructor also ends as false.
    return guarded(false, [] {
        QUV::Level2Feature feature;
        return QUV::JQX::enable(feature);
    });
}

bool JQX_disable_Level2Feature(void) {
    return guarded(false, [] {
        QUV::Level2Feature feature;
        return QUV::JQX::disable(feature);
    });
}

bool JQX_is_Level2Feature_active(void) {
    return guarded(false, [] {
        QUV::Level2Feature feature;
        return QUV::JQX::is_active(feature);
    });
}

void JQX_set_send_unchanged_fields(bool enable) { QUV::JQX::set_send_unchanged_fields(enable); }

bool JQX_get_send_unchanged_fields(void) { return def_consumer().get_send_unchanged_fields(); }

bool JQX_set_http_proxy(const char* proxy_host) {
    return guarded(false, [&] { return QUV::JQX::set_http_proxy(proxy_host); });
}

bool JQX_set_http_proxy_with_password(const char* proxy_host, const char* proxy_user, const char* proxy_password) {
    return guarded(false, [&] { return QUV::JQX::set_http_proxy(proxy_host, proxy_user, proxy_password); });
}

void JQX_set_high_water_mark(unsigned high_water_mark) { QUV::JQX::set_high_water_mark(high_water_mark); }

unsigned JQX_get_high_water_mark(void) { return QUV::JQX::get_high_water_mark(); }

size_t JQX_message_queue_size(void) { return QUV::JQX::message_queue_size(); }

void JQX_clear_queue(void) {
    guarded_void([] {
        // The queue may be cleared from within a callback, so the lent views are detached first.
        // If that throws, the queue is left as it is.
        quvrt_c::keep_lent_views();
        QUV::JQX::clear_queue();
    });
}

}  // extern "C"
