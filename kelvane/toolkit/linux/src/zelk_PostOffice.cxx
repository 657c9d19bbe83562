// The post office: subject-addressed datagrams between processes on one host, its reader and delivery threads.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <iomanip>
#include <list>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "zelk/Logger.h"
#include "zelk/PostOffice.h"
#include "zelk/lock.h"
#include "zelk/os_utils.h"
#include "zelk/private/PostOfficeMessage.h"
#include "zelk/private/log_macros.h"
#include "zelk/private/logger_internal.h"
#include "zelk/private/networking.h"
#include "zelk/sys/errno.h"
#include "zelk/sys/networking.h"
#include "zelk/sys/threading.h"
#include "zelk/utils/string.h"

namespace QUV {

int PostOffice::listen_port = 30256;
int PostOffice::listen_mcast_ip = static_cast<int>(0xE0004C1Eu);  // 224.0.76.30
const unsigned PostOffice::INVALID_SUBSCRIPTION_ID = 0xFFFFFFFFu;

namespace detail {
namespace postoffice {

// One subscription.
struct SubEntry {
    unsigned sid;
    std::string subject;  // pattern, upper-cased
    std::string help;
    PostOffice::MessageCB cb;
    void* closure;
    bool mtsafe;
    bool sends_reply;
};

// One delivery, with its own copies of the texts.
struct Callback {
    unsigned sid;
    PostOffice::MessageCB cb;
    void* closure;
    bool mtsafe;
    std::string from;
    std::string subj;
    std::string body;

    void run() const { cb(sid, from, subj, body, closure); }
};

}  // namespace postoffice
}  // namespace detail

using detail::postoffice::Callback;
using detail::postoffice::Message;
using detail::postoffice::SubEntry;

namespace {

const char* const kSrc = "src/zelk_PostOffice";
const char* const kNakNoSubscriptions = "ERROR: No subscriptions for this subject";
const char* const kNakNoThread = "ERROR: Could not create dispatch thread";
const char* const kNakQueueFull = "ERROR: Delivery queue full, message dropped";

typedef ScopedLock<sys_mutex_t> BusLock;

bool starts_with(const std::string& s, char c) {
    return !s.empty() && s[0] == c;
}

// Any local process can send the bus bad datagrams as fast as it likes: each is recorded with
// the head of its bytes, a few of them only, and after that how many were left out, at every
// power of ten, so that a flood never pushes the log's history out.
const unsigned kBadPacketRecords = 10;
const char* const kBadPacketKey = "PO: Bad packet";
// The most of a datagram that a record dumps.
const size_t kTraceDump = 256;

// The bytes of a received datagram in the buffer (a longer one was cut to it).
size_t received_bytes(int size) {
    return size < 0 ? 0 : static_cast<size_t>(size < Message::MAX_SIZE ? size : Message::MAX_SIZE);
}

using detail::echo_for_log;

bool is_power_of_ten(unsigned n) {
    while (n >= 10 && n % 10 == 0) n /= 10;
    return n == 1;
}

void log_bad_packet(const char* data, int size, unsigned from_ip, unsigned short from_port) {
    const int line = __LINE__;
    unsigned count = 0;
    if (Logger::log_limited_check(kBadPacketRecords, kSrc, line, kBadPacketKey, count)) {
        std::ostringstream os;
        detail::plain_digits(os);
        os << "PO: Bad packet from " << ip_address(from_ip, from_port) << " sz = " << size
           << hex_dump(data, received_bytes(size), 0, kTraceDump) << "\n";
        const std::string text = os.str();
        Logger::log_limited_p(ZELK_LOG_WARN, kSrc, line, text.data(), text.size(), kBadPacketRecords, kBadPacketKey,
                              count);
    } else if (is_power_of_ten(count - kBadPacketRecords)) {
        ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "PO: Bad packet records left out so far: " << count - kBadPacketRecords << "\n");
    }
}

// Deliveries to thread-safe subscribers: a few workers started on demand and a bounded queue.
// The reader only ever adds without waiting; workers run callbacks with no lock held.
class DeliveryPool {
public:
    enum Result { QUEUED, FULL, NO_THREAD };

