// The bookkeeping behind C callbacks: the tables of caller pairs, the two trampolines the engine
// calls, and the hook through which the engine says that it will call a pair no more.

#include <limits.h>

#include <memory>
#include <mutex>
#include <utility>

#include "private/RT_Handles_C.h"
#include "zelk/private/RT_ClientHook.h"
#include "zelk/private/RT_ConsumerImpl.h"
#include "zelk/private/RT_RecordInternal.h"

namespace quvrt_c {

namespace {

struct DefaultStore {
    WrappedClosureMap wrapped_closures;
    TagToMapIdMap tag_to_map_id;
    CtrlCbWrapperClosure ctrl;
};

// Never freed: a dispatch still running on another thread at exit may reach it.
DefaultStore& default_store() {
    static DefaultStore* store = new DefaultStore;
    return *store;
}

// Engines of live handles that own their consumer. Never freed, for the same reason.
struct Registry {
    std::mutex mutex;
    std::map<const QUV::RT_ConsumerImpl*, ClosureTables> tables;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// The handles a callback is given, over the engine's message and record: a change through one
// takes a copy first (quvrt_c::own), which goes when the callback returns. The engine may change
// or free its own objects while the callback runs, at the callback's request; before that,
// keep_lent_views() moves the bodies the handles show into objects of their own (`kept`), which
// the engine no longer reaches, and leaves the engine a copy. So the handles, and every text they
// handed out, stay as they were until the callback returns.
//
// Lent views form a list per thread, innermost last: a callback may call the engine, which may
// call further callbacks (a stale pass) before it returns.
class LentViews {
public:
    LentViews(const QUV::RT_Message* msg, const QUV::RT_Record* rec) : m_outer(t_innermost) {
        m_msg.ptr = const_cast<QUV::RT_Message*>(msg);
        m_msg.borrowed = true;
        m_rec.ptr = const_cast<QUV::RT_Record*>(rec);
        m_rec.borrowed = true;
        t_innermost = this;
    }
    ~LentViews() {
        t_innermost = m_outer;
        if (!m_msg.borrowed) delete m_msg.ptr;
        if (!m_rec.borrowed) delete m_rec.ptr;
    }
    RTMessageHandle* msg() { return &m_msg; }
    RTRecordHandle* rec() { return &m_rec; }

    static void keep_all() {
        for (LentViews* v = t_innermost; v; v = v->m_outer) v->keep();
    }

private:
    LentViews(const LentViews&);
    LentViews& operator=(const LentViews&);

    // Each body is copied before anything moves: memory running out leaves every view as it
    // was. The message goes first: a record may be the engine's record over that same message,
    // whose original body then stays with the kept message.
    void keep() {
        std::unique_ptr<QUV::RT_Message> msg;
        std::unique_ptr<QUV::RT_Record> rec;
        if (still_lent(m_msg, m_kept_msg)) msg.reset(new QUV::RT_Message(*m_msg.ptr));
        if (still_lent(m_rec, m_kept_rec)) rec.reset(copy_of(*m_rec.ptr));
        if (msg) {
            std::swap(msg->mb_rep, m_msg.ptr->mb_rep);
            m_kept_msg = std::move(msg);
            m_msg.ptr = m_kept_msg.get();
        }
        if (rec) {
            take_body(*rec, *m_rec.ptr);
            m_kept_rec = std::move(rec);
            m_rec.ptr = m_kept_rec.get();
        }
    }

    // A view over an object of the engine's: not yet kept, and not changed (and so copied).
    template <class H, class T>
    static bool still_lent(const H& h, const std::unique_ptr<T>& kept) {
        return h.ptr && h.borrowed && h.ptr != kept.get();
    }

    // A record of the same form (own storage, or over a message) with a copy of the body.
    static QUV::RT_Record* copy_of(const QUV::RT_Record& r) {
        std::unique_ptr<QUV::RT_Record> out(new QUV::RT_Record);
        if (r.cache)
            *out = r;
        else if (r.rec)
            out->rec = new QUV::RT_RecordInternal(*r.rec);
        else if (r.msg)
            out->msg = new QUV::RT_Message(*r.msg);
        return out.release();
    }

    // `mine` takes the body of the engine's record, which keeps the copy in its place.
    static void take_body(QUV::RT_Record& mine, QUV::RT_Record& engine) {
        if (engine.cache) return;
        if (engine.rec) mine.rec->swap(*engine.rec);
        if (engine.msg) std::swap(mine.msg->mb_rep, engine.msg->mb_rep);
    }

