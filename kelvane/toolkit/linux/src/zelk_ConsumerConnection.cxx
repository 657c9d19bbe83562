// The connection object: queues, wake-ups, life cycle, hooks and statistics.
#include "zelk/ConsumerConnection.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "zelk/ConfigFile.h"
#include "zelk/private/FrameReader.h"
#include "zelk/private/FrameWriter.h"
#include "zelk/private/MessagePool.h"
#include "zelk/private/connection_internal.h"
#include "zelk/private/log_macros.h"

const char* quvrt_label = "QRN Linux C++ 5.7.1.2";

namespace QUV {

const std::string OAUTH_USERNAME_KEY = "username";

namespace detail {
const char* const kConnSrc = "src/zelk_ConsumerConnection";
}  // namespace detail

using detail::kConnSrc;

// ---- queues ----

namespace {

// As a double, the sum of many tick values cannot wrap around as an integer sum could.
double ticks(clock_type t) { return static_cast<double>(static_cast<clock_type::value_type>(t)); }

}  // namespace

// Appends msgs and returns the new queue length. n must be the number of entries in msgs: it is
// added to m_size without being checked. The caller's list is empty afterwards.
size_t MessageQueue::push_all(QueuedMsgs_t& msgs, size_t n) {
    // Summed before the lock: the entries are still this thread's alone.
    double times = 0;
    size_t timed = 0;
    for (const QueuedMsg& e : msgs) {
        // An entry without a message has no enqueue time. It still counts in the queue length
        // through n, but not in m_timed.
        if (!e) continue;
        times += ticks(e.m_enqueue_time);
        ++timed;
    }
    ScopedLock<MessageQueue> guard(*this);
    // splice relinks the nodes without copying or allocating, so the lock is held only briefly
    // however many messages arrive.
    m_list.splice(m_list.end(), msgs);
    m_time_sum += times;
    m_timed += timed;
    uint64_t now_size = m_size.load(std::memory_order_relaxed) + n;
    m_size.store(now_size, std::memory_order_release);
    return static_cast<size_t>(now_size);
}

// Moves the whole queue to the end of new_owner and returns the number of entries with the sum of
// their ages in microseconds, not the average.
std::pair<size_t, double> MessageQueue::pop_all(QueuedMsgs_t& new_owner) {
    const double now = ticks(clock_type::current());
    ScopedLock<MessageQueue> guard(*this);
    // The sum of the ages follows from the running totals without a walk over the list. Two
    // messages queued at ticks 100 and 130 and taken at 200 give 2 * 200 - 230 = 170 ticks, which
    // is 170000 microseconds at 1000 ticks a second.
    const double total_age = (static_cast<double>(m_timed) * now - m_time_sum) /
                             static_cast<double>(clock_type::frequency()) * 1000000.0;
    size_t moved = static_cast<size_t>(m_size.load(std::memory_order_relaxed));
    new_owner.splice(new_owner.end(), m_list);
    m_size.store(0, std::memory_order_release);
    m_time_sum = 0;
    m_timed = 0;
    return std::make_pair(moved, total_age);
}

void MessageQueue::clear() {
    QueuedMsgs_t doomed;
    {
        ScopedLock<MessageQueue> guard(*this);
        m_size.store(0, std::memory_order_release);
        m_time_sum = 0;
        m_timed = 0;
        doomed.swap(m_list);
    }
    // The messages are freed outside the lock.
}

void RequestQueue::clear() {
    // Declared before the guard and so destroyed after it: the lock is already free when the
    // requests are released.
    List doomed;
    ScopedLock<RequestQueue> guard(*this);
    doomed.swap(list);
}

// ---- object ----

ConsumerConnection::ConsumerConnection()
    : connect_retry_timer_param(15),
      max_idle_time_allowed_param(15),
      connect_wait_time_param(60),
      connect_retry_timer_curr(15),
      max_queued_messages_param(RT_DEFAULT_MAX_QUEUED_MESSAGES),
      read_buff(512),
      sock_in_buff(512),
      write_buff(512),
      sock_out_buff(512),
      otp_expire_timer_id(0xFFFFFFFFu),
      otp_variable_lock(false, false),
      proxy_host(""),
      proxy_user(""),
      proxy_password(""),
      server_sock(SYS_INVALID_SOCKET),
      notify_function(nullptr),
      notify_function_closure(nullptr),
      thread_create_function(nullptr),
      thread_destroy_function(nullptr),
      opened(false),
      thr_id(),
      shutdown(false),
      dh(nullptr),
      cipher(nullptr),
      z_strm(new detail::FrameReader),
      server_bytes_read(0),
      l_server_bytes_read(0),
      server_bytes_written(0),
      l_server_bytes_written(0),
      m_avg_msg_age_us(0.0),
      m_msg_count(0),
      m_pool(new detail::MessagePool),
      m_read_paused(false),
      m_notify_socket(SYS_INVALID_SOCKET),
      m_frame_writer(new detail::FrameWriter) {
    memset(ivec, 0, sizeof ivec);
    requests.clear();
    m_messages.clear();
}

ConsumerConnection::~ConsumerConnection() {
    // Must run before the lock is taken: close() joins the communication thread, which needs that
    // lock to finish.
    close(false);
    ScopedLock<ConsumerConnection> guard(*this);
    m_wake.close();
    // A failed synchronous open or an attached socket may leave state behind without a thread.
    disconnect();
    detail::free_dh_state(*this);
}

// sys_thread_create takes a plain function and a pointer, so this static function turns the
// pointer back into the object.
unsigned int ConsumerConnection::comm_thread_start_fxn(void* self) {
    return static_cast<ConsumerConnection*>(self)->main_loop();
}

// With async set, the new thread does the connecting, auth_mesg is not used and the outcome
// arrives as a control message. Otherwise the connection is made on the caller's thread, auth_mesg
// receives the login reply, and a failure is returned without starting a thread. On an open
// connection the call does nothing.
rt_errno ConsumerConnection::open(bool async, RT_Message* auth_mesg) {
    ScopedLock<ConsumerConnection> guard(*this);
    if (opened) return RT_NO_ERROR;
    if (connection_infos.empty()) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "RT: ConsumerConnection::open() no host name assigned\n");
        return RT_E_INVAL;
    }
    // close() keeps the pair open, so a later open() reuses it and its descriptors stay the same.
    if (!m_wake.is_open()) {
        int rc = m_wake.open();
        if (rc != 0) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "RT: ConsumerConnection(), Error creating TCP pipe e: " << rc << "\n");
            return static_cast<rt_errno>(rc);
        }
    }
    // Bytes left over from earlier wake-ups would otherwise wake either side for nothing.
    m_wake.drain(WakePair::APP);
    m_wake.drain(WakePair::THREAD);

    if (async) {
        // Makes the first wait in connect_loop zero, so that the first attempt starts at once.
        connect_retry_timer_curr = 0;
    } else {
        int rc = 0;
        {
            // connect() takes the lock itself and lets it go while it polls; were it held here
            // too, other threads would stay locked out during the login.
            ScopedUnlock<ScopedLock<ConsumerConnection> > unlocked(guard);
            rc = connect(auth_mesg);
        }
        if (rc != 0) return static_cast<rt_errno>(rc);
        connect_retry_timer_curr = connect_retry_timer_param;
    }

    // The new thread soon waits for the lock held here, so it cannot enter its loop before the
    // fields below are set.
    int rc = sys_thread_create(&thr_id, &ConsumerConnection::comm_thread_start_fxn, this);
    if (rc != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "ConsumerConnection: error creating communication thread e:" << rc << "\n");
        // A synchronous open has already logged in, and without a thread nobody would serve that
        // socket.
        if (!async) disconnect();
        return static_cast<rt_errno>(rc);
    }
    m_msg_count.store(0, std::memory_order_relaxed);
    m_avg_msg_age_us.store(0.0, std::memory_order_relaxed);
    opened = true;
    // Published atomically so that copy_notify_socket can read it without the connection's lock.
    m_notify_socket.store(m_wake.fd(WakePair::APP), std::memory_order_release);
    return RT_NO_ERROR;
}

