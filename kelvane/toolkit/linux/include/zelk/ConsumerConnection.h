#ifndef ZELK_CONSUMERCONNECTION_H
#define ZELK_CONSUMERCONNECTION_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "zelk/ConnectionInfo.h"
#include "zelk/KeyCounter.h"
#include "zelk/RT_Message.h"
#include "zelk/RT_Request.h"
#include "zelk/TimerManager.h"
#include "zelk/WakePair.h"
#include "zelk/buffers.h"
#include "zelk/clock.h"
#include "zelk/export.h"
#include "zelk/lock.h"
#include "zelk/rt_errno.h"
#include "zelk/server_wire.h"
#include "zelk/sys/networking.h"
#include "zelk/sys/threading.h"
#include "zelk/utils/AES.h"

// OpenSSL's DH object, named here without pulling OpenSSL into every includer.
struct dh_st;
// zlib's stream, likewise.
struct z_stream_s;

// The library's own label, sent at login when no wrapper label is set.
extern ZELK_API const char* quvrt_label;

namespace QUV {

class ConfigFile;
class HttpRequest2;
class HttpResponse2;

namespace detail {
class FrameReader;
class FrameWriter;
class MessagePool;
}

// Member of an access token's payload that names the user.
extern ZELK_API const std::string OAUTH_USERNAME_KEY;
// Dot-separated parts of an access token.
const int OAUTH_TOKEN_COMPONENTS = 3;

// One-time passcodes: key bytes used for the HMAC, digest bytes, passcode characters, tries per
// authentication, and the session lifetime assumed when the cookie names no expiry.
const int OTP_KEY_HEX_LEN = 64;
const int OTP_HEX_LEN = 64;
const int OTP_LEN = 128;
const int OTP_AUTH_MAX_RETRY = 5;
const int OTP_SESSION_DURATION_SEC = 43199;

// Writes into `des` the value of the item `key` of a cookie text: from after the first character
// of `delimiter` that follows the key up to the next character of `end_mark` or the end.
ZELK_API void find_session_value(std::string& des, const std::string& src, const char* key, const char* delimiter,
                                 const char* end_mark);
// The renewal timer's callback; the closure is the connection.
ZELK_API void on_otp_session_expire(unsigned int timer_id, void* closure, long sec, int msec);

// Scheme tag carried by a login request.
enum WIRE_PROTOCOL_VERSION { AUTH_DH = 2, AUTH_ORVIK = 3, AUTH_OTP = 4, AUTH_OAUTH = 5 };

// Most bytes one read takes from the server socket: eight full blocks, so that a busy line costs
// few system calls per message.
const int RT_MAX_SOCKET_READ = 16384;
// Longest delay a RECONNECT line may ask for, in seconds.
const int RT_MAX_RECONNECT_DELAY = 3600;
// Messages the queue may hold before the communication thread stops reading the server. A
// queued message takes about 2.4 KB, so a stalled application stays within about 250 MB.
const size_t RT_DEFAULT_MAX_QUEUED_MESSAGES = 100000;

// One entry of the message queue. Copying hands the message over, as the queue's lists need.
class ZELK_API QueuedMsg {
public:
    QueuedMsg() : m_msg(nullptr), m_enqueue_time(0) {}
    explicit QueuedMsg(RT_Message* msg) : m_msg(msg), m_enqueue_time(clock_type::current()) {}
    QueuedMsg(RT_Message* msg, clock_type enqueued) : m_msg(msg), m_enqueue_time(enqueued) {}
    QueuedMsg(const QueuedMsg& other) : m_msg(other.m_msg), m_enqueue_time(other.m_enqueue_time) {
        other.m_msg = nullptr;
    }
    QueuedMsg& operator=(const QueuedMsg& other) {
        if (this != &other) {
            delete m_msg;
            m_msg = other.m_msg;
            m_enqueue_time = other.m_enqueue_time;
            other.m_msg = nullptr;
        }
        return *this;
    }
    ~QueuedMsg() { delete m_msg; }

    void clear() {
        delete m_msg;
        m_msg = nullptr;
        m_enqueue_time = clock_type(0);
    }
    RT_Message* release() {
        RT_Message* m = m_msg;
        m_msg = nullptr;
        return m;
    }
    RT_Message* get() const { return m_msg; }
    explicit operator bool() const { return m_msg != nullptr; }

    // Microseconds spent in the queue as of `now`; -1 without a message.
    double age(const clock_type& now) const {
        if (!m_msg) return -1.0;
        return (static_cast<double>(static_cast<clock_type::value_type>(now)) -
                static_cast<double>(static_cast<clock_type::value_type>(m_enqueue_time))) /
               static_cast<double>(clock_type::frequency()) * 1000000.0;
    }

