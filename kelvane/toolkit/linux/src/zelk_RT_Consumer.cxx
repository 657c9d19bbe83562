// The application's handle: every operation traces, checks for its engine and forwards.

#include <string.h>

#include <sstream>

#include "zelk/RT_Consumer.h"
#include "zelk/private/RT_ConsumerImpl.h"
#include "zelk/private/client_version.h"
#include "zelk/private/connection_internal.h"
#include "zelk/private/log_macros.h"
#include "zelk/sys/threading.h"

namespace QUV {

// Passes an application's calls to the engine object held in impl, where the work is done.
// Constructing a handle creates the engine, and destroying the handle clears impl and then tells
// the engine. Simple lookups and settings run under the engine's lock, held by a scoped guard
// until the call returns. Connecting, disconnecting, dispatching, requesting and cancelling reach
// the engine with no lock taken here. get_default shares one handle across the process through
// default_consumer, which is created on first use under the global lock.
RT_Consumer* default_consumer = nullptr;

namespace {

const char* const kSrc = "src/zelk_RT_Consumer";

// A null text ends the trace record where it stands, as a stream refusing it would.
struct TraceText {
    explicit TraceText(const char* t) : text(t) {}
    const char* text;
};

// Once badbit is set, later inserts into that stream do nothing. A trace of a null user and host
// "h" therefore stops right after the opening bracket: the "@", the host and the newline added by
// TRACE are all dropped.
std::ostream& operator<<(std::ostream& os, const TraceText& t) {
    if (!t.text) os.setstate(std::ios::badbit);
    else os << t.text;
    return os;
}

#define TRACE(expr) ZELK_DEBUG_P(DEB_TRACE, kSrc, expr << "\n")

}  // namespace

RT_Consumer::RT_Consumer(const char* config_path) : impl(nullptr) {
    TRACE("RT_Consumer::RT_Consumer()");
    impl = new RT_ConsumerImpl(config_path);
}

// The engine is not deleted here. It is told that its handle has gone and receives the guard, so
// it knows its lock is held and through which object.
RT_Consumer::~RT_Consumer() {
    TRACE("RT_Consumer::~RT_Consumer()");
    // The local copy is needed because impl is cleared before the engine's last call. The guard
    // also refers to the engine itself, so it does not depend on the handle's field.
    RT_ConsumerImpl* e = impl;
    if (!e) return;
    ScopedLock<RT_ConsumerImpl> guard(*e);
    impl = nullptr;
    e->on_handle_destroyed(guard);
}

RT_Consumer& RT_Consumer::get_default() {
    // The language runs this initialiser once, even when several threads arrive together. The
    // reference is then fixed: a later change to default_consumer does not alter what this
    // function returns.
    static RT_Consumer& instance = []() -> RT_Consumer& {
        ScopedLock<sys_mutex_t> guard(zelk_global_lock_r);
        // A handle already stored in default_consumer is adopted, and a new one is made only when
        // there is none. The global lock covers both the test and the store, so other code that
        // takes this lock sees either null or the finished handle.
        if (!default_consumer) default_consumer = new RT_Consumer("etc/quvrt.cfg");
        return *default_consumer;
    }();
    return instance;
}

void RT_Consumer::set_connection_ctrl_cb(CtrlCB cb, void* closure, void** old_closure) {
    TRACE("RT_Consumer::set_connection_ctrl_cb(" << (cb ? 1 : 0) << ", " << closure << ")");
    if (!impl) return;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    // The previous closure has to be read before it is overwritten below, or the caller would get
    // its own new closure back. Callback and closure change under one lock, so a reader holding
    // that lock sees a matching pair.
    if (old_closure) *old_closure = impl->conn_ctrl_closure;
    impl->connection_ctrl_cb = cb;
    impl->conn_ctrl_closure = closure;
}

// The lock ends when this returns, so it does not cover the caller's reading of the returned text.
// With no engine the result is null and dest_sz is left unwritten.
const char* RT_Consumer::get_connection_info(size_t* dest_sz) {
    TRACE("RT_Consumer::get_connection_info()");
    if (!impl) return nullptr;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->get_connection_info(dest_sz);
}

rt_errno RT_Consumer::set_connection_info(const char* uri) {
    // The URI can carry credentials, so it goes through without_passwords before it is traced. The
    // overloads below trace the host, and the user where there is one, but leave out tokens,
    // passwords and keys.
    TRACE("RT_Consumer::set_connection_info(" << detail::without_passwords(uri) << ")");
    if (!impl) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->set_connection_info(uri);
}

rt_errno RT_Consumer::set_connection_info(const char* host_port, const char* oauth_access_token) {
    TRACE("RT_Consumer::set_connection_info(" << "@" << TraceText(host_port) << ")");
    if (!impl) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->set_connection_info(host_port, oauth_access_token);
}

rt_errno RT_Consumer::set_connection_info(const char* host_name, const char* user, const char* passwd) {
    TRACE("RT_Consumer::set_connection_info(" << TraceText(user) << "@" << TraceText(host_name));
    if (!impl) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->set_connection_info(host_name, user, passwd);
}

rt_errno RT_Consumer::set_connection_info(const char* host_port, const char* user, const char* file_name,
                                          const char* key, const char* counter, const char* path, bool force_input,
                                          bool machine_account) {
    TRACE("RT_Consumer::set_connection_info(" << TraceText(user) << "@" << TraceText(host_port));
    if (!impl) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->set_connection_info(host_port, user, file_name, key, counter, path, force_input, machine_account);
}

rt_errno RT_Consumer::set_otp_app_id(const char* app_id) {
    TRACE("RT_Consumer::set_otp_app_id(" << TraceText(app_id));
    if (!impl) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->set_otp_app_id(app_id);
}

rt_errno RT_Consumer::set_otp_device_id(const char* device_id) {
    TRACE("RT_Consumer::set_otp_device_id(" << TraceText(device_id));
    if (!impl) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->set_otp_device_id(device_id);
}

rt_errno RT_Consumer::request_passcode(const char* user, const char* serial) {
    TRACE("RT_Consumer::request_passcode(" << TraceText(user) << "-" << TraceText(serial));
    if (!impl) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->request_passcode(user, serial);
}

rt_errno RT_Consumer::get_key_and_counter(const char* user, const char* serial, const char* passcode,
                                          KeyCounter& key_counter_out) {
    TRACE("RT_Consumer::request_passcode(" << TraceText(user) << "-" << TraceText(serial));
    if (!impl) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->get_key_and_counter(user, serial, passcode, key_counter_out);
}

// True means that an engine was there to take the setting. It does not report whether the proxy is
// usable, since nothing is checked here.
bool RT_Consumer::set_http_proxy(const char* proxy_host) {
    if (!impl) return false;
    impl->set_http_proxy(proxy_host);
    return true;
}

bool RT_Consumer::set_http_proxy(const char* proxy_host, const char* proxy_user, const char* proxy_password) {
    if (!impl) return false;
    impl->set_http_proxy(proxy_host, proxy_user, proxy_password);
    return true;
}

void RT_Consumer::set_quvrt_wrapper_label(const char* wrapper_label) {
    impl->set_quvrt_wrapper_label(wrapper_label);
}

// The caller passes in the version and platform strings it was built with, and both must equal the
// library's own exactly. This stops a program built against different headers before the engine
// starts connecting.
rt_errno RT_Consumer::connect(bool async_connect, const char* version, const char* platform) {
    TRACE("RT_Consumer::connect(" << TraceText(version) << ")");
    ZELK_LOG_INFO_P(kSrc, "version: " << quvrt_label << "\n");
    if (!impl) return RT_E_INVAL;
    // Null counts as a mismatch and is tested first because strcmp cannot take it. The error
    // record then prints "(null)", whereas the trace above simply ends at a null version.
    if (!version || strcmp(version, kClientVersion) != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                   "Client application connecting with version: " << (version ? version : "(null)")
                                                                  << " library version = " << kClientVersion << "\n");
        return RT_E_VERSION;
    }
    if (!platform || strcmp(platform, kClientPlatform) != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                   "Client application connecting with platform: "
                       << (platform ? platform : "(null)") << " library platform = " << kClientPlatform << "\n");
        return RT_E_VERSION;
    }
    return impl->connect(async_connect);
}

