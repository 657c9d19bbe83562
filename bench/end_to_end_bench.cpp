// End to end through the shared library: the data server on loopback floods updates to a consumer
// and the callbacks count them, through the C++ classes and through the C interface; latency runs from the server's time stamp to the callback; memory
// is the resident growth per subscription. Two floors run against the same server on the same
// machine: a plain socket reader (one thread) and a minimal relay shaped like the library (a
// reader thread that queues each decoded message, a wake byte over a loopback pair, a dispatching
// thread that takes the queue).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <errno.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_dataserver.h"
#include "quvrt_c.h"
#include "zelk/Logger.h"
#include "zelk/RT_Consumer.h"
#include "zelk/RT_Message.h"
#include "zelk/RT_Request.h"
#include "zelk/rt_fields.h"

namespace {

// Updates per flood, and latency samples per run (p99.9 needs well over a thousand).
const uint64_t kFlood = 2000000;
const int kSamples = 20000;
const char kUser[] = "bench";
const char kPassword[] = "bench-only";
const char kToken[] = "bench-token";

using bench::kBoundMs;
using bench::mono_ms;
using bench::plain_request;

double mono_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

uint64_t wall_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Nanoseconds from the server's TSTAMP to now; 0 when the message has none.
uint64_t age_ns(const QUV::RT_Message& m) {
    int len = 0;
    const char* p = m.get(QUV::FIDS::TSTAMP, &len);
    if (p == nullptr || len <= 0) return 0;
    uint64_t stamp = 0;
    for (int i = 0; i < len; ++i) stamp = stamp * 10 + static_cast<uint64_t>(p[i] - '0');
    const uint64_t now = wall_ns();
    return now > stamp ? now - stamp : 0;
}

// The data server with the benchmark's user and token, without a rate limit.
class Server : public bench::DataServer {
public:
    explicit Server(const std::vector<std::string>& extra) : bench::DataServer(args(extra)) {}

private:
    static std::vector<std::string> args(const std::vector<std::string>& extra) {
        std::vector<std::string> a = {"--rate", "0", "--user", std::string(kUser) + ":" + kPassword, "--token", kToken};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
};

std::string keys(int n) {
    std::string k;
    for (int i = 0; i < n; ++i) k += (i ? ",SYM" : "SYM") + std::to_string(i);
    return k;
}

// ---- the library --------------------------------------------------------------------------

struct Counts {
    std::atomic<uint64_t> calls{0};
    std::vector<uint64_t>* ages = nullptr;  // with stamps: one latency sample per callback
};

void count_cb(int, const QUV::RT_Message* msg, const QUV::RT_Record*, void* closure) {
    Counts& c = *static_cast<Counts*>(closure);
    if (c.ages) {
        const uint64_t a = age_ns(*msg);
        if (a) c.ages->push_back(a);
    }
    c.calls.fetch_add(1, std::memory_order_release);
}

// How a consumer asks for its records: one bulk request, or one request per record, as C must.
enum class Ask { BULK, EACH };

// A consumer logged in to the server with `n` subscriptions whose images have arrived.
class Subscribed {
public:
    Subscribed(Server& server, int n, const char* config = "/dev/null", Ask ask = Ask::BULK) : consumer(config) {
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        if (consumer.set_connection_info(host.c_str(), kUser, kPassword) != QUV::RT_NO_ERROR ||
            consumer.connect(false, "2.5", "gcc4_x86_linux64") != QUV::RT_NO_ERROR)
            throw std::runtime_error("connect");
        subscribe(n, ask);
    }
    void subscribe(int n, Ask ask = Ask::BULK) {
        if (n == 0) return;
        const uint64_t before = counts.calls.load();
        int tag = 0;
        if (n == 1 || ask == Ask::EACH) {
            for (int i = 0; i < n; ++i) {
                const std::string k = "SYM" + std::to_string(i);
                const QUV::RT_Request req("QUV1", k.c_str(), false, QUV::RT_Request::SYMBOL_TYPE_UNKNOWN, "", "");
                if (consumer.request(req, &count_cb, &counts, &tag) != QUV::RT_NO_ERROR)
                    throw std::runtime_error("request");
            }
        } else {
            const std::string k = keys(n);
            const QUV::RT_Request req("QUV1", k.c_str(), false, QUV::RT_Request::SYMBOL_TYPE_UNKNOWN, "", "");
            std::list<int> tags;
            if (consumer.request(req, &count_cb, &counts, tags) != QUV::RT_NO_ERROR)
                throw std::runtime_error("request");
        }
        wait_calls(before + static_cast<uint64_t>(n));
    }
    void wait_calls(uint64_t target) {
        const long end = mono_ms() + kBoundMs;
        while (counts.calls.load(std::memory_order_acquire) < target) {
            if (mono_ms() > end) throw std::runtime_error("updates stopped");
            consumer.dispatch(1000);
        }
    }
    QUV::RT_Consumer consumer;
    Counts counts;
};

// ---- the library through its C interface ---------------------------------------------------

void c_count_cb(int, RTMessage*, RTRecord*, void* closure) {
    static_cast<Counts*>(closure)->calls.fetch_add(1, std::memory_order_release);
}

// As Subscribed, through a C handle: one request per record, as C has no bulk form.
class CSubscribed {
public:
    CSubscribed(Server& server, int n) : consumer(RT_Consumer_new("/dev/null")) {
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        rt_errno_c err = RT_E_UNKNOWN;
        if (!consumer || !RT_Consumer_set_connection_info_password(consumer, host.c_str(), kUser, kPassword, &err) ||
            err != RT_NO_ERROR || !RT_Consumer_connect(consumer, &err) || err != RT_NO_ERROR)
            throw std::runtime_error("connect");
        RTRequestHandle* req = RT_Request_new("QUV1", "");
        for (int i = 0; i < n; ++i) {
            int tag = 0;
            RT_Request_set_key(req, ("SYM" + std::to_string(i)).c_str());
            if (!RT_Consumer_request(consumer, req, &c_count_cb, &counts, &tag, &err) || err != RT_NO_ERROR)
                throw std::runtime_error("request");
        }
        RT_Request_delete(req);
        wait_calls(static_cast<uint64_t>(n));
    }
    ~CSubscribed() { RT_Consumer_delete(consumer); }
    void wait_calls(uint64_t target) {
        const long end = mono_ms() + kBoundMs;
        while (counts.calls.load(std::memory_order_acquire) < target) {
            if (mono_ms() > end) throw std::runtime_error("updates stopped");
            rt_errno_c err;
            RT_Consumer_dispatch_with_timeout(consumer, 1000, &err);
        }
    }
    RTConsumerHandle* consumer;
    Counts counts;

private:
    CSubscribed(const CSubscribed&);
    CSubscribed& operator=(const CSubscribed&);
};

// ---- the floors: a hand-made client of the same wire ---------------------------------------

// Blocks of at most 2047 bytes with a 2-byte length, carrying messages of a type byte and a
// 24-bit length. Decoding is the library's message codec, as in the library's own reader.
class WireClient {
public:
    explicit WireClient(int port) : m_in(1 << 20), m_stream(1 << 21) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(m_fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
        // The init message, then a token login and its reply.
        QUV::RT_Message m;
        next(m);
        send_message('Q', plain_request(3, QUV::RT_Request::REQUEST_TYPE_LOGIN, "LOGIN", "", "", kToken));
        next(m);
        if (std::string(m.get_key()) != "CONNECTED") throw std::runtime_error("login refused");
    }
    ~WireClient() { close(m_fd); }

