// Dispatch, logged under "src/zelk_RT_Consumer_dispatch": the server subscriptions' state machine,
// control messages and the callbacks.

#include <stdlib.h>

#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "zelk/RT_Field.h"
#include "zelk/clock.h"
#include "zelk/private/Level2Filter.h"
#include "zelk/private/RT_ConsumerImpl.h"
#include "zelk/private/log_macros.h"
#include "zelk/rt_fields.h"

namespace QUV {

namespace {

// Names no file, yet stays: log lines carry it and operators' filters match it.
const char* const kSrc = "src/zelk_RT_Consumer_dispatch";

enum ControlType { CTRL_OTHER, CTRL_DISCONNECTED, CTRL_CONNECTED, CTRL_SERVICE_ENABLE, CTRL_SERVICE_DISCONNECT,
                   CTRL_SERVICE_DISABLE, CTRL_TERMINATE };

// Whole keys only: an empty key or the start of a name is no type at all.
ControlType control_type(const std::string& key) {
    static const struct {
        const char* name;
        ControlType type;
    } kTypes[] = {{"DISCONNECTED", CTRL_DISCONNECTED},
                  {"CONNECTED", CTRL_CONNECTED},
                  {"SERVICE_ENABLE", CTRL_SERVICE_ENABLE},
                  {"SERVICE_DISCONNECT", CTRL_SERVICE_DISCONNECT},
                  {"SERVICE_DISABLE", CTRL_SERVICE_DISABLE},
                  {"TERMINATE", CTRL_TERMINATE}};
    for (const auto& t : kTypes)
        if (key == t.name) return t.type;
    return CTRL_OTHER;
}

// A message's or a record's key as text: keys are counted, not terminated.
template <typename Keyed>
std::string key_of(const Keyed& keyed) {
    int len = 0;
    const char* k = keyed.get_key(&len);
    return RT_Field(k, len).to_string();
}

bool has_key(const RT_Message& msg) {
    int len = 0;
    const char* k = msg.get_key(&len);
    return k && len > 0;
}

// The messages of a batch were written on the communication thread's core, so reading them
// here misses the cache at every pointer: entry, message, body, values. Each step of the loop
// starts the loads of the next few entries, one pointer deeper the closer an entry is, so that
// they overlap with the work on the current one.
void prefetch_ahead(QueuedMsgs_t::const_iterator it, QueuedMsgs_t::const_iterator end) {
    // How far ahead each level is started: far enough for a line from main memory to arrive
    // while the entries in between are handled.
    enum { kValues = 1, kBody = 3, kMessage = 5, kEntry = 7 };
    for (int d = 1; d <= kEntry && it != end; ++d, ++it) {
        if (d == kEntry) {
            // Only the entry itself: its address is known without reading it.
            __builtin_prefetch(&*it);
            break;
        }
        const RT_Message* m = it->m_msg;
        if (!m) continue;
        if (d == kValues) {
            m->prefetch(RT_Message::PREFETCH_VALUES);
        } else if (d == kBody) {
            m->prefetch(RT_Message::PREFETCH_BODY);
        } else if (d == kMessage) {
            __builtin_prefetch(m);
        }
    }
}

void log_no_client(int tag) { ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "No subscription for tag " << tag << " exists\n"); }

// The valid client subscription of `tag`, or null after an error record that names the tag.
// Read the client up to its callback only: a callback may cancel it.
ClntSubscription* client_or_log(const RT_ConsumerImpl& e, int tag) {
    ClntSubscription* const clnt = e.client_at(tag);
    if (!clnt) log_no_client(tag);
    return clnt;
}

// The same for the first client of `srv`; a subscription without clients is named by its tag.
ClntSubscription* first_client_or_log(const RT_ConsumerImpl& e, const SrvSubscription& srv) {
    if (!srv.clnt_tags.empty()) return client_or_log(e, srv.clnt_tags.front());
    log_no_client(srv.tag);
    return nullptr;
}

// Keeps a running callback's count and thread for the disconnect that it may call.
class CallbackScope {
public:
    CallbackScope(int& depth, pthread_t& thread) : m_depth(depth) {
        if (m_depth++ == 0) thread = pthread_self();
    }
    ~CallbackScope() { --m_depth; }

private:
    int& m_depth;
};

}  // namespace