    // Called with the bus lock held. On NO_THREAD `*err` is the thread-creation error; a
    // detach failure is reported through `*detach_err` and does not stop the delivery.
    Result enqueue(Callback&& job, int* err, int* detach_err) {
        ScopedLock<sys_mutex_t> guard(m_mx);
        if (m_jobs.size() >= detail::postoffice::kMaxPendingThreaded) return FULL;
        m_jobs.push_back(std::move(job));
        if (m_jobs.size() > m_idle && m_workers < detail::postoffice::kMaxDeliveryThreads) {
            sys_thread_t tid;
            int rc = sys_thread_create(&tid, &DeliveryPool::worker, this);
            if (rc == 0) {
                ++m_workers;
                *detach_err = sys_thread_detach(tid);
            } else if (m_workers == 0) {
                m_jobs.pop_back();
                *err = rc;
                return NO_THREAD;
            }
        }
        pthread_cond_signal(&m_cv);
        return QUEUED;
    }

    // Deliveries not yet started for a removed subscription are never run.
    void drop_subscription(unsigned sid) {
        ScopedLock<sys_mutex_t> guard(m_mx);
        for (auto it = m_jobs.begin(); it != m_jobs.end();) it = it->sid == sid ? m_jobs.erase(it) : it + 1;
    }

    void drop_all() {
        ScopedLock<sys_mutex_t> guard(m_mx);
        m_jobs.clear();
    }

    void lock() { pthread_mutex_lock(&m_mx); }
    void unlock() { pthread_mutex_unlock(&m_mx); }

    // In a forked child, where none of the workers exist and the forking thread holds m_mx.
    void reset_in_child() {
        sys_mutex_t mx = PTHREAD_MUTEX_INITIALIZER;
        sys_cond_t cv = PTHREAD_COND_INITIALIZER;
        memcpy(&m_mx, &mx, sizeof m_mx);
        memcpy(&m_cv, &cv, sizeof m_cv);
        m_jobs.clear();
        m_workers = 0;
        m_idle = 0;
    }

private:
    static unsigned worker(void* arg) {
        DeliveryPool* pool = static_cast<DeliveryPool*>(arg);
        for (;;) {
            Callback job;
            {
                ScopedLock<sys_mutex_t> guard(pool->m_mx);
                while (pool->m_jobs.empty()) {
                    ++pool->m_idle;
                    guard.wait(pool->m_cv);
                    --pool->m_idle;
                }
                job = std::move(pool->m_jobs.front());
                pool->m_jobs.pop_front();
            }
            job.run();
        }
        return 0;
    }

    sys_mutex_t m_mx = PTHREAD_MUTEX_INITIALIZER;
    sys_cond_t m_cv = PTHREAD_COND_INITIALIZER;
    std::deque<Callback> m_jobs;
    size_t m_workers = 0;
    size_t m_idle = 0;
};

// Never destroyed: idle workers wait on it until the process ends.
DeliveryPool& pool() {
    static DeliveryPool* p = new DeliveryPool;
    return *p;
}

// Receives one datagram; `*size` is its real length even when it did not fit.
int receive_datagram(sys_socket_t sock, char* buffer, int capacity, int* size, unsigned* from_ip,
                     unsigned short* from_port) {
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    socklen_t len = sizeof addr;
    errno = 0;
    ssize_t r = recvfrom(sock, buffer, static_cast<size_t>(capacity), MSG_TRUNC, reinterpret_cast<sockaddr*>(&addr),
                         &len);
    *size = 0;
    if (r < 0) return sys_get_socket_errno(-1);
    *size = r > INT_MAX ? INT_MAX : static_cast<int>(r);
    *from_ip = ntohl(addr.sin_addr.s_addr);
    *from_port = ntohs(addr.sin_port);
    return 0;
}

}  // namespace