    void watch(int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            out += frame('Q', plain_request(static_cast<uint32_t>(i + 1), QUV::RT_Request::REQUEST_TYPE_WATCH, "QUV1",
                                            "SYM" + std::to_string(i), ""));
            if (out.size() > 65536 || i + 1 == n) {
                send_all(out);
                out.clear();
            }
        }
        QUV::RT_Message m;
        for (int i = 0; i < n; ++i) next(m);
    }

    // The next response or control message, decoded into `m`.
    void next(QUV::RT_Message& m) {
        for (;;) {
            if (take(m)) return;
            fill();
        }
    }
    int fd() const { return m_fd; }

    // Reads what the socket has; throws when it ends.
    void fill() {
        if (m_in_end == m_in.size()) throw std::runtime_error("block buffer full");
        const ssize_t n = recv(m_fd, m_in.data() + m_in_end, m_in.size() - m_in_end, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) return;
            throw std::runtime_error("the server closed the connection");
        }
        m_in_end += static_cast<size_t>(n);
        size_t pos = 0;
        while (m_in_end - pos >= 2) {
            const size_t len = ((static_cast<unsigned char>(m_in[pos]) << 8) | static_cast<unsigned char>(m_in[pos + 1])) &
                               0x07FF;
            if (m_in_end - pos < 2 + len) break;
            if (m_stream_end + len > m_stream.size()) compact_stream();
            memcpy(m_stream.data() + m_stream_end, m_in.data() + pos + 2, len);
            m_stream_end += len;
            pos += 2 + len;
        }
        memmove(m_in.data(), m_in.data() + pos, m_in_end - pos);
        m_in_end -= pos;
    }

    // One whole message out of the stream, decoded; false when it has not fully arrived.
    bool take(QUV::RT_Message& m) {
        const char* p = nullptr;
        size_t len = 0;
        if (!take_raw(p, len)) return false;
        if (m.deserialize(p, static_cast<unsigned>(len)) != QUV::RT_NO_ERROR)
            throw std::runtime_error("message does not decode");
        return true;
    }