rt_errno ConsumerConnection::close(bool wakeup_dispatch) {
    ScopedLock<ConsumerConnection> guard(*this);
    if (!opened) return RT_NO_ERROR;
    // The flag goes up before the wake-up: a thread woken first could find it still down and go
    // back to waiting.
    shutdown.store(true);
    m_wake.wake_other(WakePair::APP, 0);
    // Also wakes a consumer that waits on its own end of the pair, so that it can notice the
    // close.
    if (wakeup_dispatch) m_wake.wake_other(WakePair::THREAD, 0);
    {
        // The thread must get the lock to leave its loops; joining while holding it would never
        // end.
        ScopedUnlock<ScopedLock<ConsumerConnection> > unlocked(guard);
        sys_thread_join(thr_id, nullptr);
    }
    // Only after the join, when the communication thread can no longer be using the socket and
    // buffers.
    disconnect();
    m_messages.clear();
    m_read_paused.store(false);
    requests.clear();
    opened = false;
    // Lowered only once the thread has ended, so that a later open() can start a new one.
    shutdown.store(false);
    connect_retry_timer_curr = connect_retry_timer_param;
    detail::free_dh_state(*this);
    m_wake.drain(WakePair::APP);
    m_wake.drain(WakePair::THREAD);
    return RT_NO_ERROR;
}