RT_ConsumerImpl::CallbackResult RT_ConsumerImpl::call_ctrl_cb(const RT_Message& msg) {
    if (connection_ctrl_cb) {
        CallbackScope scope(m_cb_depth, m_cb_thread);
        connection_ctrl_cb(is_connected, &msg, conn_ctrl_closure);
    }
    return m_handle_destroyed ? CallbackResult::DETACHED : CallbackResult::CONTINUE;
}

rt_errno RT_ConsumerImpl::dispatch(int max_wait_time_in_ms) {
    ScopedLock<RT_ConsumerImpl> guard(*this);
    if (!is_opened) {
        guard.unlock();
        sys_thread_sleep(10);
        return RT_E_SHUTDOWN;
    }
    if (in_dispatch) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                   "Only a single thread is allowed to call dispatch()"
                       << " at a time, Recursive calls to dispatch from a callback is"
                       << " also not allowed\n");
        return RT_E_INVAL;
    }
    in_dispatch = true;
    if (max_wait_time_in_ms != 0) {
        {
            ScopedUnlock<ScopedLock<RT_ConsumerImpl> > unlocked(guard);
            connection.wait_for_messages(max_wait_time_in_ms);
        }
        // Destroyed during the wait.
        if (m_handle_destroyed) {
            end(guard);
            return RT_E_SHUTDOWN;
        }
        if (!is_opened) {
            connection.drain_notify();
            in_dispatch = false;
            return RT_E_NO_CONN;
        }
    }
    m_dispatch_running = true;
    m_dispatch_thread = pthread_self();
    connection.take_wakeups();

    // Entries before `next` are done with; they stay where they are until the whole batch goes
    // back to the communication thread, which decodes into their messages again.
    QueuedMsgs_t batch;
    QueuedMsgs_t::iterator next = batch.end();
    auto drop_rest = [&batch, &next] {
        batch.erase(next, batch.end());
        next = batch.end();
    };
    rt_errno result = RT_NO_ERROR;
    for (;;) {
        if (next == batch.end()) {
            if (!batch.empty()) connection.recycle_messages(batch);
            take_batch(batch);
            next = batch.begin();
            if (batch.empty() && m_produced_messages.empty()) {
                result = is_connected ? RT_NO_ERROR : RT_E_NO_CONN;
                break;
            }
        }
        // A clear_queue since the take drops the rest of it: at most the message that was
        // being delivered got through.
        if (next != batch.end() && clear_local) {
            clear_local = false;
            drop_rest();
            continue;
        }
        if (!m_produced_messages.empty()) {
            const QueuedMsgs_t::iterator first = m_produced_messages.begin();
            batch.splice(next, m_produced_messages);
            next = first;
        }

        // A callback that connects anew, or whose disconnect has had its stale pass already (the
        // connect that followed it failed, or registrations were dropped), leaves the rest of the
        // batch undelivered: it came over the connection that went, every client has been told of
        // that loss, and the new connection's answers replace it.
        const uint32_t generation = m_conn_generation;
        auto reconnected = [&] { return m_conn_generation != generation && !m_posted_disconnect; };
        const uint32_t hwm = high_water_mark;
        if (connection_ctrl_cb && hwm != 0 && connection.get_num_messages() >= hwm) {
            RT_Message hw;
            hw.set_tag(0);
            hw.set_key("HIGH_WATER");
            if (call_ctrl_cb(hw) == CallbackResult::DETACHED) {
                end(guard);
                return RT_E_SHUTDOWN;
            }
            if (reconnected()) {
                drop_rest();
                continue;
            }
        }

        QueuedMsg& entry = *next++;
        prefetch_ahead(next, batch.end());
        RT_Message* msg = entry.get();
        if (!msg) continue;
        const int tag = msg->get_tag();
        // A fixed text of the system, not a leftover: operators' filters match it.
        if (tag < 0)
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                       "Assertion Failed: " << "srv_tag >= 0 && \"Negative srv_tag\"" << "\n");
        // A closing message handed to its record leaves the entry empty.
        const rt_errno rc = tag == 0 ? handle_control_msg(msg) : code_of(handle_data_msg(entry));
        // A callback destroyed the handle, whatever the result says.
        if (m_handle_destroyed) {
            end(guard);
            return RT_E_SHUTDOWN;
        }
        if (rc != RT_NO_ERROR) {
            result = rc;
            break;
        }
        if (reconnected()) drop_rest();
    }
    // What the pass did not reach is dropped, as the pass ends.
    if (!batch.empty()) connection.recycle_messages(batch);
    m_dispatch_running = false;
    in_dispatch = false;
    return result;
}