    static thread_local LentViews* t_innermost;

    RTMessageHandle m_msg;
    RTRecordHandle m_rec;
    std::unique_ptr<QUV::RT_Message> m_kept_msg;
    std::unique_ptr<QUV::RT_Record> m_kept_rec;
    LentViews* m_outer;
};

thread_local LentViews* LentViews::t_innermost = nullptr;

// Ids are never 0; after the largest the count starts again at 1, skipping ids in use.
int draw_map_id(const ClosureTables& t) {
    do {
        *t.next_map_id = *t.next_map_id == INT_MAX ? 1 : *t.next_map_id + 1;
    } while (t.wrapped_closures->count(*t.next_map_id) != 0);
    return *t.next_map_id;
}

MsgCbWrapperClosure* pair_of(const ClosureTables& t, int tag) {
    auto tit = t.tag_to_map_id->find(tag);
    if (tit == t.tag_to_map_id->end()) return nullptr;
    auto pit = t.wrapped_closures->find(tit->second);
    return pit == t.wrapped_closures->end() ? nullptr : &pit->second;
}

void drop_tag(const ClosureTables& t, int tag) {
    auto tit = t.tag_to_map_id->find(tag);
    if (tit == t.tag_to_map_id->end()) return;
    if (tit->second != 0) t.wrapped_closures->erase(tit->second);
    t.tag_to_map_id->erase(tit);
}

bool find_tables(const QUV::RT_ConsumerImpl* engine, ClosureTables* out) {
    if (QUV::default_consumer && QUV::default_consumer->impl == engine) {
        *out = default_tables();
        return true;
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.tables.find(engine);
    if (it == r.tables.end()) return false;
    *out = it->second;
    return true;
}

// Runs under the engine's lock, which also guards the tables.
void on_client_done(QUV::RT_ConsumerImpl* engine, int tag, QUV::RT_Consumer::MesgCB cb) {
    if (cb != &msg_cb_wrapper) return;
    ClosureTables t;
    if (find_tables(engine, &t)) drop_tag(t, tag);
}

const bool hook_installed = (QUV::detail::client_done_hook = &on_client_done, true);

}  // namespace

void keep_lent_views() { LentViews::keep_all(); }

ClosureTables default_tables() {
    DefaultStore& s = default_store();
    return ClosureTables{&jqx_next_map_id, &s.wrapped_closures, &s.tag_to_map_id};
}

CtrlCbWrapperClosure& default_ctrl_slot() { return default_store().ctrl; }

ClosureTables tables_of(RTConsumerHandle* c) {
    if (c->default_consumer) return default_tables();
    return ClosureTables{&c->next_map_id, &c->wrapped_closures, &c->tag_to_map_id};
}

void register_tables(QUV::RT_Consumer& consumer, const ClosureTables& t) {
    (void)hook_installed;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.tables[consumer.impl] = t;
}

void unregister_tables(QUV::RT_Consumer& consumer) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.tables.erase(consumer.impl);
}

QUV::rt_errno request(QUV::RT_Consumer& consumer, const ClosureTables& t, const QUV::RT_Request& req, MesgCB_C cb,
                      void* closure, int* tag) {
    *tag = 0;
    keep_lent_views();
    ConsumerLockGuard guard(consumer);
    const int id = draw_map_id(t);
    // Both table entries are allocated before the engine is given the pair: once it holds the
    // pair, nothing here may fail and free it.
    TagToMapIdMap spare;
    spare.emplace(0, id);
    TagToMapIdMap::node_type tag_entry = spare.extract(spare.begin());
    MsgCbWrapperClosure* pair = &(*t.wrapped_closures)[id];
    *pair = MsgCbWrapperClosure{cb, closure};
    QUV::rt_errno rc;
    try {
        rc = consumer.request(req, &msg_cb_wrapper, pair, tag);
    } catch (...) {
        // The engine may have filed the client before it failed: the pair stays, freed by a
        // cancel when a tag came back, else when the tables go.
        if (*tag > 0) {
            tag_entry.key() = *tag;
            t.tag_to_map_id->insert(std::move(tag_entry));
        }
        throw;
    }
    if (*tag <= 0) {
        t.wrapped_closures->erase(id);
        return rc;
    }
    // A held request (no service, no connection) has a tag and will be called later.
    tag_entry.key() = *tag;
    t.tag_to_map_id->insert(std::move(tag_entry));
    return rc;
}

QUV::rt_errno cancel(QUV::RT_Consumer& consumer, const ClosureTables& t, int tag, void** closure) {
    keep_lent_views();
    ConsumerLockGuard guard(consumer);
    // Read before the engine lets go: its release drops the pair.
    const MsgCbWrapperClosure* pair = pair_of(t, tag);
    void* const caller_closure = pair ? pair->closure : nullptr;
    void* engine_closure = nullptr;
    const QUV::rt_errno rc = consumer.cancel(tag, &engine_closure);
    if (closure) *closure = pair && engine_closure == pair ? caller_closure : nullptr;
    if (rc == QUV::RT_NO_ERROR) drop_tag(t, tag);
    return rc;
}

QUV::rt_errno update_cb(QUV::RT_Consumer& consumer, const ClosureTables& t, int tag, MesgCB_C cb, void* closure,
                        void** old_closure) {
    ConsumerLockGuard guard(consumer);
    const MsgCbWrapperClosure* old_pair = pair_of(t, tag);
    void* const old_caller_closure = old_pair ? old_pair->closure : nullptr;
    const int id = draw_map_id(t);
    MsgCbWrapperClosure* pair = &(*t.wrapped_closures)[id];
    *pair = MsgCbWrapperClosure{cb, closure};
    void* engine_closure = nullptr;
    QUV::rt_errno rc;
    try {
        rc = consumer.update_cb(tag, &msg_cb_wrapper, pair, &engine_closure);
    } catch (...) {
        t.wrapped_closures->erase(id);
        throw;
    }
    if (rc == QUV::RT_NO_ERROR) {
        int& slot = (*t.tag_to_map_id)[tag];
        if (slot != 0) t.wrapped_closures->erase(slot);
        slot = id;
    } else {
        t.wrapped_closures->erase(id);
    }
    if (old_closure) *old_closure = old_pair && engine_closure == old_pair ? old_caller_closure : nullptr;
    return rc;
}

QUV::rt_errno get_record(QUV::RT_Consumer& consumer, const ClosureTables& t, int tag, QUV::RT_Record& r,
                         void** closure) {
    keep_lent_views();
    ConsumerLockGuard guard(consumer);
    const MsgCbWrapperClosure* pair = pair_of(t, tag);
    void* engine_closure = nullptr;
    const QUV::rt_errno rc = consumer.get_record(tag, r, &engine_closure);
    if (closure) *closure = pair && engine_closure == pair ? pair->closure : nullptr;
    return rc;
}

void set_ctrl_cb(QUV::RT_Consumer& consumer, CtrlCbWrapperClosure& slot, CtrlCB_C cb, void* closure,
                 void** old_closure) {
    ConsumerLockGuard guard(consumer);
    if (old_closure) *old_closure = slot.closure;
    slot.cb = cb;
    slot.closure = closure;
    // Stays registered: a NULL callback only silences it.
    consumer.set_connection_ctrl_cb(&ctrl_cb_wrapper, &slot, nullptr);
}

}  // namespace quvrt_c

extern "C" {

WrappedClosureMap& jqx_wrapped_closures = *quvrt_c::default_tables().wrapped_closures;
TagToMapIdMap& jqx_tag_to_map_id = *quvrt_c::default_tables().tag_to_map_id;
int jqx_next_map_id = 0;

// The callbacks read the engine's message and record through lent handles: only a change copies.
void msg_cb_wrapper(int tag, const QUV::RT_Message* msg, const QUV::RT_Record* rec, void* closure) {
    const MsgCbWrapperClosure* pair = static_cast<const MsgCbWrapperClosure*>(closure);
    if (!pair || !pair->cb) return;
    // The callback may cancel its own tag, which frees the pair.
    const MesgCB_C cb = pair->cb;
    void* const caller_closure = pair->closure;
    quvrt_c::LentViews views(msg, rec);
    cb(tag, views.msg(), views.rec(), caller_closure);
}

void ctrl_cb_wrapper(bool is_connected, const QUV::RT_Message* msg, void* closure) {
    const CtrlCbWrapperClosure* slot = static_cast<const CtrlCbWrapperClosure*>(closure);
    if (!slot || !slot->cb) return;
    const CtrlCB_C cb = slot->cb;
    void* const caller_closure = slot->closure;
    quvrt_c::LentViews views(msg, nullptr);
    cb(is_connected, views.msg(), caller_closure);
}

}  // extern "C"