    mutable RT_Message* m_msg;
    clock_type m_enqueue_time;
};

typedef std::list<QueuedMsg> QueuedMsgs_t;

// Messages from the communication thread to dispatch, oldest first.
class ZELK_API MessageQueue : public Lockable {
public:
    MessageQueue() : m_size(0), m_time_sum(0), m_timed(0) {}
    ~MessageQueue() { clear(); }

    // Read without the lock.
    size_t size() const { return static_cast<size_t>(m_size.load(std::memory_order_acquire)); }
    bool empty() const { return size() == 0; }

    // Appends every entry of `msgs` (which ends empty); returns the new size.
    size_t push_all(QueuedMsgs_t& msgs, size_t n);
    // Moves every entry to `new_owner`; returns the count moved and the sum of their ages.
    std::pair<size_t, double> pop_all(QueuedMsgs_t& new_owner);
    void clear();

    QueuedMsgs_t m_list;
    std::atomic<uint64_t> m_size;
    // Sum of the enqueue times of the entries with a message, so that taking the queue costs
    // the same however long it is.
    double m_time_sum;
    uint64_t m_timed;

private:
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;
};

// Requests from the application to the communication thread, in the order queued.
class ZELK_API RequestQueue : public Lockable {
public:
    typedef std::list<std::shared_ptr<RT_RequestRep> > List;

    RequestQueue() {}
    ~RequestQueue() { clear(); }
    void clear();

    List list;

private:
    RequestQueue(const RequestQueue&) = delete;
    RequestQueue& operator=(const RequestQueue&) = delete;
};

// Inflates `size` bytes into the end of `out`; 0 or zlib's code.
ZELK_API int zlib_inflate(z_stream_s* strm, const void* data, unsigned size, DynBuffer& out);

// One consumer's link to the data servers: candidate servers, the communication thread, the
// framing buffers, the queues in both directions and the wake-up pipe between them.
//
// The connection's lock guards all of its state; the communication thread holds it except while
// it waits. The queues have their own locks, always taken after the connection's.
class ZELK_API ConsumerConnection : public Lockable {
public:
    typedef void (*NtfyFxn)(void* closure);

    enum ConnectionState { WAIT_TCP_CONNECT = 0, READ_INIT_MSG = 1, SEND_LOGIN_REQ = 2, READ_LOGIN_MSG = 3 };
    enum SetTimerResult { GOOD = 0, DEFAULT = 1, EXPIRED = 2 };

    ConsumerConnection();
    ~ConsumerConnection();

    // Life cycle.
    rt_errno open(bool async, RT_Message* auth_mesg);
    rt_errno close(bool wakeup_dispatch);

    // Requests from the application.
    void add_request(const std::shared_ptr<RT_RequestRep>& req);
    void add_request(const RT_RequestRep* req);
    void add_requests(std::list<std::shared_ptr<RT_RequestRep> >& reqs);
    void add_cancel(int tag);

    // Messages to the application.
    void push_messages_and_notify(QueuedMsgs_t& msgs, size_t n);
    void post_control_msg(RT_Message* msg);
    static RT_Message* make_control_msg(const char* key, rt_errno err, const char* e_desc);
    void get_messages(QueuedMsgs_t& out);
    size_t get_num_messages() const { return m_messages.size(); }
    double avg_msg_age() const { return m_avg_msg_age_us.load(std::memory_order_relaxed); }
    uint64_t msg_count() const { return m_msg_count.load(std::memory_order_relaxed); }
    void clear_queue() {
        m_messages.clear();
        wake_paused_reader();
    }
    // Entries that dispatch has finished with: the communication thread decodes into their
    // messages again instead of allocating new ones, and frees what exceeds a modest reserve
    // every tenth of a second.
    void recycle_messages(QueuedMsgs_t& spent);
    // Recycled entries freed so far, for tests and measurements.
    uint64_t freed_message_count() const;
    // Recycled entries held for reuse now, for tests and measurements.
    size_t recycled_message_count() const;

    // Pipe and hooks.
    sys_socket_t getFD() const;
    void drain_notify();
    // What the consumer engine needs of the pipe; none of these takes the connection's lock,
    // and the pipe, once made, lasts as long as the connection.
    // Waits up to `max_wait_ms` for messages to be announced; true when they were.
    bool wait_for_messages(int max_wait_ms) const { return m_wake.wait(WakePair::APP, max_wait_ms); }
    // Takes the announcements that a wait saw.
    void take_wakeups() const { m_wake.drain(WakePair::APP); }
    // Makes a wait_for_messages return, as queued messages would.
    void wake_application() const {
        if (m_wake.is_open()) m_wake.wake_other(WakePair::THREAD, 0);
    }
    // Writes the application's end into `dest` (room for the system's socket type) once an open
    // has succeeded, else the invalid socket; true for a valid one.
    bool copy_notify_socket(void* dest) const;
    NtfyFxn set_notify_function(NtfyFxn notify_fxn, void* closure, NtfyFxn thread_create_fxn,
                                NtfyFxn thread_destroy_fxn, void** old_closure);