// The bus state, one per process. Touched only under zelk_global_lock_r.
class PostOfficeImpl {
public:
    std::string app_name;
    // While it is open, the reader thread started for it owns it: others wake the reader by
    // shutting it down and the reader alone closes it, so no descriptor number is reused under it.
    sys_socket_t in_sock = SYS_INVALID_SOCKET;
    sys_socket_t notify_sock = SYS_INVALID_SOCKET;
    sys_thread_t thr_id = sys_thread_t();
    bool app_name_set = false;
    unsigned short port = 0;
    unsigned short notify_port = 0;
    int pid = 0;
    int num_notify_msgs = 0;
    unsigned mcast_ip = 0;
    std::list<SubEntry> subs;
    std::deque<Callback> sync_cbs;
    std::vector<std::list<SubEntry>::iterator> subs_by_id;
    std::vector<unsigned> free_ids;
    // Each queue warns once when it starts dropping, and again only after it took one more.
    bool sync_overflow_warned = false;
    bool threaded_overflow_warned = false;

    void set_app_name();
    int open_socket();
    int start_thread();
    int ensure_open();
    void retire_socket();
    int send_message(const Message& msg);
    void handle_datagram(Message& msg, const char* data, int size, unsigned from_ip, unsigned short from_port);
    void handle_internal_message(const Message& msg);
    void send_nak(const Message& msg, const char* body);

private:
    void deliver(const Message& msg);
    void drop_delivery(const Message& msg, bool* warned, const char* queue);
    void notify();
};

namespace {

alignas(PostOfficeImpl) unsigned char s_block[sizeof(PostOfficeImpl)];
PostOfficeImpl* s_impl = nullptr;
// Set once by shutdown, under the bus lock; the bus is never started again.
bool s_post_office_shutdown = false;

// The sockets reader threads own: the bus socket and any retired one whose reader has not yet
// closed it. Under the bus lock; outlives the state, as the readers may.
std::vector<sys_socket_t>& reader_sockets() {
    static std::vector<sys_socket_t>* socks = new std::vector<sys_socket_t>;
    return *socks;
}

unsigned read_socket_loop(void* arg);

}  // namespace

PostOfficeImpl* getPostOfficeImpl() {
    if (s_impl == nullptr && !s_post_office_shutdown) {
        s_impl = new (s_block) PostOfficeImpl();
        s_impl->set_app_name();
    }
    return s_impl;
}

void cleanup_post_office() {
    if (s_impl == nullptr) return;
    s_impl->~PostOfficeImpl();
    memset(s_block, 0, sizeof s_block);
    s_impl = nullptr;
}

void PostOfficeImpl::set_app_name() {
    int current = static_cast<int>(getpid());
    if (current == pid) return;
    pid = current;
    if (!app_name_set) {
        std::ostringstream os;
        detail::plain_digits(os);
        os << "?" << pid << "unknown" << static_cast<long>(time(nullptr)) << "?";
        app_name = os.str();
    }
}

int PostOfficeImpl::open_socket() {
    const unsigned short new_port = static_cast<unsigned short>(PostOffice::listen_port);
    const unsigned ip = static_cast<unsigned>(PostOffice::listen_mcast_ip);
    detail::SocketOwner owner;
    int err = sys_udp_open(owner.out(), new_port, true);
    if (err) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "PostOffice: unable to open udp port " << new_port << " E:" << err << "\n");
        return err;
    }
    const sys_socket_t s = owner.get();
    if (ip != 0) {
        err = sys_mcast_join(s, ip, SYS_LOCALHOST);
        if (err) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                       "PostOffice: unable to join mcast address " << ip_address(ip, port) << " e:" << err << "\n");
            return err;
        }
        // A time-to-live of 0 keeps every datagram of the bus on this host.
        err = sys_so_set_ttl(s, 0);
        if (err) {
            ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "PostOffice: setsockopt unable to set ttl. E:" << err << "\n");
            return err;
        }
        err = sys_so_set_mcast_if(s, SYS_LOCALHOST);
        if (err) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "PostOffice unable to send on localhost interface e:" << err << "\n");
            return err;
        }
    }
    // A program this process starts does not keep the bus open behind it.
    sys_so_set_close_on_exec(s, true);
    in_sock = owner.release();
    mcast_ip = ip;
    port = new_port;
    return 0;
}

int PostOfficeImpl::start_thread() {
    void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(in_sock));
    int err = sys_thread_create(&thr_id, read_socket_loop, arg);
    if (err) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "PostOffice: start_thread() E:" << err << "\n");
        return err;
    }
    reader_sockets().push_back(in_sock);
    int derr = sys_thread_detach(thr_id);
    if (derr) ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "PostOffice: ThreadDetach E:" << derr << "\n");
    return 0;
}

