// Drives a consumer's engine by a script of operations: requests, cancels, responses and
// control messages as the communication thread would queue them, dispatch with callbacks that
// cancel, request, disconnect or destroy the consumer, and record lookups. A socket pair stands
// in for the wake-up pipe; nothing reaches a server.

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <list>
#include <string>

#include "zelk/Logger.h"
#include "zelk/RT_Consumer.h"
#include "zelk/private/RT_ConsumerImpl.h"

namespace {

// Turns a byte string into a series of calls on one RT_Consumer, to exercise its engine with
// callbacks that change it while it is working. Script hands out the bytes one by one, and zeros
// once they run out; the main loop and both callbacks draw from the same stream. Messages go
// straight into the connection's control queue, for dispatch to deliver. Run is the state shared
// through the closure pointer: once destroyed is set, consumer and engine dangle and must not be
// used.
struct Script {
    const uint8_t* p;
    size_t n;
    uint8_t next() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    bool done() const { return n == 0; }
};

struct Run {
    Script in;
    QUV::RT_Consumer* consumer = nullptr;
    // Borrowed from consumer->impl, so it is gone as soon as the consumer is deleted.
    QUV::RT_ConsumerImpl* engine = nullptr;
    bool destroyed = false;
    int depth = 0;
};

const char* const kKeys[] = {"A", "B", "C", ""};
const char* const kServices[] = {"QUV1", "ALT2", ""};
// The modulus at each use must match the table's size: 9 here, 4 for kKeys and 3 for kServices.
const char* const kControls[] = {"DISCONNECTED", "CONNECTED", "SERVICE_ENABLE", "SERVICE_DISCONNECT",
                                 "SERVICE_DISABLE", "TERMINATE", "", "CONN", "RECONNECTING"};

// There is no real connection to come back, so the flags are set by hand; otherwise one disconnect
// would leave the remaining steps with a closed consumer.
void reopen(Run& r) {
    r.engine->is_opened = true;
    r.engine->is_connected = true;
}

void on_data(int tag, const QUV::RT_Message* msg, const QUV::RT_Record* rec, void* closure);

void on_ctrl(bool, const QUV::RT_Message* msg, void* closure) {
    Run& r = *static_cast<Run*>(closure);
    (void)msg->count();
    // Without the done test, the zeros of an exhausted script would select case 0 in every further
    // callback.
    if (r.destroyed || r.in.done()) return;
    switch (r.in.next() % 8) {
    case 0:
        r.consumer->disconnect(false);
        break;
    case 1:
        r.consumer->disconnect(true);
        break;
    case 2: {
        int tag = 0;
        r.consumer->request(QUV::RT_Request("QUV1", "A", false, QUV::RT_Request::SYMBOL_TYPE_UNKNOWN, "", ""),
                            &on_data, &r, &tag);
        break;
    }
    default:
        break;
    }
}

void on_data(int tag, const QUV::RT_Message* msg, const QUV::RT_Record* rec, void* closure) {
    Run& r = *static_cast<Run*>(closure);
    // Everything handed over is readable during the call.
    int len = 0;
    (void)msg->get_key(&len);
    // A message may come without a record, so rec is tested before its fields are read.
    if (rec) {
        for (int i = 0; i < rec->count(); ++i) (void)rec->get_by_idx(i);
        (void)rec->get_key(&len);
    }
    if (r.destroyed || r.in.done()) return;
    switch (r.in.next() % 10) {
    case 0:
        r.consumer->cancel(tag, nullptr);
        break;
    case 1:
        r.consumer->cancel(r.in.next() % 16, nullptr);
        break;
    case 2:
        r.consumer->disconnect(false);
        break;
    case 3:
        r.consumer->disconnect(true);
        break;
    case 4: {
        // The new tag is dropped; later steps reach such requests by drawing small tag numbers.
        int t = 0;
        r.consumer->request(QUV::RT_Request("QUV1", kKeys[r.in.next() % 4], false,
                                            QUV::RT_Request::SYMBOL_TYPE_UNKNOWN, "", ""),
                            &on_data, &r, &t);
        break;
    }
    case 5:
        r.consumer->clear_queue();
        break;
    case 6:
        (void)r.consumer->dispatch(0);
        break;
    case 7:
        // Only one byte in four goes through with it, so that most scripts run on past this case.
        if (r.in.next() % 4 == 0) {
            // Set before the delete, so that a callback made during destruction sees it and
            // returns at once.
            r.destroyed = true;
            delete r.consumer;
        }
        break;
    default:
        break;
    }
}

QUV::RT_Message* message(Run& r) {
    QUV::RT_Message* m = new QUV::RT_Message();
    m->set_tag(r.in.next() % 12);
    // A raw byte, so flags appear in any combination, including ones that contradict each other.
    m->flags = r.in.next();
    const char* key = kKeys[r.in.next() % 4];
    m->set_key(key);
    const int fields = r.in.next() % 4;
    for (int i = 0; i < fields; ++i) {
        // One field in four is 95, the others are 20 to 27: bytes 5 and 10 give 20 + 10 % 8 = 22.
        // Field 95 carries a list, in one form with a non-number, an empty item and a number too
        // large for 32 bits.
        const int fid = r.in.next() % 4 == 0 ? 95 : 20 + r.in.next() % 8;
        if (fid == 95)
            m->append(fid, r.in.next() % 2 ? "20,21,x,,99999999999" : "22");
        else
            m->append(fid, std::string(r.in.next() % 5, 'v').c_str());
    }
    if (m->is_error()) m->set_error(QUV::RT_E_NOT_FOUND, "refused");
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QUV::Logger::log_level(QUV::ZELK_LOG_NONE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Run r;
    r.in = Script{data, size};
    r.consumer = new QUV::RT_Consumer("/nonexistent/quvrt.cfg");
    r.engine = r.consumer->impl;
    QUV::ConsumerConnection& conn = r.engine->connection;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        delete r.consumer;
        return 0;
    }
    // The connection takes over both ends; nothing here closes them.
    conn.m_wake.adopt(pair[0], pair[1]);
    reopen(r);
    // Only QUV1 is listed at the start, so requests for ALT2 begin with a service that is not
    // available.
    r.engine->available_services.insert("QUV1");
    r.consumer->set_connection_ctrl_cb(&on_ctrl, &r, nullptr);

    int steps = 0;
    // At most 199 steps, which bounds the time spent on a long input.
    while (!r.in.done() && !r.destroyed && ++steps < 200) {
        switch (r.in.next() % 11) {
        case 0: {
            int tag = 0;
            QUV::RT_Request req(kServices[r.in.next() % 3], kKeys[r.in.next() % 4], r.in.next() % 4 == 0,
                                QUV::RT_Request::SYMBOL_TYPE_UNKNOWN, "", "");
            r.consumer->request(req, &on_data, &r, &tag);
            break;
        }
        case 1: {
            std::list<int> tags;
            // Three keys in one request, possibly repeated: drawing index 2 twice gives "C,C,C".
            std::string key = std::string(kKeys[r.in.next() % 4]) + "," + kKeys[r.in.next() % 4] + ",C";
            r.consumer->request(QUV::RT_Request(kServices[r.in.next() % 3], key.c_str(), false,
                                                QUV::RT_Request::SYMBOL_TYPE_UNKNOWN, "", ""),
                                &on_data, &r, tags);
            break;
        }
        case 2:
            r.consumer->cancel(r.in.next() % 16, nullptr);
            break;
        case 3:
        case 4:
            // Two of the eleven choices lead here, so the queue is filled more often than most
            // other steps are taken.
            conn.post_control_msg(message(r));
            break;
        case 5: {
            QUV::RT_Message* m = new QUV::RT_Message();
            m->set_key(kControls[r.in.next() % 9]);
            const int n = r.in.next() % 3;
            for (int i = 0; i < n; ++i) m->append(9000, kServices[r.in.next() % 3]);
            if (r.in.next() % 4 == 0) m->append(9010, kServices[r.in.next() % 3]);
            conn.post_control_msg(m);
            break;
        }
        case 6:
        case 7: {
            QUV::RT_ConsumerImpl* e = r.engine;
            const QUV::rt_errno rc = e->dispatch(0);
            if (rc == QUV::RT_E_SHUTDOWN && r.destroyed) return 0;
            // destroyed has to be tested first, since a callback inside dispatch may have freed
            // the engine.
            if (!r.destroyed && !r.engine->is_opened) reopen(r);
            break;
        }
        case 8: {
            const QUV::RT_Record* rec = nullptr;
            // Reads every field of the record found, so that a stale pointer would be touched
            // here.
            if (r.consumer->get_record(r.in.next() % 16, &rec, nullptr) == QUV::RT_NO_ERROR && rec)
                for (int i = 0; i < rec->count(); ++i) (void)rec->get_by_idx(i);
            break;
        }
        case 9:
            r.consumer->set_send_unchanged_fields(r.in.next() % 2 == 0);
            break;
        case 10:
            if (r.consumer->disconnect(r.in.next() % 2 == 0) == QUV::RT_E_SHUTDOWN) return 0;
            reopen(r);
            break;
        }
    }
    // When a callback has already deleted the consumer, a second delete must not follow.
    if (!r.destroyed) delete r.consumer;
    return 0;
}
