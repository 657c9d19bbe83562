#ifndef ZELK_TESTS_CONSUMER_TEST_UTIL_H
#define ZELK_TESTS_CONSUMER_TEST_UTIL_H

// Helpers of the consumer tests: a recorder of callbacks, bounded dispatch loops, a consumer
// attached to a socket pair (the test speaks for the server: it pushes messages and reads the
// requests sent), and a consumer connected to the data server.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <typeinfo>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dataserver_peer.h"
#include "framing.h"
#include "socket_pair.h"
#include "test_support.h"
#include "zelk/ConsumerConnection.h"
#include "zelk/RT_Feature.h"
#include "zelk/RT_Consumer.h"
#include "zelk/private/RT_ConsumerImpl.h"
#include "zelk/Logger.h"
#include "zelk/rt_fields.h"
#include "zelk/sys/networking.h"

namespace cons_test {

using zelk_test::kBoundMs;
using zelk_test::mono_ms;

inline std::string text(const char* p, int len) { return p ? std::string(p, static_cast<size_t>(len)) : "<null>"; }

// A request of `key` from `service`: a watch, or a snapshot.
inline QUV::RT_Request watch(const std::string& key, const std::string& service = "QUV1", bool snapshot = false) {
    return QUV::RT_Request(service.c_str(), key.c_str(), snapshot, QUV::RT_Request::SYMBOL_TYPE_UNKNOWN, "", "");
}

// One data callback as the application saw it.
struct Call {
    int tag = 0;
    unsigned flags = 0;
    int error = 0;
    std::string key;
    std::string stale_reason;
    std::map<int, std::string> fields;  // of the message
    std::map<int, std::string> record;  // of the record, when one was given
    bool has_record = false;
    bool record_stale = false;
    std::string record_stale_reason;
    const QUV::RT_Record* rec_ptr = nullptr;
};

// The fields of a message or a record, by id.
template <typename Fields>
std::map<int, std::string> fields_of(const Fields& f) {
    std::map<int, std::string> out;
    for (int i = 0; i < f.count(); ++i) {
        int fid = 0, len = 0;
        const char* v = f.get_by_idx(i, &fid, &len);
        out[fid] = text(v, len);
    }
    return out;
}

// Records every data and control callback; an optional hook runs inside the callback.
struct Recorder {
    std::vector<Call> calls;
    std::vector<std::pair<bool, std::string> > controls;  // (connected, type)
    std::function<void(const Call&)> on_data;
    std::function<void(bool, const QUV::RT_Message&)> on_ctrl;

    static void data_cb(int tag, const QUV::RT_Message* msg, const QUV::RT_Record* rec, void* closure) {
        Recorder* self = static_cast<Recorder*>(closure);
        Call c;
        c.tag = tag;
        c.flags = msg->flags;
        c.error = msg->get_error();
        int len = 0;
        const char* k = msg->get_key(&len);
        c.key = text(k, len);
        if (msg->is_stale()) {
            const char* s = msg->get_stale_reason(&len);
            c.stale_reason = text(s, len);
        }
        c.fields = fields_of(*msg);
        if (rec) {
            c.has_record = true;
            c.rec_ptr = rec;
            c.record = fields_of(*rec);
            c.record_stale = rec->is_stale();
            if (c.record_stale) {
                int n = 0;
                const char* s = rec->get_stale_reason(&n);
                c.record_stale_reason = text(s, n);
            }
        }
        self->calls.push_back(c);
        if (self->on_data) self->on_data(self->calls.back());
    }

    static void ctrl_cb(bool connected, const QUV::RT_Message* msg, void* closure) {
        Recorder* self = static_cast<Recorder*>(closure);
        int len = 0;
        const char* k = msg->get_key(&len);
        self->controls.emplace_back(connected, text(k, len));
        if (self->on_ctrl) self->on_ctrl(connected, *msg);
    }