// ---- requests ----

void ConsumerConnection::add_request(const std::shared_ptr<RT_RequestRep>& req) {
    ScopedLock<RequestQueue> guard(requests);
    bool was_empty = requests.list.empty();
    requests.list.push_back(req);
    // Only the first request on an empty queue needs a wake-up; later ones wait in the queue with
    // it.
    if (was_empty) m_wake.wake_other(WakePair::APP, 0);
}

// Queues a copy, so the caller keeps its own request and may change or free it afterwards.
void ConsumerConnection::add_request(const RT_RequestRep* req) {
    std::shared_ptr<RT_RequestRep> copy = std::make_shared<RT_RequestRep>(*req);
    add_request(copy);
}

void ConsumerConnection::add_requests(std::list<std::shared_ptr<RT_RequestRep> >& reqs) {
    bool was_empty;
    {
        ScopedLock<RequestQueue> guard(requests);
        was_empty = requests.list.empty();
        // Takes over the nodes in their order and leaves reqs empty.
        requests.list.splice(requests.list.end(), reqs);
    }
    if (was_empty) m_wake.wake_other(WakePair::APP, 0);
}

// The cancel goes through the same queue as other requests and so stays behind a request with that
// tag queued earlier.
void ConsumerConnection::add_cancel(int tag) {
    std::shared_ptr<RT_RequestRep> req = std::make_shared<RT_RequestRep>();
    req->tag = tag;
    req->type = RT_Request::REQUEST_TYPE_CANCEL;
    add_request(req);
}

// ---- messages ----

void ConsumerConnection::push_messages_and_notify(QueuedMsgs_t& msgs, size_t n) {
    if (n == 0) return;
    size_t new_size = m_messages.push_all(msgs, n);
    // Equal only if the queue was empty before. Three messages on an empty queue give 3 and a
    // wake-up; two more give 5 and none, because the consumer has already been told.
    if (new_size == n) {
        // The byte carries only the low eight bits of the count, so 256 messages send 0; the queue
        // itself tells the real number.
        m_wake.wake_other(WakePair::THREAD, static_cast<unsigned char>(n & 0xFF));
        // Runs on the pushing thread, and when main_loop posts a message it does so with the
        // connection's lock held; the hook must not wait for another thread that needs that lock.
        if (notify_function) notify_function(notify_function_closure);
    }
}

