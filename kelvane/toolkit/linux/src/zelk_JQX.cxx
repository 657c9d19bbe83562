// The static facade: every consumer member forwards to the default consumer; the logging
// members and rt_log_p go to the logger.

#include "zelk/JQX.h"

#include <string>

#include "zelk/Logger.h"
#include "zelk/RT_Feature.h"
#include "zelk/private/client_version.h"

namespace QUV {

namespace {

// Gives code without a consumer object of its own static access to one shared consumer and to the
// process-wide logger, keeping no state here. Consumer calls pass arguments and results through
// unchanged, apart from connect(), which adds the client version and platform. A connection,
// callback or queue setting made through one member is therefore common to every user of the
// default consumer. The logging members never touch it, so a log can be opened before any
// connection is configured.
const char* const kSrc = "src/zelk_JQX";

RT_Consumer& def_consumer() { return RT_Consumer::get_default(); }

}  // namespace

void rt_log_p(RT_LogLevel severity, const char* msg, size_t size, const char* file, int line) {
    // With size 0 the logger never reads msg, so a null message gives at most an empty record.
    if (!msg) size = 0;
    switch (severity) {
    case RT_LOG_ALL:
        // Written raw, with no header or newline, and only while the logger's threshold is ALL.
        Logger::log(msg, size);
        break;
    case RT_LOG_INFO:
        // Has its own entry because the header of an information record follows the timestamp,
        // line number and thread id switches; log_p() always writes the full one.
        Logger::log_info_p(file, line, msg, size);
        break;
    // As a severity, NONE writes nothing. In the default case it would pass every threshold, since
    // the logger accepts none above it.
    case RT_LOG_NONE:
        break;
    default:
        // The cast needs both enums to number their levels alike.
        Logger::log_p(static_cast<LogLevel>(severity), file, line, msg, size);
        break;
    }
}

rt_errno JQX::log_open(const char* filename, bool append) {
    // Logger::open() takes a std::string, which must not be built from a null pointer.
    if (!filename) return RT_E_INVAL;
    // Each open error becomes RT_E_ACCESS, and the log in use stays in place.
    if (Logger::open(filename, append) != 0) return RT_E_ACCESS;
    // The logger adds no newline to positioned records. The label is an information record, so a
    // higher threshold leaves it out.
    const std::string line = std::string(quvrt_label) + "\n";
    Logger::log_info_p(kSrc, __LINE__, line.data(), line.size());
    return RT_NO_ERROR;
}

// Later records go to stderr, and the debug categories and filters are switched off too.
void JQX::log_close() { Logger::close(); }

void JQX::log(RT_LogLevel severity, const char* msg, size_t size) {
    if (!msg) size = 0;
    // The text is an argument, so percent signs in it are not taken as a format. At most size
    // bytes are printed, up to a NUL: hello world with size 5 gives hello. Here the logger adds
    // the newline.
    Logger::log(static_cast<LogLevel>(severity), "%.*s", static_cast<int>(size), msg ? msg : "");
}

// Returns the level before the change; a value beyond NONE changes nothing.
RT_LogLevel JQX::log_level(RT_LogLevel new_level) {
    return static_cast<RT_LogLevel>(Logger::log_level(static_cast<LogLevel>(new_level)));
}

// Also moves the ceiling for limits set by bus commands, which is never below the logger's
// default.
size_t JQX::log_set_max(size_t new_limit) { return Logger::set_max_size(new_limit); }

void JQX::set_connection_ctrl_cb(RT_Consumer::CtrlCB cb, void* close, void** old_closure) {
    def_consumer().set_connection_ctrl_cb(cb, close, old_closure);
}

const char* JQX::get_connection_info(size_t* dest_sz) { return def_consumer().get_connection_info(dest_sz); }

rt_errno JQX::set_connection_info(const char* connection_string) {
    return def_consumer().set_connection_info(connection_string);
}

// Two strings mean host and token, three mean host, user and password, so leaving out the password
// still compiles and passes the user name as the token.
rt_errno JQX::set_connection_info(const char* host_port, const char* oauth_access_token) {
    return def_consumer().set_connection_info(host_port, oauth_access_token);
}

rt_errno JQX::set_connection_info(const char* host_name, const char* user, const char* passwd) {
    return def_consumer().set_connection_info(host_name, user, passwd);
}

rt_errno JQX::set_connection_info(const char* host_port, const char* user, const char* file_name, const char* key,
                                  const char* counter, const char* path, bool force_input, bool machine_account) {
    return def_consumer().set_connection_info(host_port, user, file_name, key, counter, path, force_input,
                                              machine_account);
}

rt_errno JQX::set_otp_app_id(const char* app_id) { return def_consumer().set_otp_app_id(app_id); }

rt_errno JQX::set_otp_device_id(const char* device_id) { return def_consumer().set_otp_device_id(device_id); }

rt_errno JQX::request_passcode(const char* user, const char* serial) {
    return def_consumer().request_passcode(user, serial);
}

rt_errno JQX::get_key_and_counter(const char* user, const char* serial, const char* passcode,
                                  KeyCounter& key_counter_out) {
    return def_consumer().get_key_and_counter(user, serial, passcode, key_counter_out);
}

rt_errno JQX::connect(bool async_connect) {
    return def_consumer().connect(async_connect, kClientVersion, kClientPlatform);
}

rt_errno JQX::disconnect(bool keep_registrations) { return def_consumer().disconnect(keep_registrations); }

bool JQX::is_connected() { return def_consumer().is_connected(); }

const char* JQX::get_connected_host() { return def_consumer().get_connected_host(); }

rt_errno JQX::workstation_connect(const char* user, const char* passwd, bool async_connect) {
    return def_consumer().workstation_connect(user, passwd, async_connect);
}

rt_errno JQX::workstation_connect(bool async_connect) { return def_consumer().workstation_connect(async_connect); }

rt_errno JQX::request(const RT_Request& req, RT_Consumer::MesgCB cb, void* closure, int* tag) {
    return def_consumer().request(req, cb, closure, tag);
}

rt_errno JQX::request(const RT_Request& req, RT_Consumer::MesgCB cb, void* closure, std::list<int>& tags) {
    return def_consumer().request(req, cb, closure, tags);
}

rt_errno JQX::cancel(int tag, void** closure) { return def_consumer().cancel(tag, closure); }

rt_errno JQX::dispatch(int max_wait_time_in_ms) { return def_consumer().dispatch(max_wait_time_in_ms); }

rt_errno JQX::lock() { return def_consumer().lock(); }

rt_errno JQX::unlock() { return def_consumer().unlock(); }

rt_errno JQX::get_record(int tag, const RT_Record** r, void** closure) {
    return def_consumer().get_record(tag, r, closure);
}

size_t JQX::get_services(RT_Message* msg) { return def_consumer().get_services(msg); }

rt_errno JQX::update_cb(int tag, RT_Consumer::MesgCB cb, void* closure, void** old_closure) {
    return def_consumer().update_cb(tag, cb, closure, old_closure);
}

unsigned int JQX::num_tags(unsigned int* srv_tags) { return def_consumer().num_tags(srv_tags); }

int JQX::get_next_tag(int tag_after, unsigned int* srv_tag) { return def_consumer().get_next_tag(tag_after, srv_tag); }

// All three functions have the same type, so the compiler does not notice a swap; the order is
// notify, thread create, thread destroy.
RT_Consumer::NtfyFxn JQX::set_notify_function(RT_Consumer::NtfyFxn notify_fxn, void* closure,
                                              RT_Consumer::NtfyFxn thread_create_fxn,
                                              RT_Consumer::NtfyFxn thread_destroy_fxn, void** old_closure) {
    return def_consumer().set_notify_function(notify_fxn, closure, thread_create_fxn, thread_destroy_fxn,
                                              old_closure);
}

rt_errno JQX::get_notify_socket(void* socket) { return def_consumer().get_notify_socket(socket); }

rt_errno JQX::create_mswin_dispatch_window() { return def_consumer().create_mswin_dispatch_window(); }

rt_errno JQX::destroy_mswin_dispatch_window() { return def_consumer().destroy_mswin_dispatch_window(); }

// ftr is a non-const reference, so a temporary cannot be passed.
bool JQX::enable(RT_Feature& ftr) { return def_consumer().enable(ftr); }

bool JQX::disable(RT_Feature& ftr) { return def_consumer().disable(ftr); }

bool JQX::is_active(RT_Feature& ftr) { return def_consumer().is_active(ftr); }

void JQX::set_send_unchanged_fields(bool enable) { def_consumer().set_send_unchanged_fields(enable); }

bool JQX::set_http_proxy(const char* proxy_host) { return def_consumer().set_http_proxy(proxy_host); }

bool JQX::set_http_proxy(const char* proxy_host, const char* proxy_user, const char* proxy_password) {
    return def_consumer().set_http_proxy(proxy_host, proxy_user, proxy_password);
}

void JQX::set_high_water_mark(unsigned int high_water_mark) { def_consumer().set_high_water_mark(high_water_mark); }

unsigned int JQX::get_high_water_mark() { return def_consumer().get_high_water_mark(); }

size_t JQX::message_queue_size() { return def_consumer().message_queue_size(); }

void JQX::clear_queue() { def_consumer().clear_queue(); }

}  // namespace QUV