    // The payload of the next whole response or control message, valid until the next fill.
    bool take_raw(const char*& payload, size_t& size) {
        for (;;) {
            const size_t avail = m_stream_end - m_stream_pos;
            if (avail < 4) return false;
            const unsigned char* p = reinterpret_cast<const unsigned char*>(m_stream.data() + m_stream_pos);
            const size_t len = (static_cast<size_t>(p[1]) << 16) | (static_cast<size_t>(p[2]) << 8) | p[3];
            if (avail < 4 + len) return false;
            m_stream_pos += 4 + len;
            if (p[0] != 'R' && p[0] != 'C') continue;
            payload = reinterpret_cast<const char*>(p + 4);
            size = len;
            return true;
        }
    }

private:
    static std::string frame(char type, const std::string& payload) { return bench::blocks(bench::framed(type, payload)); }
    void send_message(char type, const std::string& payload) { send_all(frame(type, payload)); }
    void send_all(const std::string& data) {
        if (!zelk_test::send_all(m_fd, data)) throw std::runtime_error("send");
    }
    void compact_stream() {
        memmove(m_stream.data(), m_stream.data() + m_stream_pos, m_stream_end - m_stream_pos);
        m_stream_end -= m_stream_pos;
        m_stream_pos = 0;
    }

    int m_fd = -1;
    std::vector<char> m_in;
    size_t m_in_end = 0;
    std::vector<char> m_stream;
    size_t m_stream_pos = 0, m_stream_end = 0;
};

// The relay floor: the reader thread queues each message under a lock and writes a wake byte
// when the queue was empty; the dispatching thread waits on the other end of a loopback TCP pair,
// takes the whole queue at once and decodes each message into one reused object, as the plain
// reader does. With `heap_messages` the reader instead decodes each message into an object of its
// own, as the library's queue holds them, and the dispatching thread frees it.
class Relay {
public:
    Relay(WireClient& client, bool heap_messages, std::function<void(const QUV::RT_Message&)> on_message)
        : m_client(client), m_heap(heap_messages), m_on_message(std::move(on_message)) {
        loopback_pair(m_wake_w, m_wake_r);
        m_reader = std::thread([this] { read_loop(); });
    }
    ~Relay() {
        m_stop = true;
        shutdown(m_client.fd(), SHUT_RDWR);
        m_reader.join();
        close(m_wake_w);
        close(m_wake_r);
        for (QUV::RT_Message* m : m_objects) delete m;
    }

