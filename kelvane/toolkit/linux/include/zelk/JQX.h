#ifndef ZELK_JQX_H
#define ZELK_JQX_H

#include <stddef.h>

#include <list>

#include "zelk/KeyCounter.h"
#include "zelk/RT_Consumer.h"
#include "zelk/RT_Message.h"
#include "zelk/RT_Record.h"
#include "zelk/RT_Request.h"
#include "zelk/export.h"
#include "zelk/rt_errno.h"

// The library's own label, sent at login when no wrapper label is set and written into every
// log opened through the facade.
extern ZELK_API const char* quvrt_label;

namespace QUV {

class RT_Feature;

// Severities of the application interface; the numbers are the logger's.
enum RT_LogLevel {
    RT_LOG_ALL = 0,
    RT_LOG_DEBUG = 1,
    RT_LOG_INFO = 2,
    RT_LOG_WARN = 3,
    RT_LOG_ERROR = 4,
    RT_LOG_PANIC = 5,
    RT_LOG_NONE = 6
};

// Writes an application text through the logger with a source position: RT_LOG_ALL writes the
// bytes bare (only at the ALL threshold), RT_LOG_INFO an information record, RT_LOG_NONE
// nothing, anything else a record of that number.
ZELK_API void rt_log_p(RT_LogLevel severity, const char* msg, size_t size, const char* file, int line);

// Static facade of the library: the default consumer, the logger and the property store.
class ZELK_API JQX {
public:
    static const size_t MAX_PROPERTY_SIZE = 256;

    // Logger. log_open returns RT_E_ACCESS when the log cannot be opened, RT_E_INVAL for a null
    // name.
    static rt_errno log_open(const char* filename, bool append);
    static void log_close();
    // Writes exactly the first `size` characters of `msg` as one record.
    static void log(RT_LogLevel severity, const char* msg, size_t size);
    static RT_LogLevel log_level(RT_LogLevel new_level);
    static size_t log_set_max(size_t new_limit);

    // Copies the property's value (or `def_val`, or an empty text) into `dest`, a buffer of
    // MAX_PROPERTY_SIZE bytes, cut to 255 characters and zero-filled; returns its length.
    static size_t get_property(const char* name, char* dest, const char* def_val);
    // Stores one value (empty for null), unexpanded.
    static void set_property(const char* name, const char* value);
    // Reads a configuration source into the store with expansion; RT_E_NOT_FOUND when the
    // source cannot be read, in which case the store keeps what it had.
    static rt_errno load_properties(const char* uri, bool append);

    // The default consumer's operations; each returns what the consumer returns.
    static void set_connection_ctrl_cb(RT_Consumer::CtrlCB cb, void* close, void** old_closure);
    static const char* get_connection_info(size_t* dest_sz);
    static rt_errno set_connection_info(const char* connection_string);
    static rt_errno set_connection_info(const char* host_port, const char* oauth_access_token);
    static rt_errno set_connection_info(const char* host_name, const char* user, const char* passwd);
    static rt_errno set_connection_info(const char* host_port, const char* user, const char* file_name,
                                        const char* key, const char* counter, const char* path, bool force_input,
                                        bool machine_account);
    static rt_errno set_otp_app_id(const char* app_id);
    static rt_errno set_otp_device_id(const char* device_id);
    static rt_errno request_passcode(const char* user, const char* serial);
    static rt_errno get_key_and_counter(const char* user, const char* serial, const char* passcode,
                                        KeyCounter& key_counter_out);
    // Connects with the client version and platform this library accepts.
    static rt_errno connect(bool async_connect);
    static rt_errno disconnect(bool keep_registrations);
    static bool is_connected();
    static const char* get_connected_host();
    static rt_errno workstation_connect(const char* user, const char* passwd, bool async_connect);
    static rt_errno workstation_connect(bool async_connect);
    static rt_errno request(const RT_Request& req, RT_Consumer::MesgCB cb, void* closure, int* tag);
    static rt_errno request(const RT_Request& req, RT_Consumer::MesgCB cb, void* closure, std::list<int>& tags);
    static rt_errno cancel(int tag, void** closure);
    static rt_errno dispatch(int max_wait_time_in_ms);
    static rt_errno lock();
    static rt_errno unlock();
    static rt_errno get_record(int tag, const RT_Record** r, void** closure);
    static size_t get_services(RT_Message* msg);
    static rt_errno update_cb(int tag, RT_Consumer::MesgCB cb, void* closure, void** old_closure);
    static unsigned int num_tags(unsigned int* srv_tags);
    static int get_next_tag(int tag_after, unsigned int* srv_tag);
    static RT_Consumer::NtfyFxn set_notify_function(RT_Consumer::NtfyFxn notify_fxn, void* closure,
                                                   RT_Consumer::NtfyFxn thread_create_fxn,
                                                   RT_Consumer::NtfyFxn thread_destroy_fxn, void** old_closure);
    static rt_errno get_notify_socket(void* socket);
    static rt_errno create_mswin_dispatch_window();
    static rt_errno destroy_mswin_dispatch_window();
    static bool enable(RT_Feature& ftr);
    static bool disable(RT_Feature& ftr);
    static bool is_active(RT_Feature& ftr);
    static void set_send_unchanged_fields(bool enable);
    static bool set_http_proxy(const char* proxy_host);
    static bool set_http_proxy(const char* proxy_host, const char* proxy_user, const char* proxy_password);
    static void set_high_water_mark(unsigned int high_water_mark);
    static unsigned int get_high_water_mark();
    static size_t message_queue_size();
    static void clear_queue();

private:
    JQX();
};

}  // namespace QUV

#endif