void RT_ConsumerImpl::clear_queue() {
    // Counted before the flag, so a dispatch that resets the flag after it still sees the count.
    m_clears_running.fetch_add(1);
    clear_local = true;
    if (m_clear_queue_pause) m_clear_queue_pause();
    connection.clear_queue();
    m_clears_running.fetch_sub(1);
}

void RT_ConsumerImpl::take_batch(QueuedMsgs_t& batch) {
    // A clear_queue that ended before this take has nothing of it to drop. One still running
    // may have set its flag before the reset and empty the queue only after the take: what is
    // taken then is its to drop.
    clear_local = false;
    const bool clearing = m_clears_running.load() != 0;
    connection.get_messages(batch);
    if (clearing) connection.recycle_messages(batch);
}

rt_errno RT_ConsumerImpl::handle_control_msg(RT_Message* msg) {
    ZELK_LOG_INFO_P(kSrc, "CTRL message: " << *msg << "\n");
    const std::string key = key_of(*msg);
    // Fixed texts of the system, not leftovers: operators' filters match them.
    if (key.empty()) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Assertion Failed: " << "ctrl_sz > 0" << "\n");
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                   "Assertion Failed: " << "ctrl_type != NULL && *ctrl_type && \"Empty control type\"" << "\n");
    }
    const ControlType type = control_type(key);
    switch (type) {
    case CTRL_DISCONNECTED:
        // A DISCONNECTED that a disconnect posted stays owed through its callback: a connect there
        // runs its stale pass before it requests anything on the new connection.
        is_connected = false;
        available_services.clear();
        break;
    case CTRL_CONNECTED:
        is_connected = true;
        insert_services(msg);
        break;
    case CTRL_SERVICE_ENABLE:
        insert_services(msg);
        break;
    case CTRL_SERVICE_DISCONNECT:
    case CTRL_SERVICE_DISABLE:
        remove_services(msg);
        break;
    case CTRL_TERMINATE:
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Received a TERMINATE message\n");
        if (msg->get_error() != 0)
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                       "TERMINATE reason: " << msg->get_error_description() << "; err: " << msg->get_error() << "\n");
        break;
    case CTRL_OTHER:
        break;
    }
    const uint32_t disconnects = num_disconnects;
    const uint32_t generation = m_conn_generation;
    if (call_ctrl_cb(*msg) == CallbackResult::DETACHED) return RT_E_SHUTDOWN;
    // The callback connected anew or disconnected: what the message says of services and
    // subscriptions is about a connection that is gone, and must not touch the new one's.
    if (m_conn_generation != generation && type != CTRL_TERMINATE) return RT_NO_ERROR;
    switch (type) {
    case CTRL_DISCONNECTED:
        m_posted_disconnect = false;
        return handle_server_disconnect(std::string());
    case CTRL_CONNECTED:
    case CTRL_SERVICE_ENABLE:
        reconnect_services(msg);
        return RT_NO_ERROR;
    case CTRL_SERVICE_DISCONNECT:
        return disconnect_services(msg);
    case CTRL_TERMINATE:
        if (num_disconnects == disconnects) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                       "Client didn't handle TERMINATE control message.  "
                           << "Disconnecting and returning RT_E_SHUTDOWN from " << "dispatch()" << "\n");
            // Should a stale callback destroy the handle, the pass sees it by the flag.
            disconnect(true);
            return RT_E_SHUTDOWN;
        }
        return RT_NO_ERROR;
    default:
        return RT_NO_ERROR;
    }
}

void RT_ConsumerImpl::log_bad_state(const SrvSubscription& srv, const RT_Message& msg) {
    ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "NOT_POSSIBLE, investigate bad state ASAP M:" << msg << "\n");
    ZELK_LOG_INFO_P(kSrc, "tag={" << srv.tag << "},in_cb={" << srv.in_cb << "},state={" << static_cast<int>(srv.state)
                                  << "},nctags={" << srv.clnt_tags.size() << "},service={" << srv.service
                                  << "},key={" << srv.key << "}\n");
    if (caching_enabled)
        ZELK_LOG_INFO_P(kSrc, "rec_p=" << static_cast<const void*>(srv.rec.get()) << "\n");
    else
        ZELK_LOG_INFO_P(kSrc, "rec_p=NULL\n");
    if (!msg.is_closed()) {
        ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "Sending a cancel for invalid tag: " << srv.tag << "\n");
        connection.add_cancel(srv.tag);
    }
}