int PostOfficeImpl::ensure_open() {
    if (in_sock != SYS_INVALID_SOCKET) return 0;
    int err = open_socket();
    if (err) return err;
    err = start_thread();
    if (err) {
        // No reader took it: it is still ours to close.
        sys_close_socket(in_sock);
        in_sock = SYS_INVALID_SOCKET;
    }
    return err;
}

void PostOfficeImpl::retire_socket() {
    if (in_sock == SYS_INVALID_SOCKET) return;
    // Ends the reader's receive at once, also when it is not yet waiting in it.
    ::shutdown(in_sock, SHUT_RDWR);
    in_sock = SYS_INVALID_SOCKET;
}

int PostOfficeImpl::send_message(const Message& msg) {
    // What is sent often answers another process (a reply of the bus, or one a subscriber makes
    // as it receives): the records of sending spend the bus's budget, whoever sends.
    detail::BusRecordScope bus_records;
    char buffer[Message::MAX_SIZE];
    int size = 0;
    if (msg.encode(buffer, sizeof buffer, &size) != 0) return -1;
    int written = 0;
    int err = sys_sendto(in_sock, buffer, size, &written, mcast_ip, port);
    ZELK_DEBUG_KEYED_P(DEB_OUTPUT, "POSTOFFICE", kSrc,
                       "post() sock: " << in_sock << " ip: " << mcast_ip << " port:" << port << " E:" << err
                                       << " sz:" << size << " data="
                                       << hex_dump(buffer, static_cast<size_t>(size), 0, kTraceDump) << "\n");
    if (err) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                   "PostOffice::sendto E:" << err << " Msg->"
                                           << hex_dump(buffer, static_cast<size_t>(size), 0, kTraceDump) << "\n");
    }
    return err;
}

void PostOfficeImpl::handle_datagram(Message& msg, const char* data, int size, unsigned from_ip,
                                     unsigned short from_port) {
    // Only processes of this host may speak on the bus.
    if ((from_ip >> 24) != 127) return;
    // A datagram cut to the buffer is refused whole, never read as a shorter message.
    bool good = size <= Message::MAX_SIZE && msg.parse(data, size);
    if (!good) {
        log_bad_packet(data, size, from_ip, from_port);
        return;
    }
    set_app_name();
    if (detail::postoffice::is_addressed_to(msg, pid, app_name)) {
        if (starts_with(msg.subject, '_'))
            handle_internal_message(msg);
        else
            deliver(msg);
    }
    notify();
}

void PostOfficeImpl::deliver(const Message& msg) {
    const bool is_reply = starts_with(msg.subject, '%');
    const std::string from = msg.src_pid + ":" + msg.src_app;
    bool matched = false;
    for (const SubEntry& s : subs) {
        if (!subjcmp(msg.subject.c_str(), s.subject.c_str())) continue;
        matched = true;
        Callback cb = {s.sid, s.cb, s.closure, s.mtsafe, from, msg.subject, msg.body};
        if (s.mtsafe) {
            int err = 0, detach_err = 0;
            switch (pool().enqueue(std::move(cb), &err, &detach_err)) {
            case DeliveryPool::QUEUED:
                threaded_overflow_warned = false;
                if (detach_err) ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "ThreadDetach E:" << detach_err << "\n");
                break;
            case DeliveryPool::FULL:
                drop_delivery(msg, &threaded_overflow_warned, "thread-safe");
                break;
            case DeliveryPool::NO_THREAD:
                ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                           "Thread create error: " << err << ", Msg: (" << echo_for_log(from) << "["
                                                   << echo_for_log(msg.subject) << "] " << echo_for_log(msg.body)
                                                   << ")\n");
                if (!is_reply) send_nak(msg, kNakNoThread);
                break;
            }
        } else if (sync_cbs.size() >= detail::postoffice::kMaxQueuedForDispatch) {
            drop_delivery(msg, &sync_overflow_warned, "dispatch");
        } else {
            sync_cbs.push_back(std::move(cb));
            sync_overflow_warned = false;
        }
        if (!s.sends_reply && !is_reply) send_nak(msg, nullptr);
    }
    if (!matched && !is_reply) send_nak(msg, kNakNoSubscriptions);
}