void ConsumerConnection::post_control_msg(RT_Message* msg) {
    QueuedMsgs_t one;
    one.push_back(QueuedMsg(msg));
    push_messages_and_notify(one, 1);
}

// Makes a message with tag 0 and the given key; an error is set only for a nonzero code, and a
// null description becomes an empty one. The caller owns the result and usually passes it to
// post_control_msg.
RT_Message* ConsumerConnection::make_control_msg(const char* key, rt_errno err, const char* e_desc) {
    RT_Message* msg = new RT_Message();
    msg->set_tag(0);
    msg->set_key(key);
    if (err != RT_NO_ERROR) msg->set_error(err, e_desc ? e_desc : "");
    return msg;
}

void ConsumerConnection::get_messages(QueuedMsgs_t& out) {
    std::pair<size_t, double> r = m_messages.pop_all(out);
    // Besides saving work, this keeps the average below from dividing by zero on the very first
    // call.
    if (r.first == 0) return;
    const double count = static_cast<double>(m_msg_count.load(std::memory_order_relaxed));
    const double avg = m_avg_msg_age_us.load(std::memory_order_relaxed);
    // A running mean weighted by count: an average of 100 over 4 messages, then 2 more with a
    // total age of 300, gives (400 + 300) / 6, about 117.
    m_avg_msg_age_us.store((avg * count + r.second) / (count + static_cast<double>(r.first)),
                           std::memory_order_relaxed);
    m_msg_count.fetch_add(r.first, std::memory_order_relaxed);
    wake_paused_reader();
}

void ConsumerConnection::wake_paused_reader() {
    // Pairs with the fence in reading_paused: either that thread sees the smaller queue or this
    // one sees the flag.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (m_read_paused.load(std::memory_order_relaxed) && m_wake.is_open()) m_wake.wake_other(WakePair::APP, 0);
}