    std::vector<Call> for_tag(int tag) const {
        std::vector<Call> out;
        for (const Call& c : calls)
            if (c.tag == tag) out.push_back(c);
        return out;
    }
    size_t count_control(const std::string& type) const {
        size_t n = 0;
        for (const auto& c : controls)
            if (c.second == type) ++n;
        return n;
    }
};

// Dispatches until `done` holds; false when the bound passes first.
inline bool dispatch_until(QUV::RT_Consumer& c, const std::function<bool()>& done, int bound_ms = kBoundMs) {
    const long end = mono_ms() + bound_ms;
    while (!done()) {
        if (mono_ms() > end) return false;
        c.dispatch(20);
    }
    return true;
}

// Waits until another thread's dispatch has begun (and so waits on the pipe, holding no lock);
// false when it has not within the bound.
inline bool wait_for_dispatch(QUV::RT_ConsumerImpl& e) {
    const long end = mono_ms() + kBoundMs;
    for (;;) {
        e.lock();
        const bool in = e.in_dispatch;
        e.unlock();
        if (in) return true;
        if (mono_ms() > end) return false;
        usleep(1000);
    }
}

// A response as the communication thread would queue it.
inline QUV::RT_Message* response(int tag, unsigned flags, const std::string& key,
                                 const std::vector<std::pair<int, std::string> >& fields = {}) {
    QUV::RT_Message* m = new QUV::RT_Message();
    m->set_tag(tag);
    m->flags = static_cast<unsigned char>(flags);
    m->set_key(key.data(), static_cast<int>(key.size()));
    for (const auto& f : fields) m->append(f.first, f.second.data(), static_cast<int>(f.second.size()));
    return m;
}

inline QUV::RT_Message* control(const std::string& type, const std::vector<std::string>& services = {},
                                const std::string& default_service = "") {
    QUV::RT_Message* m = response(0, 0, type);
    for (const std::string& s : services) m->append(QUV::FIDS::SERVICE_NAME, s.c_str());
    if (!default_service.empty()) m->append(QUV::FIDS::DEFAULT_SERVICE, default_service.c_str());
    return m;
}

const unsigned kComplete = QUV::RT_Message::MSG_INITIAL | QUV::RT_Message::MSG_COMPLETE;
const unsigned kClosed = QUV::RT_Message::MSG_CLOSED;
const unsigned kStale = QUV::RT_Message::MSG_STALE;
const unsigned kError = QUV::RT_Message::MSG_ERROR;

// A consumer attached to one end of a socket pair, with the test at the server's end. It
// connects, and dispatches the CONNECTED offering QUV1 that follows every login. What the test
// pushes is queued as the communication thread queues what it reads; what the consumer sent is
// read back off the socket.
class OfflineConsumer {
public:
    OfflineConsumer()
        : owned(new QUV::RT_Consumer(dir.file("none.cfg").c_str())), consumer(*owned), engine(*consumer.impl) {
        attach();
    }
    ~OfflineConsumer() { delete owned; }

    // Connects (again) over a fresh socket pair.
    void attach() {
        pair.reset(new zelk_test::SocketPair);
        parser.reset(new dataserver::InputParser);
        const int end = pair->give_conn_end();
        // Requests the test never reads must not block the communication thread's writes.
        if (fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK) != 0) throw std::runtime_error("O_NONBLOCK");
        const std::string fd = std::to_string(end);
        if (consumer.set_connection_info("&attach_socket&", fd.c_str(), "") != QUV::RT_NO_ERROR)
            throw std::runtime_error("set_connection_info");
        if (consumer.connect(false, "2.5", "gcc4_x86_linux64") != QUV::RT_NO_ERROR) throw std::runtime_error("connect");
        if (deliver(control("CONNECTED", {"QUV1"})) != QUV::RT_NO_ERROR) throw std::runtime_error("CONNECTED");
    }

    // For tests that destroy the consumer themselves.
    QUV::RT_Consumer* release() {
        QUV::RT_Consumer* c = owned;
        owned = nullptr;
        return c;
    }

    void push(QUV::RT_Message* m) { engine.connection.post_control_msg(m); }
    QUV::rt_errno dispatch() { return consumer.dispatch(0); }
    // One message, pushed and dispatched.
    QUV::rt_errno deliver(QUV::RT_Message* m) {
        push(m);
        return dispatch();
    }

    // The requests sent since the last call, in order. A cancel of a tag no subscription takes,
    // queued behind them, marks where they end.
    std::vector<QUV::RT_RequestRep> sent() {
        const int mark = 0x7FFFFFF0;
        engine.connection.add_cancel(mark);
        std::vector<QUV::RT_RequestRep> out;
        const long end = mono_ms() + kBoundMs;
        for (;;) {
            dataserver::InMessage m;
            const int rc = parser->next(m);
            if (rc < 0) throw std::runtime_error("request stream: " + parser->error());
            if (rc == 0) {
                const long left = end - mono_ms();
                struct pollfd p = {pair->peer(), POLLIN, 0};
                if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1)
                    throw std::runtime_error("requests not sent");
                char buf[65536];
                const ssize_t n = ::recv(pair->peer(), buf, sizeof buf, 0);
                if (n <= 0 || !parser->feed(buf, static_cast<size_t>(n))) throw std::runtime_error("request stream");
                continue;
            }
            if (m.type != dataserver::TYPE_REQUEST && m.type != dataserver::TYPE_REQUEST_EXT) continue;  // keep-alives
            QUV::RT_RequestRep r;
            const unsigned size = static_cast<unsigned>(m.size);
            const int d = m.type == dataserver::TYPE_REQUEST_EXT ? r.deserialize_ext(m.payload, size, m.ext_version)
                                                                 : r.deserialize(m.payload, size);
            if (d != 0) throw std::runtime_error("request does not decode");
            if (m.type == dataserver::TYPE_REQUEST && r.type == QUV::RT_Request::REQUEST_TYPE_CANCEL && r.tag == mark)
                return out;
            out.push_back(r);
        }
    }

    // The tags of the requests of one type among those sent since the last call.
    std::vector<int> sent_tags(QUV::RT_Request::ReqType type) {
        std::vector<int> out;
        for (const QUV::RT_RequestRep& r : sent())
            if (r.type == type) out.push_back(r.tag);
        return out;
    }

    zelk_test::TempDir dir;
    QUV::RT_Consumer* owned;
    QUV::RT_Consumer& consumer;
    QUV::RT_ConsumerImpl& engine;