    // Other accessors.
    void set_config(const std::shared_ptr<const ConfigFile>& config);
    const char* get_connected_host() const;
    uint64_t get_bytes_read_count() const { return server_bytes_read.load(std::memory_order_relaxed); }
    void on_clear_stats(sys_time_t now);
    void on_print_stats(std::ostream& os, sys_time_t now, int delta);

    // Connection settings.
    int set_connection_info(const char* uri);
    int set_connection_info(const char* host, const char* usr, const char* pass);
    int set_connection_info(const char* host_port, const char* oauth_access_token);
    int set_connection_info(const char* host_port, const char* user, const char* file_name, const char* key,
                            const char* counter, const char* path, bool force_input, bool machine_account);
    int parse_connection_info(const char* uri);
    static int parse_access_token_username(const char* oauth_access_token, std::string& username);
    const char* get_connection_info(size_t* dest_sz);
    void set_http_proxy(const char* host);
    void set_http_proxy(const char* host, const char* user, const char* password);
    void set_quvrt_wrapper_label(const char* wrapper_label);

    // Framing (on the thread that owns the connection, with its lock held).
    int read_socket();
    int read_single_message(RT_Message* msg, bool* complete);
    int read_messages();
    // The same over the bytes of one read given by the caller instead of read from the socket.
    int read_single_message(RT_Message* msg, bool* complete, const void* data, size_t n);
    int read_messages(const void* data, size_t n);
    // The inflate stream of one connection attempt.
    void begin_inflate();
    void end_inflate();
    int deserialize_to_buffer(const RT_RequestRep& req);
    int write_request(const RT_RequestRep& req);
    int write_all_requests();
    int write_control(const RT_Message& msg);
    int write_keepalive_request();
    int write_keepalive_response(const RT_Message& ka_req);
    int write_socket();
    int flush_socket();

    // Connecting, the login state machine and the communication thread.
    int connect(RT_Message* login_msg);
    int attempt_connection(RT_Message* login_msg);
    int handle_state_wait_tcp_connect(sys_poll_sock_t* poll_socks, sys_socket_t sock, RT_Message* login_msg,
                                      ConnectionState& state);
    int handle_state_read_init_msg(RT_Message& init_msg, bool init_msg_complete, const std::string& connect_string,
                                   RT_Message* login_msg, ConnectionState& state, sys_poll_sock_t* poll_socks);
    int handle_state_send_login_req(bool& login_req_built, const RT_Message& init_msg, RT_RequestRep& login_req,
                                    RT_Message* login_msg, const std::string& connect_string, ConnectionState& state,
                                    sys_poll_sock_t* poll_socks);
    int handle_state_read_login_msg(RT_Message* login_msg, bool* login_msg_complete,
                                    const std::string& connect_string);
    void connect_loop(bool post_ctrl_msg);
    unsigned int main_loop();
    // Acts on a control line at once; the read path records the lines its walk meets and acts
    // on each after the walk has stopped in front of it.
    int handle_line_ctrl_msg(const RT_Message& msg);
    int disconnect();
    bool disconnect_on_error(int err, const char* error_msg);
    void prevent_future_reconnection();

    // Login request builders.
    int build_login_request_dh(const RT_Message& init_msg, RT_RequestRep* login_req);
    int build_login_request_orvik(const RT_Message& init_msg, RT_RequestRep* login_req);

    // Passcode session (on the thread of the login, with the connection's lock held).
    int build_otp_request(std::string& result);
    int build_login_request_otp(RT_RequestRep* login_req);
    SetTimerResult setup_otp_session_renew();
    void cancel_otp_timer();
    void clear_otp_session();
    void renew_otp_session(unsigned int tid);

    // Passcode services and identifiers (on the application's thread, without the connection's
    // lock).
    int make_https_post_request(const std::string& host, const std::string& path, const std::string& payload,
                                std::string& response_out);
    int request_passcode(const char* user, const char* serial);
    int get_key_and_counter(const char* user, const char* serial, const char* passcode, KeyCounter& key_counter_out);
    int set_otp_app_id(const char* app_id);
    int set_otp_device_id(const char* device_id);
    std::string get_otp_app_id();
    std::string get_otp_device_id();