void PostOfficeImpl::drop_delivery(const Message& msg, bool* warned, const char* queue) {
    if (!*warned) {
        *warned = true;
        ZELK_LOG_P(ZELK_LOG_WARN, kSrc,
                   "PostOffice: " << queue << " delivery queue full, dropping messages from "
                                  << echo_for_log(msg.src_pid) << ":" << echo_for_log(msg.src_app) << " ["
                                  << echo_for_log(msg.subject) << "]\n");
    }
    if (!starts_with(msg.subject, '%')) send_nak(msg, kNakQueueFull);
}

void PostOfficeImpl::notify() {
    if (notify_sock == SYS_INVALID_SOCKET || sync_cbs.empty()) return;
    ++num_notify_msgs;
    int value = num_notify_msgs;
    int written = 0;
    int err = sys_sendto(notify_sock, &value, static_cast<int>(sizeof value), &written, SYS_LOCALHOST, notify_port);
    if (err) ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "PostOffice: notify sendto E:" << err << "\n");
}

void PostOfficeImpl::handle_internal_message(const Message& msg) {
    std::ostringstream os;
    detail::plain_digits(os);
    if (msg.subject == "_HELP") {
        os << "Application [" << app_name << "] with pid [" << pid << "] subscribed to subjects: "
           << "\n";
        for (const SubEntry& s : subs) {
            const char* reply = s.sends_reply ? "true" : "false";
            const char* mt = s.mtsafe ? "true>" : "false>";
            os << std::left << std::setw(20) << s.subject << " <reply: " << reply << " mt: " << mt << "\n"
               << s.help << "\n";
            ZELK_LOG_INFO_P(kSrc, "PO:" << std::left << std::setw(15) << s.subject << " <reply: " << reply << " mt: "
                                        << mt << "\n"
                                        << s.help << "\n");
        }
    } else if (msg.subject == "_HEARTBEAT") {
        os << "I am alive\n";
    } else {
        os << "PO: Unknown internal message: " << echo_for_log(msg.subject) << "," << echo_for_log(msg.body)
           << " from " << echo_for_log(msg.src_pid) << ":" << echo_for_log(msg.src_app) << "\n";
        ZELK_LOG_P(ZELK_LOG_WARN, kSrc, os.str());
    }
    Message answer;
    answer.dest_app = msg.src_app;
    answer.dest_pid = msg.src_pid;
    answer.src_pid = msg.dest_pid;
    answer.src_app = msg.dest_app;
    answer.subject = "%REPLY.ACK." + msg.subject;
    answer.body = os.str();
    send_message(answer);
}

void PostOfficeImpl::send_nak(const Message& msg, const char* body) {
    Message nak;
    nak.dest_app = msg.src_app;
    nak.dest_pid = msg.src_pid;
    nak.src_pid = msg.dest_pid;
    nak.src_app = msg.dest_app;
    nak.subject = "%REPLY.NAK." + msg.subject;
    if (body != nullptr) nak.body = body;
    send_message(nak);
}

namespace {

// The reader of one bus socket. It holds the bus lock except while it waits in its receive,
// and it ends, closing its socket, as soon as that socket is no longer the bus's.
unsigned read_socket_loop(void* arg) {
    const sys_socket_t sock = static_cast<sys_socket_t>(reinterpret_cast<intptr_t>(arg));
    BusLock guard(zelk_global_lock_r);
    PostOfficeImpl* po = s_impl;
    Message msg;
    char buffer[Message::MAX_SIZE];
    int err = 0;
    // The state may be gone after shutdown: the flag is tested before `po` is touched.
    while (!s_post_office_shutdown && po->in_sock == sock) {
        int size = 0;
        unsigned from_ip = 0;
        unsigned short from_port = 0;
        {
            ScopedUnlock<BusLock> unlocked(guard);
            err = receive_datagram(sock, buffer, sizeof buffer, &size, &from_ip, &from_port);
        }
        // Whatever another process sends makes records at a bounded rate only.
        detail::BusRecordScope from_the_bus;
        ZELK_DEBUG_KEYED_P(DEB_INPUT, "POSTOFFICE", kSrc,
                           "read_socket_loop() E:" << err << " sz:" << size << " data="
                                                   << hex_dump(buffer, received_bytes(size), 0, kTraceDump) << "\n");
        if (s_post_office_shutdown || po->in_sock != sock) break;
        if (err == SYS_ERROR_EINTR) continue;
        if (err) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "PostOffice: Error reading socket. E:" << err << "\n");
            po->in_sock = SYS_INVALID_SOCKET;
            break;
        }
        po->handle_datagram(msg, buffer, size, from_ip, from_port);
    }
    std::vector<sys_socket_t>& owned = reader_sockets();
    for (auto it = owned.begin(); it != owned.end(); ++it) {
        if (*it == sock) {
            owned.erase(it);
            break;
        }
    }
    sys_close_socket(sock);
    return static_cast<unsigned>(err);
}