// Pauses at the bound and resumes only at half of it, so that the line does not switch on and off
// with each message. With a bound of 100 reading stops at 100, is still paused at 51 and resumes
// at 50. A bound of 0 means no limit.
bool ConsumerConnection::reading_paused() {
    const size_t bound = max_queued_messages_param;
    if (!m_read_paused.load(std::memory_order_relaxed)) {
        const size_t queued = m_messages.size();
        if (bound == 0 || queued < bound) return false;
        m_read_paused.store(true, std::memory_order_relaxed);
        ZELK_LOG_INFO_P(kConnSrc, "RT: Message queue full at " << queued
                                                               << " messages; reading from the server paused\n");
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    // Read again after the flag is up: a consumer that emptied the queue just before would have
    // seen no flag and sent no wake-up.
    const size_t queued = m_messages.size();
    if (bound != 0 && queued > bound / 2) return true;
    m_read_paused.store(false, std::memory_order_relaxed);
    ZELK_LOG_INFO_P(kConnSrc, "RT: Message queue down to " << queued
                                                           << " messages; reading from the server resumed\n");
    return false;
}

void ConsumerConnection::recycle_messages(QueuedMsgs_t& spent) {
    // The wake-up makes main_loop work out its wait again, now with the returned messages in the
    // pool.
    if (m_pool->give_back(spent) && m_wake.is_open()) m_wake.wake_other(WakePair::APP, 0);
}

uint64_t ConsumerConnection::freed_message_count() const {
    return m_pool->freed_count();
}

size_t ConsumerConnection::recycled_message_count() const {
    return m_pool->held_count();
}

// ---- pipe and hooks ----

sys_socket_t ConsumerConnection::getFD() const {
    ScopedLock<ConsumerConnection> guard(*this);
    return m_wake.fd(WakePair::APP);
}

// dest must have room for a sys_socket_t but needs no alignment. Before the first successful open
// the invalid value is copied and false returned.
bool ConsumerConnection::copy_notify_socket(void* dest) const {
    const sys_socket_t fd = m_notify_socket.load(std::memory_order_acquire);
    memcpy(dest, &fd, sizeof fd);
    return fd != SYS_INVALID_SOCKET;
}

// Call this before get_messages: draining afterwards could swallow the wake-up for messages that
// arrived in between.
void ConsumerConnection::drain_notify() {
    ScopedLock<ConsumerConnection> guard(*this);
    if (m_wake.is_open()) m_wake.drain(WakePair::APP);
}

// Replaces all three hooks together, and they share the one closure. Only the old notify function
// and closure are handed back.
ConsumerConnection::NtfyFxn ConsumerConnection::set_notify_function(NtfyFxn notify_fxn, void* closure,
                                                                    NtfyFxn thread_create_fxn,
                                                                    NtfyFxn thread_destroy_fxn, void** old_closure) {
    ScopedLock<ConsumerConnection> guard(*this);
    if (old_closure) *old_closure = notify_function_closure;
    NtfyFxn old = notify_function;
    notify_function = notify_fxn;
    notify_function_closure = closure;
    thread_create_function = thread_create_fxn;
    thread_destroy_function = thread_destroy_fxn;
    return old;
}

// ---- other accessors ----

void ConsumerConnection::set_config(const std::shared_ptr<const ConfigFile>& config) {
    ScopedLock<ConsumerConnection> guard(*this);
    m_config = config;
    std::string text;
    if (!config || !config->get("MAX_QUEUED_MESSAGES", &text)) return;
    // A positive count of messages; anything else leaves the limit as it was.
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(text.c_str(), &end, 10);
    // strtoull skips white space and accepts "-5" as a huge number, so the first character must be
    // a digit. Zero is refused here, although reading_paused would take it as no limit.
    if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || v == 0 || v > SIZE_MAX) {
        ZELK_LOG_P(ZELK_LOG_WARN, kConnSrc, "RT: Ignoring MAX_QUEUED_MESSAGES: " << text << "\n");
        return;
    }
    max_queued_messages_param = static_cast<size_t>(v);
}

// The pointer leads into current_connection, which connect() overwrites; copy the text if it must
// outlast the present connection.
const char* ConsumerConnection::get_connected_host() const {
    ScopedLock<ConsumerConnection> guard(*this);
    return current_connection.host.empty() ? nullptr : current_connection.host.c_str();
}

void ConsumerConnection::on_clear_stats(sys_time_t) {
    ScopedLock<ConsumerConnection> guard(*this);
    // Totals and last-printed values are reset together; otherwise the unsigned difference in
    // on_print_stats would wrap around.
    server_bytes_read = 0;
    l_server_bytes_read = 0;
    server_bytes_written = 0;
    l_server_bytes_written = 0;
}

void ConsumerConnection::on_print_stats(std::ostream& os, sys_time_t, int delta) {
    ScopedLock<ConsumerConnection> guard(*this);
    const uint64_t read = server_bytes_read.load(std::memory_order_relaxed);
    const uint64_t written = server_bytes_written.load(std::memory_order_relaxed);
    // Bits per second since the last print: 5000 new bytes with a delta of 10 give 4000.
    const double read_rate = static_cast<double>(read - l_server_bytes_read) * 8 / static_cast<double>(delta);
    const double write_rate = static_cast<double>(written - l_server_bytes_written) * 8 / static_cast<double>(delta);
    os << "host=" << current_connection.host << " fd=" << static_cast<uint32_t>(server_sock) << " read=" << read
       << " written=" << written << " bps(R/W)= " << read_rate << "/" << write_rate << "\n";
    l_server_bytes_read = read;
    l_server_bytes_written = written;
}

}  // namespace QUV