rt_errno RT_Consumer::disconnect(bool keep_registrations) {
    TRACE("RT_Consumer::disconnect(" << (keep_registrations ? 1 : 0) << ")");
    // Impl is read once, and nothing in the handle is touched after the engine's call. No guard is
    // taken here either, as its release would come after that call. Having no engine counts as
    // already disconnected, hence success.
    RT_ConsumerImpl* e = impl;
    if (!e) return RT_NO_ERROR;
    // The handle may be gone when this returns RT_E_SHUTDOWN.
    return e->disconnect(keep_registrations);
}

// The answer is a snapshot: the connection can change as soon as the guard is released.
bool RT_Consumer::is_connected() {
    TRACE("RT_Consumer::is_connected()");
    if (!impl) return false;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->is_connected;
}

const char* RT_Consumer::get_connected_host() {
    TRACE("RT_Consumer::get_connected_host()");
    if (!impl) return nullptr;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->get_connected_host();
}

// Both overloads ignore their arguments and refuse the call, without a trace and without looking
// at the engine.
rt_errno RT_Consumer::workstation_connect(bool) { return RT_E_INVAL; }

rt_errno RT_Consumer::workstation_connect(const char*, const char*, bool) { return RT_E_INVAL; }

RT_Consumer::NtfyFxn RT_Consumer::set_notify_function(NtfyFxn notify_fxn, void* closure, NtfyFxn thread_create_fxn,
                                                      NtfyFxn thread_destroy_fxn, void** old_closure) {
    if (!impl) return nullptr;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->set_notify_function(notify_fxn, closure, thread_create_fxn, thread_destroy_fxn, old_closure);
}