// A forked child has none of the parent's threads: it must not inherit a lock one of them
// held, nor deliveries, sockets or workers that belong to the parent. Fork waits until no other
// thread holds the bus, delivery or logger lock.
void fork_prepare() {
    pthread_mutex_lock(&zelk_global_lock_r);
    pool().lock();
    pthread_mutex_lock(&detail::logger_mutex());
}

void fork_parent() {
    pthread_mutex_unlock(&detail::logger_mutex());
    pool().unlock();
    pthread_mutex_unlock(&zelk_global_lock_r);
}

// A recursive mutex names its owner by a thread id that the child's thread no longer has, so
// the hold taken in fork_prepare cannot be released there: the child gets a fresh, free one.
// Holds the forking thread took before fork end with it; their later unlocks fail harmlessly.
void renew_in_child(sys_mutex_t* mx) {
    sys_mutex_init(mx, 1);
}

void fork_child() {
    renew_in_child(&detail::logger_mutex());
    pool().reset_in_child();
    // Plain close: a shutdown would end the parent's reader on the shared socket.
    for (sys_socket_t sock : reader_sockets()) close(sock);
    reader_sockets().clear();
    if (s_impl != nullptr) {
        if (s_impl->notify_sock != SYS_INVALID_SOCKET) close(s_impl->notify_sock);
        s_impl->in_sock = SYS_INVALID_SOCKET;
        s_impl->notify_sock = SYS_INVALID_SOCKET;
        s_impl->notify_port = 0;
        s_impl->num_notify_msgs = 0;
        s_impl->sync_cbs.clear();
    }
    renew_in_child(&zelk_global_lock_r);
}

struct ForkHandlers {
    ForkHandlers() { pthread_atfork(fork_prepare, fork_parent, fork_child); }
} s_fork_handlers;

}  // namespace

// ---- public operations ----

PostOffice::MessageVirtualCB::~MessageVirtualCB() {}

PostOffice::MailBox::MailBox(const std::string& subj, const std::string& help_string, MessageVirtualCB* callback,
                             bool sends_reply, bool mtsafe)
    : sub_id(INVALID_SUBSCRIPTION_ID), cb(callback) {
    if (callback == nullptr) return;
    unsigned id = INVALID_SUBSCRIPTION_ID;
    if (subscribe(subj, help_string, &MailBox::on_message, this, &id, sends_reply, mtsafe) == 0) sub_id = id;
}

PostOffice::MailBox::~MailBox() {
    clear();
}

void PostOffice::MailBox::clear() {
    if (sub_id == INVALID_SUBSCRIPTION_ID) return;
    unsubscribe(sub_id);
    sub_id = INVALID_SUBSCRIPTION_ID;
}

void PostOffice::MailBox::on_message(unsigned, const std::string& from, const std::string& subject,
                                     const std::string& body, void* closure) {
    MailBox* box = static_cast<MailBox*>(closure);
    if (box != nullptr && box->cb != nullptr) box->cb->onMessage(from, subject, body);
}

int PostOffice::set_application_name(const std::string& name) {
    BusLock guard(zelk_global_lock_r);
    PostOfficeImpl* po = getPostOfficeImpl();
    if (po == nullptr || s_post_office_shutdown) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "PostOffice: shutdown called, set_app_name ignored\n");
        return -1;
    }
    po->app_name = to_lower(name);
    po->app_name_set = true;
    return 0;
}