RT_ConsumerImpl::CallbackResult RT_ConsumerImpl::call_first_client(const ServerSubPtr& srv, RT_Message* msg,
                                                                   RT_Record* rec) {
    const ClntSubscription* clnt = first_client_or_log(*this, *srv);
    if (!clnt) return CallbackResult::CONTINUE;
    process_filters(*msg, *rec);
    msg->set_tag(clnt->tag);
    return invoke_cb(srv.get(), clnt->cb, clnt->tag, msg, rec, clnt->closure);
}

RT_ConsumerImpl::CallbackResult RT_ConsumerImpl::fan_out(const ServerSubPtr& srv, RT_Message* msg) {
    for (int t : srv->clnt_tags) cb_tags.push_back(t);
    if (cb_tags.empty()) return CallbackResult::CONTINUE;
    process_filters(*msg, *srv->rec);
    const SrvSubscription::State state = srv->state;
    int t;
    while (cb_tags.take(&t)) {
        const ClntSubscription* clnt = client_or_log(*this, t);
        if (!clnt) continue;
        msg->set_tag(t);
        const CallbackResult r = invoke_cb(srv.get(), clnt->cb, t, msg, srv->rec.get(), clnt->closure);
        if (r != CallbackResult::CONTINUE) return r;
        // The subscription left the state this message put it in: a callback's disconnect and
        // connect ran a stale pass that told the other clients of the loss since, and the
        // message, from the connection that went, must not follow that notice. The fan-out is
        // the outermost pass: what it still owes is all that is due.
        if (srv->state != state) {
            cb_tags.clear();
            break;
        }
    }
    return CallbackResult::CONTINUE;
}

