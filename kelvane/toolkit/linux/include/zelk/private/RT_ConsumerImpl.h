#ifndef ZELK_PRIVATE_RT_CONSUMERIMPL_H
#define ZELK_PRIVATE_RT_CONSUMERIMPL_H

// The consumer engine: subscriptions and their tags, dispatch, cancel, services and the
// filters of enabled features. Everything here runs under the engine's recursive lock unless
// a comment says otherwise.

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zelk/ConfigFile.h"
#include "zelk/ConsumerConnection.h"
#include "zelk/RT_Consumer.h"
#include "zelk/RT_Feature.h"
#include "zelk/RT_Message.h"
#include "zelk/RT_Record.h"
#include "zelk/RT_Request.h"
#include "zelk/StatsManager.h"
#include "zelk/export.h"
#include "zelk/hash_map.h"
#include "zelk/lock.h"
#include "zelk/private/RT_SubscriptionTags.h"
#include "zelk/rt_errno.h"

namespace QUV {

// One request as the server sees it, named by its server tag.
struct ZELK_API SrvSubscription {
    enum State : int32_t {
        STATE_EMPTY = 0,
        STATE_PENDING_SERVICE_ATTACH = 1,
        STATE_PENDING_CONNECT = 2,
        STATE_CONNECTED = 3,
        STATE_STALE_CONNECTED = 4,
        STATE_PENDING_DISCONNECT = 5,
        STATE_STALE_DISCONNECTED = 6,
        STATE_DISCONNECTED = 7
    };

    // The cached record, held in place and reached as through a pointer. It is replaced in
    // content only, never as an object: callers keep pointers to it.
    class HeldRecord {
    public:
        RT_Record* get() { return &m_rec; }
        const RT_Record* get() const { return &m_rec; }
        RT_Record* operator->() { return &m_rec; }
        const RT_Record* operator->() const { return &m_rec; }
        RT_Record& operator*() { return m_rec; }
        const RT_Record& operator*() const { return m_rec; }

    private:
        RT_Record m_rec;
    };

    // Values of in_cb: what became of the subscription while its callback ran.
    static constexpr char CB_IDLE = 0;
    static constexpr char CB_RUNNING = 1;
    static constexpr char CB_CLEARED = 2;          // removed by a disconnect dropping registrations
    static constexpr char CB_REMOVE_ON_RETURN = 3;  // a cancel's removal, put off until it returns

    SrvSubscription() : tag(0), in_cb(CB_IDLE), state(STATE_EMPTY) {}

    int tag;
    char in_cb;
    State state;
    detail::ClientTags clnt_tags;
    std::string service;
    std::string key;
    HeldRecord rec;

private:
    SrvSubscription(const SrvSubscription&);
    SrvSubscription& operator=(const SrvSubscription&);
};

struct ZELK_API BulkSubInfo {
    typedef detail::BulkChildren TagsType;

    bool is_master = false;  // then the subscription is a BulkMasterSubscription
    int master_tag = -1;
};

// One request as the application sees it, named by its client tag.
struct ZELK_API ClntSubscription {
    ClntSubscription() : tag(-1), srv_tag(0), cb(nullptr), closure(nullptr), is_bulk(false), local_only(false) {}

    int tag;
    int srv_tag;
    RT_Request req;
    RT_Consumer::MesgCB cb;
    void* closure;
    detail::ClientTags::position tag_pointer;
    bool is_bulk;
    bool local_only;
    BulkSubInfo bulk_info;
};

// A bulk request's master: the one client subscription that also holds the request's children,
// so that the others need no room for them.
struct ZELK_API BulkMasterSubscription : public ClntSubscription {
    BulkSubInfo::TagsType children;  // not cancelled yet
};

// A record's name in srv_sub_map: the service and the key as one text, the service's length
// first so that no other pair reads the same.
struct ZELK_API SrvKey {
    SrvKey(const std::string& service, const std::string& key);
    bool operator==(const SrvKey& o) const { return text == o.text; }

