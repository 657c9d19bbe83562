// The bookkeeping behind C callbacks: the tables of caller pairs, the two trampolines the engine
// calls, and the hook through which the engine says that it will call a pair no more.

#include <limits.h>

#include <mutex>
#include <utility>

#include "private/RT_Handles_C.h"
#include "zelk/private/RT_ClientHook.h"
#include "zelk/private/RT_ConsumerImpl.h"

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

// A callback's handle over the engine's object: its first change takes a copy (quvrt_c::own),
// which goes when the callback returns.
template <class H, class T>
class LentHandle {
public:
    explicit LentHandle(const T* object) {
        m_handle.ptr = const_cast<T*>(object);
        m_handle.borrowed = true;
    }
    ~LentHandle() {
        if (!m_handle.borrowed) delete m_handle.ptr;
    }
    H* get() { return &m_handle; }

private:
    LentHandle(const LentHandle&);
    LentHandle& operator=(const LentHandle&);
    H m_handle;
};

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
    quvrt_c::LentHandle<RTMessageHandle, QUV::RT_Message> mh(msg);
    quvrt_c::LentHandle<RTRecordHandle, QUV::RT_Record> rh(rec);
    cb(tag, mh.get(), rh.get(), caller_closure);
}

void ctrl_cb_wrapper(bool is_connected, const QUV::RT_Message* msg, void* closure) {
    const CtrlCbWrapperClosure* slot = static_cast<const CtrlCbWrapperClosure*>(closure);
    if (!slot || !slot->cb) return;
    const CtrlCB_C cb = slot->cb;
    void* const caller_closure = slot->closure;
    quvrt_c::LentHandle<RTMessageHandle, QUV::RT_Message> mh(msg);
    cb(is_connected, mh.get(), caller_closure);
}

}  // extern "C"