RT_ConsumerImpl::CallbackResult RT_ConsumerImpl::handle_data_msg(QueuedMsg& entry) {
    RT_Message* msg = entry.get();
    const int tag = msg->get_tag();
    auto it = server_subs.find(tag);
    if (it == server_subs.end()) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "NOT_POSSIBLE, investigate bad tag ASAP M:" << *msg << "\n");
        if (!msg->is_closed()) {
            ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "Sending a cancel for invalid tag: " << tag << "\n");
            connection.add_cancel(tag);
        }
        return CallbackResult::CONTINUE;
    }
    // Held until the message is done: a callback may cancel or clear the subscription.
    const ServerSubPtr srv = it->second;
    const bool closed = msg->is_closed();
    const bool complete = msg->is_complete();
    RT_Record* const cached = srv->rec.get();
    switch (srv->state) {
    case SrvSubscription::STATE_PENDING_DISCONNECT:
        if (closed) {
            srv->state = SrvSubscription::STATE_DISCONNECTED;
            cancel_server(tag);
        }
        return CallbackResult::CONTINUE;

    case SrvSubscription::STATE_CONNECTED:
    case SrvSubscription::STATE_STALE_CONNECTED:
        if (!has_key(*msg)) msg->set_key(srv->key.data(), static_cast<int>(srv->key.size()));
        if (caching_enabled) cached->apply(*msg, true);
        if (closed) {
            srv->state = SrvSubscription::STATE_DISCONNECTED;
            auto mit = srv_sub_map.find(SrvKey(srv->service, srv->key));
            if (mit != srv_sub_map.end() && mit->second == tag) srv_sub_map.erase(mit);
        } else {
            srv->state = msg->is_stale() ? SrvSubscription::STATE_STALE_CONNECTED : SrvSubscription::STATE_CONNECTED;
        }
        return fan_out(srv, msg);

    case SrvSubscription::STATE_PENDING_CONNECT:
        break;

    default:
        log_bad_state(*srv, *msg);
        return CallbackResult::CONTINUE;
    }

    if (!complete && !closed) {
        // Partial image before the first complete one: the first client sees it over a record of
        // its own, and the cache waits for the complete image.
        RT_Record temp(*msg);
        return call_first_client(srv, msg, &temp);
    }

    if (closed) {
        srv->state = SrvSubscription::STATE_DISCONNECTED;
        if (caching_enabled) {
            if (cached->rec) {
                const std::string old_key = key_of(*cached);
                ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "Closing stream for a once valid record: " << old_key << "\n");
                if (key_of(*msg) != old_key) {
                    ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "reset msg key: " << key_of(*msg) << "\n");
                    msg->set_key(old_key.data(), static_cast<int>(old_key.size()));
                }
            }
            // The record object stays: a caller may hold a pointer to it.
            cached->clear();
            cached->msg = entry.release();
        }
        return call_first_client(srv, msg, cached);
    }

    // The first complete image.
    srv->state = msg->is_stale() ? SrvSubscription::STATE_STALE_CONNECTED : SrvSubscription::STATE_CONNECTED;
    {
        ClientSubPtr first;
        if (!srv->clnt_tags.empty()) first = find_client(srv->clnt_tags.front());
        if (first && first->req.get_type() == RT_Request::REQUEST_TYPE_SNAP)
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "server should send a complete message and close stream\n");
    }
    srv->key = key_of(*msg);
    if (srv->key.empty()) ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "empty key in message: " << *msg << "\n");
    if (caching_enabled && cached->rec) {
        const std::string old_key = key_of(*cached);
        if (old_key != srv->key)
            ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "Key changed on re-request from " << old_key << " to " << srv->key << "\n");
        cached->clear();
    }
    // An order book's state is every order sent on its stream since the image, not the last
    // image: a client moved onto another client's stream would miss them. Level-2 records are
    // therefore never registered, so that each client keeps the stream its book comes on.
    int registered = tag;
    if (!quv::kelvane::is_level2(srv->key))
        registered = srv_sub_map.insert(std::make_pair(SrvKey(srv->service, srv->key), tag)).first->second;
    if (registered == tag) {
        if (caching_enabled) cached->apply(*msg, true);
        return call_first_client(srv, msg, cached);
    }

    // Another subscription already serves this record: the client moves there.
    auto rit = server_subs.find(registered);
    if (rit == server_subs.end()) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "No server subscription with tag " << registered << " exists\n");
        return CallbackResult::CONTINUE;
    }
    const ServerSubPtr target = rit->second;
    // A fixed text of the system, not a leftover: operators' filters match it.
    if (target->state != srv->state)
        ZELK_LOG_P(ZELK_LOG_WARN, kSrc,
                   "TODO: check state: new=" << static_cast<int>(srv->state) << " old="
                                             << static_cast<int>(target->state) << "\n");
    ClntSubscription* const clnt = first_client_or_log(*this, *srv);
    if (!clnt) return CallbackResult::CONTINUE;
    clnt->srv_tag = registered;
    clnt->req.rep->tag = registered;
    target->clnt_tags.push_back(clnt->tag);
    clnt->tag_pointer = std::prev(target->clnt_tags.end());
    srv->clnt_tags.clear();
    srv->state = SrvSubscription::STATE_PENDING_CONNECT;
    cancel_server(tag);
    msg->set_tag(registered);
    if (caching_enabled) target->rec->apply(*msg, true);
    process_filters(*msg, *target->rec);
    msg->set_tag(clnt->tag);
    return invoke_cb(target.get(), clnt->cb, clnt->tag, msg, target->rec.get(), clnt->closure);
}

bool RT_ConsumerImpl::process_filters(RT_Message& msg, RT_Record& rec) {
    for (RT_FilterBase* f : m_filters) {
        if (!f || !f->m_on_off) continue;
        const int tag = msg.get_tag();
        if (!f->filter_off(tag, msg) && f->on_message(tag, msg, rec) && !msg.is_error() && !msg.is_stale())
            rec.apply(msg, true);
    }
    return true;
}

void RT_ConsumerImpl::fill_unchanged_fields(RT_Message* msg, const RT_Record& rec) {
    int len = 0;
    const char* list = msg->get(FIDS::UNCHANGED_FIELDS, &len);
    const std::string ids(list ? list : "", static_cast<size_t>(list && len > 0 ? len : 0));
    size_t pos = 0;
    while (!ids.empty() && pos <= ids.size()) {
        size_t comma = ids.find(',', pos);
        if (comma == std::string::npos) comma = ids.size();
        const std::string piece = ids.substr(pos, comma - pos);
        pos = comma + 1;
        if (piece.empty()) continue;
        int fid;
        try {
            fid = std::stoi(piece);
        } catch (const std::exception& e) {
            ZELK_LOG_INFO_P(kSrc, "Exception with UNCHANGED_FIELDS manipulation :" << e.what() << "\n");
            continue;
        }
        int size = 0;
        const char* value = rec.get(fid, &size);
        // Values are bytes with a length: they may hold NULs.
        msg->set(fid, value ? value : "", value && size > 0 ? size : 0);
    }
    msg->erase(FIDS::UNCHANGED_FIELDS);
}