    std::string text;
};

struct ZELK_API SrvKeyHasher {
    size_t operator()(const SrvKey& k) const;
};

typedef HashMap<SrvKey, int, SrvKeyHasher> SubscriptionMap;
typedef std::set<std::string> ServiceSet;

ZELK_API std::ostream& operator<<(std::ostream& os, const SrvSubscription& srv);
ZELK_API std::ostream& operator<<(std::ostream& os, const ClntSubscription& clnt);

namespace detail {

// The owner of the filters an engine lists: the list holds plain pointers, so this guard is what
// frees them. A filter enters the list only through adopt(); clear(), or the guard's own end,
// stops and deletes every listed filter and empties the list.
class ZELK_API FilterOwnership {
public:
    explicit FilterOwnership(std::list<RT_FilterBase*>& filters) : m_filters(filters) {}
    ~FilterOwnership() { clear(); }
    // Appends the filter to the list, which owns it from then on, and returns it.
    RT_FilterBase* adopt(filter_ptr_type filter);
    void clear();

private:
    FilterOwnership(const FilterOwnership&) = delete;
    FilterOwnership& operator=(const FilterOwnership&) = delete;
    std::list<RT_FilterBase*>& m_filters;
};

}  // namespace detail

class ZELK_API RT_ConsumerImpl : public Lockable, private detail::StatsClientBuildLock, public StatsClient {
public:
    typedef std::list<RT_FilterBase*> Filters_t;
    typedef std::shared_ptr<SrvSubscription> ServerSubPtr;
    typedef std::shared_ptr<ClntSubscription> ClientSubPtr;

    static const size_t CB_WARN_LIMIT_MAX = 100;

    // What a callback leaves the pass that made it to do.
    enum class CallbackResult {
        CONTINUE,
        DETACHED,  // the handle was destroyed in it: the pass ends the engine, RT_E_SHUTDOWN
        STOP       // its subscription was cleared (registrations dropped): the pass ends, RT_E_NO_CONN
    };
    // The pass's code for a callback's result.
    static rt_errno code_of(CallbackResult r) {
        return r == CallbackResult::DETACHED ? RT_E_SHUTDOWN
                                             : r == CallbackResult::STOP ? RT_E_NO_CONN : RT_NO_ERROR;
    }

    explicit RT_ConsumerImpl(const char* config_path);

    void on_print_stats(std::ostream& os, sys_time_t now, int delta) override;
    void on_clear_stats(sys_time_t now) override;
    // Reached only through end(), with the lock free.
    ~RT_ConsumerImpl() override;
    virtual rt_errno cancel(int tag, void** closure);
    virtual rt_errno request(const RT_Request& req, RT_Consumer::MesgCB cb, void* closure, int* tag);
    virtual rt_errno request(const RT_Request& req, RT_Consumer::MesgCB cb, void* closure, std::list<int>& tags);

    // Life cycle.
    void load_config(const char* path);
    void set_missing_config_to_defaults();
    void clear_server_subs();
    void clear_clnt_subs();
    void enable_caching(bool enabled) { caching_enabled = enabled; }
    rt_errno connect(bool async_connect);
    // RT_E_SHUTDOWN when a stale callback destroyed the consumer; the engine may be gone then.
    rt_errno disconnect(bool keep_registrations);
    // RT_E_SHUTDOWN after the engine was ended because its handle was destroyed.
    rt_errno dispatch(int max_wait_time_in_ms);
    // The handle is going, `held` being its hold of the lock. A pass running over the engine
    // (a callback of it destroys the handle, or it waits on another thread) ends the engine when
    // it sees this; otherwise the engine ends here.
    void on_handle_destroyed(ScopedLock<RT_ConsumerImpl>& held);
    // Makes a dispatch that waits for messages return.
    void wake_dispatch() { connection.wake_application(); }
    // Drops what is queued and what a running dispatch has taken but not yet delivered; any
    // thread, without the lock.
    void clear_queue();

    // Subscriptions and requests.
    rt_errno request_internal(const RT_Request& req, RT_Consumer::MesgCB cb, void* closure, int* tag,
                              RT_RequestRep*& body);
    rt_errno request_internal(const RT_Request& req, RT_Consumer::MesgCB cb, void* closure, std::list<int>& tags,
                              std::list<std::shared_ptr<RT_RequestRep> >& batches);
    ClientSubPtr new_clnt_subscription(const RT_Request& req, const std::string& service,
                                       SrvSubscription::State state, RT_Consumer::MesgCB cb, void* closure,
                                       bool local_only);
    ServerSubPtr new_server_subscription();

    // Cancel.
    rt_errno cancel_internal(int tag, void** closure);
    rt_errno cancel_client(ClientSubPtr client, void** closure);
    rt_errno cancel_bulk_client(ClientSubPtr master, void** closure);
    // Takes the client off its server subscription, which is cancelled when it was the last.
    void leave_server(const ClntSubscription& client);
    rt_errno cancel_server(int srv_tag);