private:
    std::unique_ptr<zelk_test::SocketPair> pair;
    std::unique_ptr<dataserver::InputParser> parser;
};

// The data server on loopback with one user, and a consumer logged in to it.
class ServerFixture {
public:
    // `config`, when given, is the consumer's configuration file.
    explicit ServerFixture(std::vector<std::string> extra = {}, const std::string& config = "")
        : server(with_defaults(extra)), consumer(config_path(dir, config).c_str()) {
        consumer.set_connection_ctrl_cb(&Recorder::ctrl_cb, &rec, nullptr);
    }

    static std::string config_path(const zelk_test::TempDir& d, const std::string& config) {
        if (config.empty()) return d.file("none.cfg");
        zelk_test::write_file(d.file("consumer.cfg"), config);
        return d.file("consumer.cfg");
    }

    static std::vector<std::string> with_defaults(std::vector<std::string> extra) {
        std::vector<std::string> args = {"--user", "demo:demo-pw", "--rate", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    QUV::rt_errno set_server() {
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        return consumer.set_connection_info(host.c_str(), "demo", "demo-pw");
    }

    QUV::rt_errno connect(bool async = false) {
        QUV::rt_errno rc = set_server();
        if (rc != QUV::RT_NO_ERROR) return rc;
        return consumer.connect(async, "2.5", "gcc4_x86_linux64");
    }

    // Streams the server holds for its only client, read through its control socket.
    int server_streams() {
        const std::string r = server.command("clients");
        const size_t last = r.rfind(':');
        return last == std::string::npos ? -1 : atoi(r.c_str() + last + 1);
    }

    bool wait_streams(int n) {
        const long end = mono_ms() + kBoundMs;
        while (mono_ms() < end) {
            if (server_streams() == n) return true;
            consumer.dispatch(10);
        }
        return false;
    }

    zelk_test::TempDir dir;
    ds_test::ServerProcess server;
    Recorder rec;
    QUV::RT_Consumer consumer;
};

}  // namespace cons_test

namespace cons_test {

// A filter that records what it is told and changes messages on demand.
class TestFilter : public QUV::RT_FilterBase {
public:
    explicit TestFilter(QUV::RT_ConsumerImpl* c) : RT_FilterBase(c) {}

    bool on_request(int srv_tag, const QUV::RT_RequestRep& req) override {
        requests.emplace_back(srv_tag, req.key);
        return true;
    }
    bool filter_off(int, const QUV::RT_Message&) override { return off; }
    bool on_message(int srv_tag, QUV::RT_Message& msg, QUV::RT_Record&) override {
        messages.push_back(srv_tag);
        if (change) change(msg);
        return handled;
    }
    void on_cancel(int srv_tag) override { cancels.push_back(srv_tag); }
    void on_control(bool connected, QUV::RT_Message& msg) override {
        ++controls;
        RT_FilterBase::on_control(connected, msg);
    }
    bool stop() override {
        ++stops;
        return RT_FilterBase::stop();
    }
    const std::type_info& feature_type() const override { return typeid(TestFilter); }

    std::vector<std::pair<int, std::string> > requests;
    std::vector<int> messages;
    std::vector<int> cancels;
    int stops = 0;
    int controls = 0;
    bool off = false;
    bool handled = false;
    std::function<void(QUV::RT_Message&)> change;
};

class TestFeatureImpl : public QUV::RT_FeatureImpl {
public:
    QUV::filter_ptr_type create_filter(QUV::RT_ConsumerImpl& c) override {
        ++created;
        last = new TestFilter(&c);
        return QUV::filter_ptr_type(last);
    }
    const std::type_info& feature_type() const override { return typeid(TestFilter); }
    bool enable(QUV::RT_ConsumerImpl& c) override {
        QUV::RT_Feature f(new TestFeatureImpl);
        return c.enable(f);
    }
    bool disable(QUV::RT_ConsumerImpl& c) override {
        QUV::RT_Feature f(new TestFeatureImpl);
        return c.disable(f);
    }
    bool is_active(const QUV::RT_ConsumerImpl& c) const override {
        QUV::RT_Feature f(new TestFeatureImpl);
        return c.is_active(f);
    }

    static inline int created = 0;
    static inline TestFilter* last = nullptr;
};

// Enables the test feature on `c` and returns its filter.
inline TestFilter* enable_test_filter(QUV::RT_Consumer& c) {
    QUV::RT_Feature f(new TestFeatureImpl);
    if (!c.enable(f)) return nullptr;
    for (QUV::RT_FilterBase* p : c.impl->m_filters)
        if (p && p->feature_type() == typeid(TestFilter)) return static_cast<TestFilter*>(p);
    return nullptr;
}

}  // namespace cons_test

#endif  // ZELK_TESTS_CONSUMER_TEST_UTIL_H