    // Fields, in the order the connection was designed with; the connection's lock guards them
    // unless noted.
    TimerManager m_timers;
    int connect_retry_timer_param;
    int max_idle_time_allowed_param;
    int connect_wait_time_param;
    int connect_retry_timer_curr;
    // Largest message queue (configuration key MAX_QUEUED_MESSAGES); 0 for no limit. At the
    // limit the communication thread stops reading until dispatch has taken the queue down to
    // half.
    size_t max_queued_messages_param;
    DynBuffer read_buff;
    DynBuffer sock_in_buff;
    DynBuffer write_buff;
    DynBuffer sock_out_buff;
    std::string otp_auth_token;
    std::string otp_quvsession_id;
    std::string otp_cookie;
    std::string otp_expire_datetime;
    uint32_t otp_expire_timer_id;
    Lockable otp_variable_lock;
    std::string otp_app_id;
    std::string otp_device_id;
    std::string proxy_host;
    std::string proxy_user;
    std::string proxy_password;
    std::shared_ptr<const ConfigFile> m_config;
    RequestQueue requests;
    MessageQueue m_messages;
    WakePair m_wake;
    std::string m_connection_string;
    std::vector<ConnectionInfo> connection_infos;
    ConnectionInfo current_connection;
    sys_socket_t server_sock;
    NtfyFxn notify_function;
    void* notify_function_closure;
    NtfyFxn thread_create_function;
    NtfyFxn thread_destroy_function;
    bool opened;
    sys_thread_t thr_id;
    std::atomic<bool> shutdown;  // read after every wait, also without the lock
    dh_st* dh;
    unsigned char ivec[16];
    SymmetricCipher* cipher;
    // The inflate stream and the unframing over the buffers above.
    std::unique_ptr<detail::FrameReader> z_strm;
    // Counted by the communication thread and read without any lock: a login can hold the
    // connection's lock for seconds.
    std::atomic<uint64_t> server_bytes_read;
    uint64_t l_server_bytes_read;
    std::atomic<uint64_t> server_bytes_written;
    uint64_t l_server_bytes_written;
    std::atomic<double> m_avg_msg_age_us;  // written by get_messages under the consumer's lock
    std::atomic<uint64_t> m_msg_count;
    std::string quvrt_wrapper_label;

private:
    ConsumerConnection(const ConsumerConnection&) = delete;
    ConsumerConnection& operator=(const ConsumerConnection&) = delete;

    static unsigned int comm_thread_start_fxn(void* self);

    // Reads the socket into read_buff. False when there is nothing to take: *rc is then 0 for
    // an interrupted or empty read, else the logged error.
    bool fill_read_buff(int* rc);
    // The same with the bytes given.
    bool take_bytes(const void* data, size_t n, int* rc);
    // Logs a failed read; true when *rc is 0.
    bool read_outcome(int* rc);
    // Counts and dumps the `n` bytes just added to sock_in_buff and unframes it into read_buff.
    int unframe_input(size_t n);
    // Splits what `read_buff` holds during the login: the first response is decoded into `msg`,
    // control lines before it are acted on one by one where the walk stops at them.
    int handle_buffered_login_messages(RT_Message* msg, bool* complete);
    // Splits what `read_buff` holds in the data phase: responses are queued for the
    // application, control lines are acted on where the walk stops at them.
    int queue_buffered_messages();
    // Appends one framed message (type, length, payload written by `encode`) to `write_buff`.
    template <typename Encode>
    int append_message(char type, unsigned int payload_size, bool extended, Encode encode);
    void log_socket_out(const unsigned char* data, size_t n, size_t left);
    // True when read_buff holds at least one whole message, or a header no message can have.
    bool message_buffered() const;
    int fail_attempt(RT_Message* login_msg, int code, const char* text);
    int attach_socket(RT_Message* login_msg);

    // Whether the socket must wait, given the queue's size; logs each pause and resume.
    bool reading_paused();
    // A reader paused on a full queue looks at the queue again.
    void wake_paused_reader();

    // The recycled messages that the communication thread decodes into.
    std::unique_ptr<detail::MessagePool> m_pool;
    std::atomic<bool> m_read_paused;  // the queue is full: the server socket is not read

    std::atomic<sys_socket_t> m_notify_socket;  // handed to the application by notify_socket
    // Cuts write_buff into the blocks of sock_out_buff, and knows which of their bytes a socket
    // dump must not show.
    std::unique_ptr<detail::FrameWriter> m_frame_writer;

    // One HTTPS exchange of a login, through the proxy when one is set, bounded by `limit_sec`
    // and by what is left of the login budget; the HTTP client's result. `*sent_nothing` tells
    // whether it failed before any byte of the request went out.
    int login_https_exchange(const HttpRequest2& request, HttpResponse2& response, int limit_sec,
                             bool* sent_nothing = nullptr);
    // Monotonic millisecond by which the running login must end; 0 outside a login.
    long long m_login_deadline_ms = 0;
    // Set by the scheme choice when it falls back to the Diffie-Hellman login, which then gets a
    // budget of its own.
    bool m_fresh_login_budget = false;
    // Guards the proxy fields while they are set and while the passcode services copy them;
    // the setters take it after the connection's lock, the services without it.
    Lock m_proxy_lock;
};

}  // namespace QUV

#endif