rt_errno RT_Consumer::get_notify_socket(void* notify_socket) {
    // This test comes before the trace, so a null pointer is refused without leaving a record.
    if (!notify_socket) return RT_E_INVAL;
    TRACE("RT_Consumer::get_notify_socket(" << notify_socket << ")");
    if (!impl) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->get_notify_socket(notify_socket);
}

rt_errno RT_Consumer::create_mswin_dispatch_window() {
    TRACE("RT_Consumer::create_mswin_dispatch_window()");
    return RT_E_INVAL;
}

rt_errno RT_Consumer::destroy_mswin_dispatch_window() {
    TRACE("RT_Consumer::destroy_mswin_dispatch_window()");
    return RT_E_INVAL;
}

rt_errno RT_Consumer::dispatch(int max_wait_time_in_ms) {
    TRACE("RT_Consumer::dispatch(" << max_wait_time_in_ms << ")");
    RT_ConsumerImpl* e = impl;
    // A missing engine gives RT_E_SHUTDOWN here, not the RT_E_INVAL of other calls, so a dispatch
    // loop can end on the same code in either case.
    if (!e) return RT_E_SHUTDOWN;
    // The handle may be gone when this returns RT_E_SHUTDOWN.
    return e->dispatch(max_wait_time_in_ms);
}

// The result is success even when there is no engine and so nothing was locked. Callers cannot use
// the return value to tell whether they hold the lock.
rt_errno RT_Consumer::lock() {
    TRACE("RT_Consumer::lock()");
    if (impl) impl->lock();
    return RT_NO_ERROR;
}

rt_errno RT_Consumer::unlock() {
    TRACE("RT_Consumer::unlock()");
    if (impl) impl->unlock();
    return RT_NO_ERROR;
}

rt_errno RT_Consumer::request(const RT_Request& req, MesgCB cb, void* closure, int* tag) {
    TRACE("RT_Consumer::request(" << req << ", " << (cb ? 1 : 0) << ", " << closure << ", " << tag << ")");
    if (!impl) return RT_E_INVAL;
    // The engine is entered without its lock, as in the list overload and cancel.
    return impl->request(req, cb, closure, tag);
}

rt_errno RT_Consumer::request(const RT_Request& req, MesgCB cb, void* closure, std::list<int>& tags) {
    TRACE("RT_Consumer::request(" << req << ", " << (cb ? 1 : 0) << ", " << closure << ", tags)");
    if (!impl) return RT_E_INVAL;
    return impl->request(req, cb, closure, tags);
}

rt_errno RT_Consumer::cancel(int tag, void** closure) {
    TRACE("RT_Consumer::cancel(" << tag << ", " << closure << ")");
    if (!impl) return RT_E_INVAL;
    return impl->cancel(tag, closure);
}

rt_errno RT_Consumer::get_record(int tag, const RT_Record** r, void** closure) {
    TRACE("RT_Consumer::get_record(" << tag << ", " << r << ", " << closure << ")");
    if (!impl) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->get_record(tag, r, closure);
}