int PostOffice::set_listen_address(unsigned ip, unsigned short port) {
    BusLock guard(zelk_global_lock_r);
    PostOfficeImpl* po = getPostOfficeImpl();
    if (po == nullptr || s_post_office_shutdown) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "PostOffice: shutdown called, set_listen_address ignored\n");
        return -1;
    }
    listen_mcast_ip = static_cast<int>(ip);
    listen_port = port;
    if (po->in_sock == SYS_INVALID_SOCKET) return 0;
    ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "set_listen_address called after PostOffice thread started\n");
    // The old reader closes the old socket when it wakes; a new one reads the new socket.
    po->retire_socket();
    return po->ensure_open();
}

void PostOffice::get_listen_address(unsigned* ip, unsigned short* port) {
    BusLock guard(zelk_global_lock_r);
    PostOfficeImpl* po = getPostOfficeImpl();
    *ip = po != nullptr ? po->mcast_ip : 0;
    *port = po != nullptr ? po->port : 0;
}

int PostOffice::get_notify_socket(sys_socket_t* sock) {
    *sock = SYS_INVALID_SOCKET;
    BusLock guard(zelk_global_lock_r);
    PostOfficeImpl* po = getPostOfficeImpl();
    if (po == nullptr || s_post_office_shutdown) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "PostOffice: shutdown called, get_notify_socket ignored\n");
        return -1;
    }
    if (po->notify_sock == SYS_INVALID_SOCKET) {
        detail::SocketOwner owner;
        int err = sys_udp_bind(owner.out(), SYS_LOCALHOST, 0, false);
        if (err) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "PostOffice: unable to open notify sock. E:" << err << "\n");
            return err;
        }
        const sys_socket_t s = owner.get();
        err = sys_so_set_blocking(s, false);
        if (err) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "PostOffice: unable to set non-blocking mode. E:" << err << "\n");
            return err;
        }
        unsigned ip = 0;
        unsigned short port = 0;
        err = sys_getsockname(s, &ip, &port);
        if (err) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "PostOffice: unable to open get local port. E:" << err << "\n");
            return err;
        }
        sys_so_set_close_on_exec(s, true);
        po->notify_sock = owner.release();
        po->notify_port = port;
    }
    *sock = po->notify_sock;
    return 0;
}

int PostOffice::subscribe(const std::string& subj, const std::string& help_string, MessageCB cb, void* closure,
                          unsigned* subscription_id, bool sends_reply, bool mtsafe) {
    BusLock guard(zelk_global_lock_r);
    PostOfficeImpl* po = getPostOfficeImpl();
    if (po == nullptr || s_post_office_shutdown) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "PostOffice: shutdown called, subscribe ignored\n");
        return -1;
    }
    if (cb == nullptr) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "PostOffice: subscribe without a callback for " << subj << "\n");
        return SYS_ERROR_EINVAL;
    }
    int err = po->ensure_open();
    if (err) return err;
    std::string pattern(subj);
    for (char& c : pattern) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    SubEntry entry = {INVALID_SUBSCRIPTION_ID, pattern, help_string, cb, closure, mtsafe, sends_reply};
    auto it = po->subs.insert(po->subs.end(), entry);
    unsigned id;
    if (!po->free_ids.empty()) {
        id = po->free_ids.back();
        po->free_ids.pop_back();
        po->subs_by_id[id] = it;
    } else {
        id = static_cast<unsigned>(po->subs_by_id.size());
        po->subs_by_id.push_back(it);
    }
    it->sid = id;
    *subscription_id = id;
    return 0;
}