    // Dispatches until `done` holds.
    void dispatch_until(const std::function<bool()>& done) {
        std::vector<char> bytes;
        std::vector<QUV::RT_Message*> objects;
        QUV::RT_Message m;
        const long end = mono_ms() + kBoundMs;
        while (!done()) {
            if (mono_ms() > end) throw std::runtime_error("relay stalled");
            struct pollfd p = {m_wake_r, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            char buf[256];
            while (recv(m_wake_r, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
            {
                std::lock_guard<std::mutex> g(m_lock);
                bytes.swap(m_bytes);
                objects.swap(m_objects);
            }
            // Each entry: a 4-byte length, then the message's payload.
            for (size_t pos = 0; pos < bytes.size();) {
                uint32_t len;
                memcpy(&len, bytes.data() + pos, 4);
                if (m.deserialize(bytes.data() + pos + 4, len) != QUV::RT_NO_ERROR)
                    throw std::runtime_error("message does not decode");
                m_on_message(m);
                pos += 4 + len;
            }
            for (QUV::RT_Message* o : objects) {
                m_on_message(*o);
                delete o;
            }
            bytes.clear();
            objects.clear();
        }
    }

    uint64_t wakes() const { return m_wakes.load(); }

private:
    static void loopback_pair(int& a, int& b) {
        const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(l, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || listen(l, 1) != 0 ||
            getsockname(l, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("loopback pair");
        a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(a, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("pair");
        b = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        close(l);
        const int one = 1;
        setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    void read_loop() {
        try {
            while (!m_stop) {
                const char* p = nullptr;
                size_t len = 0;
                std::unique_ptr<QUV::RT_Message> o;
                if (m_heap) {
                    o.reset(new QUV::RT_Message);
                    while (!m_client.take(*o)) m_client.fill();
                } else {
                    while (!m_client.take_raw(p, len)) m_client.fill();
                }
                bool was_empty;
                {
                    std::lock_guard<std::mutex> g(m_lock);
                    was_empty = m_bytes.empty() && m_objects.empty();
                    if (o) {
                        m_objects.push_back(o.release());
                    } else {
                        const uint32_t n = static_cast<uint32_t>(len);
                        const char* lp = reinterpret_cast<const char*>(&n);
                        m_bytes.insert(m_bytes.end(), lp, lp + 4);
                        m_bytes.insert(m_bytes.end(), p, p + len);
                    }
                }
                if (was_empty) {
                    const char b = 1;
                    if (send(m_wake_w, &b, 1, MSG_NOSIGNAL) != 1) break;
                    m_wakes.fetch_add(1, std::memory_order_relaxed);
                }
            }
        } catch (const std::exception&) {
            // The socket was shut down: the run is over.
        }
    }

    WireClient& m_client;
    const bool m_heap;
    std::function<void(const QUV::RT_Message&)> m_on_message;
    int m_wake_w = -1, m_wake_r = -1;
    std::mutex m_lock;
    std::vector<char> m_bytes;
    std::vector<QUV::RT_Message*> m_objects;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_wakes{0};
    std::thread m_reader;
};

// Every login against the data server falls back to the Diffie-Hellman scheme with an error record.
void quiet_library() { QUV::Logger::log_level(QUV::ZELK_LOG_PANIC); }

void report_rate(benchmark::State& state, uint64_t updates, double seconds) {
    state.counters["upd_per_s"] = benchmark::Counter(static_cast<double>(updates) / seconds);
}

void flood(Server& server, uint64_t n) {
    const std::string r = server.command("flood last " + std::to_string(n));
    if (r != "OK") throw std::runtime_error("flood: " + r);
}

// The backlog of received messages that dispatch has not reached, sampled every millisecond
// during the floods: one that builds up means dispatch meets every message cold.
class QueueSampler {
public:
    explicit QueueSampler(std::function<size_t()> size) : m_size(std::move(size)) {}
    ~QueueSampler() { stop(); }
    void start() {
        m_run = true;
        m_thread = std::thread([this] {
            while (m_run.load()) {
                const size_t n = m_size();
                m_sum += static_cast<double>(n);
                m_max = std::max(m_max, n);
                ++m_samples;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void stop() {
        if (!m_thread.joinable()) return;
        m_run = false;
        m_thread.join();
    }
    void report(benchmark::State& state) const {
        state.counters["backlog_mean"] = m_samples ? m_sum / static_cast<double>(m_samples) : 0;
        state.counters["backlog_max"] = static_cast<double>(m_max);
    }

private:
    std::function<size_t()> m_size;
    std::atomic<bool> m_run{false};
    std::thread m_thread;
    double m_sum = 0;
    size_t m_max = 0;
    uint64_t m_samples = 0;
};

// ---- throughput -----------------------------------------------------------------------------

// Seconds from asking the server for one flood to the last of its updates in a callback of `s`.
template <class Subscriber>
double timed_flood(Server& server, Subscriber& s) {
    const uint64_t target = s.counts.calls.load() + kFlood;
    const double t0 = mono_s();
    flood(server, kFlood);
    s.wait_calls(target);
    return mono_s() - t0;
}

// One flood after another to the callbacks of `n` subscriptions of one bulk request.
void BM_Updates_Consumer(benchmark::State& state) {
    quiet_library();
    const int subs = static_cast<int>(state.range(0));
    Server server({"--symbol-count", std::to_string(std::max(subs, 100))});
    Subscribed s(server, subs);
    uint64_t total = 0;
    double seconds = 0;
    QueueSampler backlog([&s] { return s.consumer.message_queue_size(); });
    for (auto _ : state) {
        backlog.start();
        const double dt = timed_flood(server, s);
        backlog.stop();
        state.SetIterationTime(dt);
        seconds += dt;
        total += kFlood;
    }
    report_rate(state, total, seconds);
    backlog.report(state);
}

// What the C layer costs: the same work through the C++ classes and through the C interface,
// each consumer with a server of its own, `n` records asked for one request each (C has no bulk
// form), floods taking turns so that both paths see the same machine. The machine's speed jumps
// between floods when it is shared, so the ratio is the median of each turn's own.
void BM_Updates_CppAndC(benchmark::State& state) {
    quiet_library();
    const int subs = static_cast<int>(state.range(0));
    const std::vector<std::string> records = {"--symbol-count", std::to_string(std::max(subs, 100))};
    Server cpp_server(records), c_server(records);
    Subscribed cpp(cpp_server, subs, "/dev/null", Ask::EACH);
    CSubscribed c(c_server, subs);
    uint64_t total = 0;
    double cpp_seconds = 0, c_seconds = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        const double cpp_dt = timed_flood(cpp_server, cpp);
        const double c_dt = timed_flood(c_server, c);
        state.SetIterationTime(cpp_dt + c_dt);
        cpp_seconds += cpp_dt;
        c_seconds += c_dt;
        ratios.push_back(cpp_dt / c_dt);
        total += kFlood;
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["cpp_upd_per_s"] = static_cast<double>(total) / cpp_seconds;
    state.counters["c_upd_per_s"] = static_cast<double>(total) / c_seconds;
    state.counters["c_over_cpp"] = ratios[ratios.size() / 2];
}

void BM_Updates_PlainReader(benchmark::State& state) {
    const int subs = static_cast<int>(state.range(0));
    Server server({"--symbol-count", std::to_string(std::max(subs, 100))});
    WireClient c(server.port());
    c.watch(subs);
    QUV::RT_Message m;
    uint64_t total = 0;
    double seconds = 0;
    for (auto _ : state) {
        const double t0 = mono_s();
        flood(server, kFlood);
        for (uint64_t i = 0; i < kFlood; ++i) c.next(m);
        const double dt = mono_s() - t0;
        state.SetIterationTime(dt);
        seconds += dt;
        total += kFlood;
    }
    report_rate(state, total, seconds);
}

void relay_updates(benchmark::State& state, bool heap_messages) {
    const int subs = static_cast<int>(state.range(0));
    Server server({"--symbol-count", std::to_string(std::max(subs, 100))});
    WireClient c(server.port());
    c.watch(subs);
    uint64_t seen = 0;
    Relay relay(c, heap_messages, [&](const QUV::RT_Message&) { ++seen; });
    uint64_t total = 0;
    double seconds = 0;
    for (auto _ : state) {
        const uint64_t target = seen + kFlood;
        const double t0 = mono_s();
        flood(server, kFlood);
        relay.dispatch_until([&] { return seen >= target; });
        const double dt = mono_s() - t0;
        state.SetIterationTime(dt);
        seconds += dt;
        total += kFlood;
    }
    report_rate(state, total, seconds);
    // Each wake byte costs a send, a poll and a thread wake-up: how well the queue batches.
    state.counters["msgs_per_wake"] = static_cast<double>(seen) / static_cast<double>(std::max<uint64_t>(1, relay.wakes()));
}

void BM_Updates_Relay(benchmark::State& state) { relay_updates(state, false); }
// Not a floor: the relay with one decoded heap object per queued message, as the library's queue
// holds them, to show what that costs.
void BM_Updates_RelayHeapMessages(benchmark::State& state) { relay_updates(state, true); }

// ---- latency: one stamped update at a time, each sent when the last has been seen ---------

void report_latency(benchmark::State& state, std::vector<uint64_t>& ages) {
    if (ages.empty()) {
        state.SkipWithError("no samples");
        return;
    }
    std::sort(ages.begin(), ages.end());
    auto at = [&](double q) { return static_cast<double>(ages[static_cast<size_t>(q * (ages.size() - 1))]) / 1000.0; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["p999_us"] = at(0.999);
}

// Asks for one update and waits until `seen` has moved past `before`.
void ping(Server& server, const std::function<uint64_t()>& seen) {
    const uint64_t before = seen();
    if (server.command("update QUV1 SYM0") != "OK 1") throw std::runtime_error("update refused");
    const long end = mono_ms() + kBoundMs;
    while (seen() == before) {
        if (mono_ms() > end) throw std::runtime_error("update lost");
        std::this_thread::yield();
    }
}

// How the consumer's dispatching thread learns that messages wait.
enum class Wake { DISPATCH_WAIT, NOTIFY_FUNCTION };

struct Notified {
    std::mutex lock;
    std::condition_variable cv;
    bool pending = false;
    static void fn(void* closure) {
        Notified& n = *static_cast<Notified*>(closure);
        {
            std::lock_guard<std::mutex> g(n.lock);
            n.pending = true;
        }
        n.cv.notify_one();
    }
};

void consumer_latency(benchmark::State& state, Wake wake) {
    quiet_library();
    Server server({"--stamp"});
    Subscribed s(server, 1);
    std::vector<uint64_t> ages;
    ages.reserve(kSamples + 16);
    s.counts.ages = &ages;
    Notified note;
    if (wake == Wake::NOTIFY_FUNCTION) s.consumer.set_notify_function(&Notified::fn, &note, nullptr, nullptr, nullptr);
    std::atomic<bool> stop{false};
    std::thread dispatcher([&] {
        while (!stop.load()) {
            if (wake == Wake::DISPATCH_WAIT) {
                s.consumer.dispatch(-1);
            } else {
                std::unique_lock<std::mutex> g(note.lock);
                note.cv.wait(g, [&] { return note.pending; });
                note.pending = false;
                g.unlock();
                s.consumer.dispatch(0);
            }
        }
    });
    auto seen = [&] { return s.counts.calls.load(std::memory_order_acquire); };
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) ping(server, seen);
    }
    // One more update wakes the dispatcher, which then sees the stop.
    stop = true;
    ping(server, seen);
    dispatcher.join();
    ages.resize(std::min(ages.size(), static_cast<size_t>(kSamples) * state.iterations()));
    report_latency(state, ages);
}

void BM_Latency_ConsumerDispatchWait(benchmark::State& state) { consumer_latency(state, Wake::DISPATCH_WAIT); }
void BM_Latency_ConsumerNotifyFunction(benchmark::State& state) { consumer_latency(state, Wake::NOTIFY_FUNCTION); }

void BM_Latency_PlainReader(benchmark::State& state) {
    Server server({"--stamp"});
    WireClient c(server.port());
    c.watch(1);
    std::vector<uint64_t> ages;
    ages.reserve(kSamples);
    QUV::RT_Message m;
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            if (server.command("update QUV1 SYM0") != "OK 1") throw std::runtime_error("update refused");
            c.next(m);
            ages.push_back(age_ns(m));
        }
    }
    report_latency(state, ages);
}

void BM_Latency_Relay(benchmark::State& state) {
    Server server({"--stamp"});
    WireClient c(server.port());
    c.watch(1);
    std::vector<uint64_t> ages;
    ages.reserve(kSamples + 16);
    std::atomic<uint64_t> count{0};
    Relay relay(c, false, [&](const QUV::RT_Message& m) {
        ages.push_back(age_ns(m));
        count.fetch_add(1, std::memory_order_release);
    });
    std::atomic<bool> stop{false};
    std::thread dispatcher([&] { relay.dispatch_until([&] { return stop.load(); }); });
    auto seen = [&] { return count.load(std::memory_order_acquire); };
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) ping(server, seen);
    }
    stop = true;
    dispatcher.join();
    report_latency(state, ages);
}

// ---- memory ---------------------------------------------------------------------------------

// Resident bytes as the process holds them, without trimming the heap first.
double resident_bytes_untrimmed() {
    long pages_total = 0, pages_resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
    fclose(f);
    return static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Resident bytes after freed memory has gone back to the system.
double resident_bytes() {
    malloc_trim(0);
    return resident_bytes_untrimmed();
}

double heap_in_use() {
    const struct mallinfo2 mi = mallinfo2();
    return static_cast<double>(mi.uordblks + mi.hblkhd);
}

void BM_Memory_Consumer(benchmark::State& state) {
    quiet_library();
    const int subs = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Server server({"--symbol-count", std::to_string(subs)});
        Subscribed s(server, 0);
        const double rss0 = resident_bytes(), heap0 = heap_in_use();
        s.subscribe(subs);
        // The connection frees the messages that the burst of images needed after a short
        // quiet spell; what is measured is what the subscriptions keep.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double rss1 = resident_bytes(), heap1 = heap_in_use();
        state.counters["rss_B_per_sub"] = (rss1 - rss0) / subs;
        state.counters["heap_B_per_sub"] = (heap1 - heap0) / subs;
    }
}

// An application that stops dispatching while the server floods: resident growth at the
// backlog's peak and after dispatch has drained it, with the queue limited to range(1) messages
// (0: the library's default). The process is not trimmed from outside: what comes back is what
// the library gave back. The limited run goes first, so that the other's peak does not hide it.
void BM_Memory_SlowConsumer(benchmark::State& state) {
    quiet_library();
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    zelk_test::TempDir dir;
    const std::string config = dir.file("bench.cfg");
    zelk_test::write_file(config, state.range(1) > 0
                                      ? "MAX_QUEUED_MESSAGES = \"" + std::to_string(state.range(1)) + "\"\n"
                                      : std::string());
    for (auto _ : state) {
        Server server({});
        Subscribed s(server, 1, config.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const double rss0 = resident_bytes_untrimmed();
        const uint64_t target = s.counts.calls.load() + n;
        flood(server, n);
        // The backlog grows until the flood is queued or the queue's limit stops the reader.
        size_t queued = 0;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const size_t now = s.consumer.message_queue_size();
            if (now == queued) break;
            queued = now;
        }
        const double rss_peak = resident_bytes_untrimmed();
        // While dispatch drains, the reader refills the queue behind it.
        std::atomic<bool> drained{false};
        double rss_drain_max = rss_peak;
        std::thread sampler([&] {
            while (!drained.load()) {
                rss_drain_max = std::max(rss_drain_max, resident_bytes_untrimmed());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        s.wait_calls(target);
        drained = true;
        sampler.join();
        // Surplus messages go on the connection's next trims; the heap goes back within a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const double rss_after = resident_bytes_untrimmed();
        state.counters["queued_peak"] = static_cast<double>(queued);
        state.counters["rss_peak_MB"] = (rss_peak - rss0) / 1e6;
        state.counters["rss_drain_max_MB"] = (rss_drain_max - rss0) / 1e6;
        state.counters["rss_after_MB"] = (rss_after - rss0) / 1e6;
        state.counters["B_per_queued"] = queued ? (rss_peak - rss0) / static_cast<double>(queued) : 0;
    }
}

// Server-requested reconnections under a steady feed that dispatch keeps up with: heap growth
// per reconnection, read right after the last one, with no quiet spell to free anything.
void BM_Memory_Reconnections(benchmark::State& state) {
    quiet_library();
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Server server({"--rate", "200", "--symbol-count", "3", "--dh-bits", "1024"});
        Subscribed s(server, 3);
        std::atomic<int> connected{0};
        s.consumer.set_connection_ctrl_cb(
            [](bool, const QUV::RT_Message* m, void* closure) {
                if (std::string(m->get_key()) == "CONNECTED") static_cast<std::atomic<int>*>(closure)->fetch_add(1);
            },
            &connected, nullptr);
        std::atomic<bool> stop{false};
        std::thread dispatcher([&] {
            while (!stop.load()) s.consumer.dispatch(50);
        });
        auto reconnect = [&] {
            const int before = connected.load();
            if (server.command("reconnect last 0") != "OK") throw std::runtime_error("reconnect refused");
            if (!zelk_test::wait_until([&] { return connected.load() != before; }, kBoundMs))
                throw std::runtime_error("no reconnection");
            // The three records come again before the next round.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        };
        // A few messages per round stay recycled: the first rounds fill the reserve.
        for (int i = 0; i < n; ++i) reconnect();
        const double heap0 = heap_in_use();
        for (int i = 0; i < n; ++i) reconnect();
        const double heap1 = heap_in_use();
        stop = true;
        dispatcher.join();
        state.counters["heap_B_per_reconnect"] = (heap1 - heap0) / n;
    }
}


// ---- cancelling at scale --------------------------------------------------------------------

// The sizes whose cost per tag is compared: a cost that grows with the number of tags shows as
// a ratio well above 1.
const int kFewTags = 10000;
const int kManyTags = 100000;

// Subscriptions whose callbacks cancel their own tags once `trigger` says a message calls for
// it, timing the cancels from the first to the last.
class CancellingClients {
public:
    typedef bool (*Trigger)(const QUV::RT_Message&);

    CancellingClients(Server& server, Trigger trigger) : m_consumer("/dev/null"), m_trigger(trigger) {
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        if (m_consumer.set_connection_info(host.c_str(), kUser, kPassword) != QUV::RT_NO_ERROR ||
            m_consumer.connect(false, "2.5", "gcc4_x86_linux64") != QUV::RT_NO_ERROR)
            throw std::runtime_error("connect");
    }

    // `n` requests, one each, for SYM0 .. SYM<n-1>, or all for SYM0 when `same_record`; returns
    // when every image has arrived.
    void subscribe(int n, bool same_record) {
        for (int i = 0; i < n; ++i) {
            const std::string k = "SYM" + std::to_string(same_record ? 0 : i);
            const QUV::RT_Request req("QUV1", k.c_str(), false, QUV::RT_Request::SYMBOL_TYPE_UNKNOWN, "", "");
            int tag = 0;
            if (m_consumer.request(req, &on_message, this, &tag) != QUV::RT_NO_ERROR)
                throw std::runtime_error("request");
        }
        m_expected = static_cast<uint64_t>(n);
        dispatch_until([this] { return m_images >= m_expected; });
    }

    // Dispatches until every subscription has been cancelled; seconds per cancel, from the
    // start of the pass (the control message announcing it, when one does) to the last.
    double wait_cancelled() {
        dispatch_until([this] { return m_cancelled >= m_expected; });
        if (m_from_control && m_pass_start == 0) throw std::runtime_error("no control message began the pass");
        const double from = m_from_control ? m_pass_start : m_first;
        return (m_last - from) / static_cast<double>(m_expected);
    }

    // Starts the timing at the control message that begins a stale pass.
    void time_from_control() {
        m_from_control = true;
        m_consumer.set_connection_ctrl_cb(&on_control, this, nullptr);
    }

    QUV::RT_Consumer& consumer() { return m_consumer; }

private:
    static void on_message(int tag, const QUV::RT_Message* msg, const QUV::RT_Record*, void* closure) {
        CancellingClients& self = *static_cast<CancellingClients*>(closure);
        if (!self.m_trigger(*msg)) {
            ++self.m_images;
            return;
        }
        if (self.m_cancelled == 0) self.m_first = mono_s();
        self.m_consumer.cancel(tag, nullptr);
        if (++self.m_cancelled == self.m_expected) self.m_last = mono_s();
    }
    static void on_control(bool, const QUV::RT_Message* msg, void* closure) {
        CancellingClients& self = *static_cast<CancellingClients*>(closure);
        if (self.m_pass_start == 0 && std::string(msg->get_key()) == "DISCONNECTED") self.m_pass_start = mono_s();
    }
    template <class Done>
    void dispatch_until(Done done) {
        const long end = mono_ms() + kBoundMs;
        while (!done()) {
            if (mono_ms() > end) throw std::runtime_error("callbacks stopped");
            m_consumer.dispatch(1000);
        }
    }

    QUV::RT_Consumer m_consumer;
    Trigger m_trigger;
    uint64_t m_expected = 0, m_images = 0, m_cancelled = 0;
    bool m_from_control = false;
    double m_pass_start = 0, m_first = 0, m_last = 0;
};

bool is_stale(const QUV::RT_Message& m) { return m.is_stale(); }
bool is_update(const QUV::RT_Message& m) { return !m.is_complete() && !m.is_stale() && !m.is_closed(); }

// The server is lost; each stale callback cancels its own tag, as applications drop what went
// stale.
double stale_pass_cancel(int n) {
    Server server({"--symbol-count", std::to_string(n)});
    CancellingClients c(server, &is_stale);
    c.subscribe(n, false);
    c.time_from_control();
    if (server.command("reconnect all 0") != "OK") throw std::runtime_error("reconnect refused");
    return c.wait_cancelled();
}

// `n` clients of one record; one update, and each callback cancels its own tag.
double fan_out_cancel(int n) {
    Server server({});
    CancellingClients c(server, &is_update);
    c.subscribe(n, true);
    if (server.command("update QUV1 SYM0").compare(0, 2, "OK") != 0) throw std::runtime_error("update refused");
    return c.wait_cancelled();
}

// Cancels every subscription by asking each time for the first tag left.
double drain_by_first_tag(int n) {
    Server server({"--symbol-count", std::to_string(n)});
    CancellingClients c(server, &is_stale);
    c.subscribe(n, false);
    QUV::RT_Consumer& consumer = c.consumer();
    const double t0 = mono_s();
    int tag;
    while ((tag = consumer.get_next_tag(0, nullptr)) != 0) consumer.cancel(tag, nullptr);
    const double dt = mono_s() - t0;
    if (consumer.num_tags(nullptr) != 0) throw std::runtime_error("tags left");
    return dt / n;
}

// One pattern at both sizes, the sizes taking turns in every iteration so that both see the same
// machine: nanoseconds per tag at each (medians) and their ratio, the median of each turn's own.
void cancel_at_two_sizes(benchmark::State& state, double (*per_tag)(int)) {
    quiet_library();
    std::vector<double> few, many, ratios;
    for (auto _ : state) {
        const double a = per_tag(kFewTags);
        const double b = per_tag(kManyTags);
        state.SetIterationTime(a * kFewTags + b * kManyTags);
        few.push_back(a);
        many.push_back(b);
        ratios.push_back(b / a);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["ns_per_tag_10k"] = median(few) * 1e9;
    state.counters["ns_per_tag_100k"] = median(many) * 1e9;
    state.counters["ratio_100k_10k"] = median(ratios);
}

void BM_Cancel_InStalePass(benchmark::State& state) { cancel_at_two_sizes(state, &stale_pass_cancel); }
void BM_Cancel_InFanOut(benchmark::State& state) { cancel_at_two_sizes(state, &fan_out_cancel); }
void BM_Cancel_DrainByFirstTag(benchmark::State& state) { cancel_at_two_sizes(state, &drain_by_first_tag); }

// Subscribing: microseconds per image, from the first request to the last image, for `n`
// records asked for one request each (range(1) 0) or in one bulk request (1).
void BM_Subscribe(benchmark::State& state) {
    quiet_library();
    const int n = static_cast<int>(state.range(0));
    const Ask ask = state.range(1) ? Ask::BULK : Ask::EACH;
    std::vector<double> per_image;
    for (auto _ : state) {
        Server server({"--symbol-count", std::to_string(n)});
        Subscribed s(server, 0);
        const double t0 = mono_s();
        s.subscribe(n, ask);
        const double dt = mono_s() - t0;
        state.SetIterationTime(dt);
        per_image.push_back(dt / n);
    }
    std::sort(per_image.begin(), per_image.end());
    state.counters["us_per_image"] = per_image[per_image.size() / 2] * 1e6;
}

}  // namespace

BENCHMARK(BM_Updates_Consumer)->Arg(1)->Arg(1000)->Arg(100000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Updates_CppAndC)->Arg(1000)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Updates_Relay)->Arg(1)->Arg(1000)->Arg(100000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Updates_RelayHeapMessages)->Arg(1000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Updates_PlainReader)->Arg(1)->Arg(1000)->Arg(100000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Latency_ConsumerDispatchWait)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Latency_ConsumerNotifyFunction)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Latency_Relay)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Latency_PlainReader)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory_Consumer)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory_SlowConsumer)->Args({400000, 100000})->Args({400000, 0})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory_Reconnections)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cancel_InStalePass)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cancel_InFanOut)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cancel_DrainByFirstTag)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Subscribe)->Args({10000, 0})->Args({100000, 0})->Args({100000, 1})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