    // Callbacks and filters.
    CallbackResult invoke_cb(SrvSubscription* srv, RT_Consumer::MesgCB cb, int tag, RT_Message* msg,
                             RT_Record* rec, void* closure);
    bool process_filters(RT_Message& msg, RT_Record& rec);

    // Services, server loss and reconnection.
    void insert_services(const RT_Message* msg);
    void remove_services(const RT_Message* msg);
    rt_errno disconnect_services(const RT_Message* msg);
    void reconnect_services(const RT_Message* msg);
    rt_errno handle_server_disconnect(const std::string& service);
    void handle_server_reconnect(const std::string& service);

    // Records, callbacks, tags and services.
    rt_errno get_record(int srv_tag, RT_Record** r);
    rt_errno get_record(int tag, RT_Record** r, void** closure);
    rt_errno get_record(int tag, const RT_Record** r, void** closure);
    rt_errno update_cb(int tag, RT_Consumer::MesgCB cb, void* closure, void** old_closure);
    int get_next_tag(int tag_after, unsigned int* srv_tag);
    size_t get_services(RT_Message* msg);
    uint64_t get_bytes_read_count() const { return connection.get_bytes_read_count(); }
    size_t message_queue_size() const { return connection.get_num_messages(); }
    double avg_msg_age() const { return connection.avg_msg_age(); }
    uint64_t msg_count() const { return connection.msg_count(); }
    // The valid client subscription of `tag`, or null.
    ClientSubPtr find_client(int tag) const;
    // The same without a share of it, for dispatch: valid until client_subs next changes.
    ClntSubscription* client_at(int tag) const {
        const auto it = client_subs.find(tag);
        return it == client_subs.end() || it->second->tag == -1 ? nullptr : it->second.get();
    }

    // The connection's settings, hooks and server, for the handle.
    const char* get_connection_info(size_t* dest_sz) { return connection.get_connection_info(dest_sz); }
    rt_errno set_connection_info(const char* uri) {
        return static_cast<rt_errno>(connection.set_connection_info(uri));
    }
    rt_errno set_connection_info(const char* host_port, const char* oauth_access_token) {
        return static_cast<rt_errno>(connection.set_connection_info(host_port, oauth_access_token));
    }
    rt_errno set_connection_info(const char* host_name, const char* user, const char* passwd) {
        return static_cast<rt_errno>(connection.set_connection_info(host_name, user, passwd));
    }
    rt_errno set_connection_info(const char* host_port, const char* user, const char* file_name, const char* key,
                                 const char* counter, const char* path, bool force_input, bool machine_account) {
        return static_cast<rt_errno>(connection.set_connection_info(host_port, user, file_name, key, counter, path,
                                                                    force_input, machine_account));
    }
    rt_errno set_otp_app_id(const char* app_id) { return static_cast<rt_errno>(connection.set_otp_app_id(app_id)); }
    rt_errno set_otp_device_id(const char* device_id) {
        return static_cast<rt_errno>(connection.set_otp_device_id(device_id));
    }
    rt_errno request_passcode(const char* user, const char* serial) {
        return static_cast<rt_errno>(connection.request_passcode(user, serial));
    }
    rt_errno get_key_and_counter(const char* user, const char* serial, const char* passcode,
                                 KeyCounter& key_counter_out) {
        return static_cast<rt_errno>(connection.get_key_and_counter(user, serial, passcode, key_counter_out));
    }
    void set_http_proxy(const char* host) { connection.set_http_proxy(host); }
    void set_http_proxy(const char* host, const char* user, const char* password) {
        connection.set_http_proxy(host, user, password);
    }
    void set_quvrt_wrapper_label(const char* label) { connection.set_quvrt_wrapper_label(label); }
    ConsumerConnection::NtfyFxn set_notify_function(ConsumerConnection::NtfyFxn notify_fxn, void* closure,
                                                    ConsumerConnection::NtfyFxn thread_create_fxn,
                                                    ConsumerConnection::NtfyFxn thread_destroy_fxn,
                                                    void** old_closure) {
        return connection.set_notify_function(notify_fxn, closure, thread_create_fxn, thread_destroy_fxn,
                                              old_closure);
    }
    // RT_E_NO_CONN until a connect has succeeded.
    rt_errno get_notify_socket(void* dest) const {
        return connection.copy_notify_socket(dest) ? RT_NO_ERROR : RT_E_NO_CONN;
    }
    // A copy of the server's host name that stays put while the connection moves on; null when
    // there is none.
    const char* get_connected_host();

    // Features.
    bool enable(RT_Feature& feature);
    bool disable(RT_Feature& feature);
    bool is_active(const RT_Feature& feature) const;
    void set_send_unchanged_fields(bool flag) { is_send_unchanged_fields = flag; }