int PostOffice::unsubscribe(unsigned subscription_id) {
    BusLock guard(zelk_global_lock_r);
    PostOfficeImpl* po = getPostOfficeImpl();
    if (po == nullptr) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "PostOffice: cleaned up invalid subid:" << subscription_id << "\n");
        return -1;
    }
    if (subscription_id >= po->subs_by_id.size() || po->subs_by_id[subscription_id] == po->subs.end())
        return SYS_ERROR_EINVAL;
    for (auto it = po->sync_cbs.begin(); it != po->sync_cbs.end();)
        it = it->sid == subscription_id ? po->sync_cbs.erase(it) : it + 1;
    pool().drop_subscription(subscription_id);
    po->subs.erase(po->subs_by_id[subscription_id]);
    po->subs_by_id[subscription_id] = po->subs.end();
    po->free_ids.push_back(subscription_id);
    if (s_post_office_shutdown && po->subs.empty()) cleanup_post_office();
    return 0;
}

int PostOffice::post(const std::string& to, const std::string& subject, const std::string& body) {
    BusLock guard(zelk_global_lock_r);
    PostOfficeImpl* po = getPostOfficeImpl();
    if (po == nullptr || s_post_office_shutdown) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "PostOffice: shutdown called, post() ignored\n");
        return -1;
    }
    int err = po->ensure_open();
    if (err) return err;
    po->set_app_name();
    Message msg;
    msg.src_pid = to_string(po->pid);
    msg.src_app = po->app_name;
    if (to.empty()) {
        msg.dest_pid = msg.src_pid;
        msg.dest_app = msg.src_app;
    } else if (!detail::postoffice::split_address(to, &msg.dest_pid, &msg.dest_app)) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                   "PostOffice: Invalid argument in post: " << to << ", " << subject << ", " << body << "\n");
        return SYS_ERROR_EINVAL;
    }
    msg.subject = subject;
    msg.body = body;
    return po->send_message(msg);
}

int PostOffice::reply(const std::string& to, const std::string& org_subj, const std::string& body) {
    return post(to, "%REPLY.ACK." + org_subj, body);
}

int PostOffice::dispatch(int /*max_wait_time_in_ms*/) {
    BusLock guard(zelk_global_lock_r);
    PostOfficeImpl* po = getPostOfficeImpl();
    if (po == nullptr || s_post_office_shutdown) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "PostOffice: shutdown called, dispatch ignored\n");
        return -1;
    }
    while (!po->sync_cbs.empty()) {
        Callback cb = std::move(po->sync_cbs.front());
        po->sync_cbs.pop_front();
        cb.run();
        // The callback may have shut the bus down and with it destroyed the state.
        if (s_post_office_shutdown) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "PostOffice: shutdown called during dispatch\n");
            return -1;
        }
    }
    if (po->notify_sock == SYS_INVALID_SOCKET) return 0;
    char buffer[64];
    for (;;) {
        int size = 0;
        int err = sys_recvfrom(po->notify_sock, buffer, sizeof buffer, &size, nullptr, nullptr);
        if (err == SYS_ERROR_EINTR) continue;
        if (err == SYS_ERROR_EWOULDBLOCK) break;
        if (err) {
            ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "PostOffice: error reading notify sock.  E:" << err << "\n");
            return err;
        }
        if (size != 4) ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "PostOffice: dispatcher received malformed notify packet.\n");
    }
    return 0;
}

void PostOffice::lock() {
    pthread_mutex_lock(&zelk_global_lock_r);
}

void PostOffice::unlock() {
    pthread_mutex_unlock(&zelk_global_lock_r);
}

int PostOffice::shutdown() {
    BusLock guard(zelk_global_lock_r);
    PostOfficeImpl* po = getPostOfficeImpl();
    if (po == nullptr || s_post_office_shutdown) {
        ZELK_DEBUG_P(DEB_TRACE, kSrc, "PostOffice: shutdown called already\n");
        return 0;
    }
    s_post_office_shutdown = true;
    ZELK_DEBUG_P(DEB_TRACE, kSrc, "PostOffice is shutting down...\n");
    if (po->notify_sock != SYS_INVALID_SOCKET) {
        sys_close_socket(po->notify_sock);
        po->notify_sock = SYS_INVALID_SOCKET;
    }
    po->sync_cbs.clear();
    pool().drop_all();
    // The reader wakes, sees the flag and closes the socket without touching the state again.
    po->retire_socket();
    if (po->subs.empty()) cleanup_post_office();
    return 0;
}

}  // namespace QUV

extern "C" int zelk_shutdown_postoffice(void) {
    return QUV::PostOffice::shutdown();
}