void RT_ConsumerImpl::time_callback(double duration_us, const RT_Message& msg) {
    const double threshold = m_cb_warn_time_threshold_us;
    const uint64_t count = m_cb_count;
    const double avg = (static_cast<double>(count) * m_avg_cb_time_us + duration_us) / static_cast<double>(count + 1);
    m_avg_cb_time_us = avg;
    m_cb_count = count + 1;
    const size_t limit = m_cb_warn_limit;
    const size_t threshold_us = static_cast<size_t>(threshold);
    if (duration_us < static_cast<double>(threshold_us) || limit == 0) return;
    int err_len = 0;
    const char* err_text = msg.get_error_description(&err_len);
    ZELK_LOG_P(ZELK_LOG_WARN, kSrc,
               std::fixed << std::setprecision(0) << "Spent in call-back: " << duration_us
                          << " usec, warning threshold: " << threshold_us << " usec, total calls: " << count + 1
                          << ", average cb time: " << avg << " usec" << ", warning # "
                          << (CB_WARN_LIMIT_MAX + 1 - limit) << "/" << CB_WARN_LIMIT_MAX
                          << ", queue size: " << connection.get_num_messages()
                          << ", avg msg age: " << connection.avg_msg_age() << " usec"
                          << ", msg key: " << key_of(msg) << ", tag: " << msg.get_tag() << ", size: " << msg.size()
                          << ", fields #: " << msg.count() << ", e: " << msg.get_error() << ", "
                          << std::string(err_text ? err_text : "", static_cast<size_t>(err_len > 0 ? err_len : 0))
                          << "\n");
    m_cb_warn_limit = limit - 1;
}

RT_ConsumerImpl::CallbackResult RT_ConsumerImpl::invoke_cb(SrvSubscription* srv, RT_Consumer::MesgCB cb, int tag,
                                                           RT_Message* msg, RT_Record* rec, void* closure) {
    if (!cb) return CallbackResult::CONTINUE;
    // A callback already running for this subscription (a stale pass that a callback started)
    // keeps the marker: its own end settles what happened meanwhile.
    const bool nested = srv->in_cb != SrvSubscription::CB_IDLE;
    if (!nested) srv->in_cb = SrvSubscription::CB_RUNNING;
    const bool timing = static_cast<size_t>(m_cb_warn_time_threshold_us.load()) > 0;
    clock_type start;
    if (timing) start.now();
    if (is_send_unchanged_fields && rec && rec->rec && !rec->cache) fill_unchanged_fields(msg, *rec);
    {
        CallbackScope scope(m_cb_depth, m_cb_thread);
        cb(tag, msg, rec, closure);
    }
    if (timing) {
        const clock_type end = clock_type::current();
        const double us = static_cast<double>(static_cast<clock_type::value_type>(end) -
                                              static_cast<clock_type::value_type>(start)) *
                          1000000.0 / static_cast<double>(clock_type::frequency());
        time_callback(us, *msg);
    }
    if (m_handle_destroyed) {
        if (!nested) srv->in_cb = SrvSubscription::CB_IDLE;
        return CallbackResult::DETACHED;
    }
    if (nested) return srv->in_cb == SrvSubscription::CB_CLEARED ? CallbackResult::STOP : CallbackResult::CONTINUE;
    switch (srv->in_cb) {
    case SrvSubscription::CB_REMOVE_ON_RETURN:
        cancel_server(srv->tag);
        return CallbackResult::CONTINUE;
    case SrvSubscription::CB_CLEARED:
        srv->in_cb = SrvSubscription::CB_IDLE;
        return CallbackResult::STOP;
    default:
        srv->in_cb = SrvSubscription::CB_IDLE;
        return CallbackResult::CONTINUE;
    }
}

}  // namespace QUV