    // Fields. The atomic ones are read and written without the lock as well.
    bool caching_enabled;
    bool is_connected;
    bool is_opened;
    // A dispatch pass runs or waits, or disconnect delivers stale notifications.
    bool in_dispatch;
    std::atomic<bool> is_send_unchanged_fields;
    std::atomic<bool> clear_local;
    // clear_queue calls between their flag and their emptying of the queue.
    std::atomic<int> m_clears_running;
    // Test seam: runs inside clear_queue between those two steps.
    std::function<void()> m_clear_queue_pause;
    uint32_t num_disconnects;
    std::atomic<uint32_t> high_water_mark;
    ConsumerConnection connection;
    void* window_id;
    RT_Consumer::CtrlCB connection_ctrl_cb;
    void* conn_ctrl_closure;
    std::shared_ptr<ConfigFile> m_config;
    // Client tags whose callbacks are still due in the current fan-out or stale pass, last first.
    detail::DueCallbacks cb_tags;
    SubscriptionMap srv_sub_map;
    ServiceSet available_services;
    int next_server_tag;
    detail::TagMap<ServerSubPtr> server_subs;
    int next_client_tag;
    detail::TagMap<ClientSubPtr> client_subs;
    std::string default_service;
    std::atomic<double> m_cb_warn_time_threshold_us;
    std::atomic<double> m_avg_cb_time_us;
    std::atomic<uint64_t> m_cb_count;
    std::atomic<size_t> m_cb_warn_limit;
    Filters_t m_filters;
    detail::FilterOwnership m_filter_owner{m_filters};
    QueuedMsgs_t m_produced_messages;
    // Every host text get_connected_host has handed out, kept unchanged until the consumer goes:
    // another thread may still be reading one after a reconnection to another server. Guarded
    // by the consumer's lock.
    std::set<std::string> connected_hosts;

private:
    RT_ConsumerImpl(const RT_ConsumerImpl&);
    RT_ConsumerImpl& operator=(const RT_ConsumerImpl&);

    // Dispatch halves.
    // The dispatch side's take: the connection's whole queue as the pass's next batch.
    void take_batch(QueuedMsgs_t& batch);
    rt_errno handle_control_msg(RT_Message* msg);
    CallbackResult handle_data_msg(QueuedMsg& entry);
    CallbackResult call_first_client(const ServerSubPtr& srv, RT_Message* msg, RT_Record* rec);
    CallbackResult fan_out(const ServerSubPtr& srv, RT_Message* msg);
    void log_bad_state(const SrvSubscription& srv, const RT_Message& msg);
    // Runs the application's control callback: DETACHED when it destroyed the handle.
    CallbackResult call_ctrl_cb(const RT_Message& msg);
    void fill_unchanged_fields(RT_Message* msg, const RT_Record& rec);
    void time_callback(double duration_us, const RT_Message& msg);
    void tell_filters_of_request(int srv_tag, const RT_RequestRep& body);
    // The stale pass of a disconnect keeping registrations; false when a callback destroyed the
    // consumer (the engine is then ended, unless the pass this one runs inside will end it). `held`
    // is the caller's hold on the engine, let go of (or ended with the engine) when false.
    bool run_disconnect_pass(ScopedLock<RT_ConsumerImpl>& held, rt_errno* result);
    // The one way the engine ends, `held` being its destroyer's hold of the lock: what the lock
    // guards is released under it, then the hold is let go, then the engine is freed. Nothing of
    // the engine may be touched afterwards.
    void end(ScopedLock<RT_ConsumerImpl>& held);
    // True inside a callback that the dispatching thread runs.
    bool in_dispatch_callback() const;

    // Set while a dispatch pass runs (not while disconnect's own stale pass runs).
    bool m_dispatch_running;
    pthread_t m_dispatch_thread;
    // Callbacks running now, and on which thread the outermost runs.
    int m_cb_depth;
    pthread_t m_cb_thread;
    // A "DISCONNECTED" posted by a disconnect inside a callback whose stale pass has not run yet.
    bool m_posted_disconnect;
    // The handle was destroyed while a pass ran over the engine: that pass ends the engine.
    bool m_handle_destroyed;
    // Counts connects and disconnects. Dispatch, a control message's handling or the walk over the
    // services a message names that finds it changed across a callback was overtaken: what it was
    // acting on came over a connection that is gone.
    uint32_t m_conn_generation;
};

}  // namespace QUV

#endif
