#ifndef ZELK_RT_CONSUMER_H
#define ZELK_RT_CONSUMER_H

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <string>

#include "zelk/KeyCounter.h"
#include "zelk/RT_Message.h"
#include "zelk/RT_Record.h"
#include "zelk/RT_Request.h"
#include "zelk/export.h"
#include "zelk/rt_errno.h"

namespace QUV {

class RT_ConsumerImpl;
class RT_Feature;

// The application's handle on one connection to the data servers and on every subscription
// made through it. Callbacks run on the thread that calls dispatch, under the consumer's lock.
class ZELK_API RT_Consumer {
public:
    typedef void (*CtrlCB)(bool connected, const RT_Message* msg, void* closure);
    typedef void (*MesgCB)(int tag, const RT_Message* msg, const RT_Record* rec, void* closure);
    typedef void (*NtfyFxn)(void* closure);

    explicit RT_Consumer(const char* config_path);
    ~RT_Consumer();

    static RT_Consumer& get_default();

    // Connection settings and identifiers.
    void set_connection_ctrl_cb(CtrlCB cb, void* closure, void** old_closure);
    const char* get_connection_info(size_t* dest_sz);
    rt_errno set_connection_info(const char* uri);
    rt_errno set_connection_info(const char* host_port, const char* oauth_access_token);
    rt_errno set_connection_info(const char* host_name, const char* user, const char* passwd);
    rt_errno set_connection_info(const char* host_port, const char* user, const char* file_name, const char* key,
                                 const char* counter, const char* path, bool force_input, bool machine_account);
    rt_errno set_otp_app_id(const char* app_id);
    rt_errno set_otp_device_id(const char* device_id);
    // Ask the passcode service for a passcode, and exchange one for the key and counter; on the
    // calling thread, each bounded by the HTTP client's limit.
    rt_errno request_passcode(const char* user, const char* serial);
    rt_errno get_key_and_counter(const char* user, const char* serial, const char* passcode,
                                 KeyCounter& key_counter_out);
    bool set_http_proxy(const char* proxy_host);
    bool set_http_proxy(const char* proxy_host, const char* proxy_user, const char* proxy_password);
    void set_quvrt_wrapper_label(const char* wrapper_label);

    // Connection state, notification and locking.
    rt_errno connect(bool async_connect, const char* version, const char* platform);
    rt_errno disconnect(bool keep_registrations);
    bool is_connected();
    // The current server's host, or null. The text is the consumer's own copy, taken under its
    // lock, and stays valid until the next call on this consumer.
    const char* get_connected_host();
    rt_errno workstation_connect(bool async_connect);
    rt_errno workstation_connect(const char* user, const char* passwd, bool async_connect);
    NtfyFxn set_notify_function(NtfyFxn notify_fxn, void* closure, NtfyFxn thread_create_fxn,
                                NtfyFxn thread_destroy_fxn, void** old_closure);
    rt_errno get_notify_socket(void* notify_socket);
    rt_errno create_mswin_dispatch_window();
    rt_errno destroy_mswin_dispatch_window();
    rt_errno dispatch(int max_wait_time_in_ms);
    // Feeds `cb` from a file of recorded messages, each delivered with tag -2 and no record,
    // under the consumer's lock. RT_E_RESOURCE when the file cannot be read, RT_E_PROTOCOL at
    // the first record that is cut short, too long or does not decode.
    rt_errno dispatch_from_file(const char* filename, MesgCB cb, void* closure);
    rt_errno lock();
    rt_errno unlock();

    // Subscriptions, records, callbacks, tags and services.
    rt_errno request(const RT_Request& req, MesgCB cb, void* closure, int* tag);
    rt_errno request(const RT_Request& req, MesgCB cb, void* closure, std::list<int>& tags);
    rt_errno cancel(int tag, void** closure);
    rt_errno get_record(int tag, const RT_Record** r, void** closure);
    rt_errno get_record(int tag, RT_Record& r, void** closure);
    size_t get_services(RT_Message* msg);
    rt_errno update_cb(int tag, MesgCB cb, void* closure, void** old_closure);
    unsigned int num_tags(unsigned int* num_srv_subs);
    int get_next_tag(int tag_after, unsigned int* srv_tag);

    // Counters and switches; no lock of the consumer.
    size_t message_queue_size();
    double avg_msg_age_in_queue();
    uint64_t msg_count();
    size_t cb_warn_time_threshold();
    void cb_warn_time_threshold(size_t threshold);
    double avg_cb_time();
    uint64_t cb_count();
    uint64_t get_bytes_read_count();
    void set_send_unchanged_fields(bool enable);
    bool get_send_unchanged_fields();
    void set_high_water_mark(unsigned int high_water_mark);
    unsigned int get_high_water_mark();
    void clear_queue();

    // Features.
    bool enable(RT_Feature& feature);
    bool disable(RT_Feature& feature);
    bool is_active(const RT_Feature& feature) const;

    RT_ConsumerImpl* impl;

private:
    RT_Consumer(const RT_Consumer&);
    RT_Consumer& operator=(const RT_Consumer&);
};

// The process-wide default consumer: null until the first get_default, never reset.
extern ZELK_API RT_Consumer* default_consumer;

}  // namespace QUV

#endif