// Copies the record into the caller's object, while the overload above hands out a pointer. The
// guard stays in place through the assignment, so the engine's lock covers the copy.
rt_errno RT_Consumer::get_record(int tag, RT_Record& r, void** closure) {
    TRACE("RT_Consumer::get_record(" << tag << ", " << &r << ")");
    if (!impl) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    RT_Record* rec = nullptr;
    const rt_errno rc = impl->get_record(tag, &rec, closure);
    if (rc != RT_NO_ERROR) return rc;
    // A successful lookup can still yield nothing to copy: no record, a record with neither rec
    // nor msg behind it, or one whose count is 0. All three give RT_E_NOT_FOUND and leave r as it
    // was.
    if (!rec || !(rec->rec || rec->msg) || rec->count() == 0) return RT_E_NOT_FOUND;
    r = *rec;
    return RT_NO_ERROR;
}

size_t RT_Consumer::get_services(RT_Message* msg) {
    // The message is dereferenced for the trace only when it exists; a null one is shown as a
    // pointer and still passed on. With no braces around the branches, TRACE has to expand to a
    // single statement for the else to bind.
    if (msg)
        TRACE("RT_Consumer::get_services(" << *msg << ")");
    else
        TRACE("RT_Consumer::get_services(" << static_cast<void*>(msg) << ")");
    if (!impl) return 0;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->get_services(msg);
}

rt_errno RT_Consumer::update_cb(int tag, MesgCB cb, void* closure, void** old_closure) {
    TRACE("RT_Consumer::update_cb(" << tag << ", " << (cb ? 1 : 0) << ", " << closure << ")");
    if (!impl) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->update_cb(tag, cb, closure, old_closure);
}

// Returns the number of client subscriptions and, on request, the number of server ones. Both are
// read under one guard, so they belong to the same moment. With no engine the result is 0 and
// num_srv_subs is not written.
unsigned int RT_Consumer::num_tags(unsigned int* num_srv_subs) {
    TRACE("RT_Consumer::num_tags()");
    if (!impl) return 0;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    if (num_srv_subs) *num_srv_subs = static_cast<unsigned int>(impl->server_subs.size());
    return static_cast<unsigned int>(impl->client_subs.size());
}

int RT_Consumer::get_next_tag(int tag_after, unsigned int* srv_tag) {
    TRACE("RT_Consumer::get_next_tag(" << tag_after << ")");
    if (!impl) return 0;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->get_next_tag(tag_after, srv_tag);
}

// This call and the plain counters and settings below use impl directly, so they need a handle
// whose engine is still attached.
size_t RT_Consumer::message_queue_size() { return impl->message_queue_size(); }

double RT_Consumer::avg_msg_age_in_queue() { return impl->avg_msg_age(); }

uint64_t RT_Consumer::msg_count() { return impl->msg_count(); }

size_t RT_Consumer::cb_warn_time_threshold() { return static_cast<size_t>(impl->m_cb_warn_time_threshold_us.load()); }

// Setting a threshold also puts the warning limit back to its maximum, even if the value is
// unchanged. The threshold is kept as a double, so whole numbers are exact up to 2^53; 2^53 + 1
// would read back as 2^53.
void RT_Consumer::cb_warn_time_threshold(size_t threshold) {
    impl->m_cb_warn_time_threshold_us = static_cast<double>(threshold);
    impl->m_cb_warn_limit = RT_ConsumerImpl::CB_WARN_LIMIT_MAX;
}

double RT_Consumer::avg_cb_time() { return impl->m_avg_cb_time_us.load(); }

uint64_t RT_Consumer::cb_count() { return impl->m_cb_count.load(); }

uint64_t RT_Consumer::get_bytes_read_count() { return impl->get_bytes_read_count(); }

void RT_Consumer::set_send_unchanged_fields(bool enable) { impl->set_send_unchanged_fields(enable); }

bool RT_Consumer::get_send_unchanged_fields() { return impl->is_send_unchanged_fields.load(); }

void RT_Consumer::set_high_water_mark(unsigned int high_water_mark) { impl->high_water_mark = high_water_mark; }

unsigned int RT_Consumer::get_high_water_mark() { return impl->high_water_mark.load(); }

void RT_Consumer::clear_queue() {
    impl->clear_queue();
}

// False also covers a handle without an engine, here and in the two calls below, so it does not by
// itself say that the engine refused.
bool RT_Consumer::enable(RT_Feature& feature) { return impl ? impl->enable(feature) : false; }

bool RT_Consumer::disable(RT_Feature& feature) { return impl ? impl->disable(feature) : false; }

bool RT_Consumer::is_active(const RT_Feature& feature) const { return impl ? impl->is_active(feature) : false; }

}  // namespace QUV
