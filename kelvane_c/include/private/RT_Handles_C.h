#ifndef QUVRT_PRIVATE_RT_HANDLES_C_H
#define QUVRT_PRIVATE_RT_HANDLES_C_H

// The handle structs behind the C interface and the bookkeeping that keeps C callbacks and their
// closures alive while the engine holds them. C++ only; never installed for C applications.

#include <map>

#include "zelk/KeyCounter.h"
#include "zelk/RT_Consumer.h"
#include "zelk/RT_Field.h"
#include "zelk/RT_FieldMap.h"
#include "zelk/RT_Message.h"
#include "zelk/RT_Record.h"
#include "zelk/RT_Request.h"
#include "zelk/export.h"
#include "zelk/rt_errno.h"

#include "../RT_Types_C.h"

// One C message callback and its closure. The engine is given the pair's address as its closure.
struct MsgCbWrapperClosure {
    MesgCB_C cb;
    void* closure;
};

struct CtrlCbWrapperClosure {
    CtrlCbWrapperClosure() : cb(nullptr), closure(nullptr) {}
    CtrlCB_C cb;
    void* closure;
};

// Node-based: the engine holds pointers to the pairs, which must not move.
typedef std::map<int, MsgCbWrapperClosure> WrappedClosureMap;
typedef std::map<int, int> TagToMapIdMap;

struct RTConsumerHandle {
    QUV::RT_Consumer* ptr = nullptr;
    bool default_consumer = false;
    int next_map_id = 0;
    WrappedClosureMap wrapped_closures;
    TagToMapIdMap tag_to_map_id;
    CtrlCbWrapperClosure m_ctrl_cb_closure;
};

// A callback's handles lend the engine's message and record (`borrowed`): the first change
// through such a handle makes it own a copy, so that neither the engine nor another client sees
// the change, and a callback that only reads costs no copy. Before a callback's call into the
// engine, the views move to bodies the engine no longer reaches (quvrt_c::keep_lent_views).
struct RTMessageHandle {
    QUV::RT_Message* ptr = nullptr;
    bool borrowed = false;
};

struct RTRecordHandle {
    QUV::RT_Record* ptr = nullptr;
    bool borrowed = false;
};

struct MessageIteratorHandle {
    QUV::RT_Message::const_iterator ptr;
    bool initialized = false;
    // The handle walked and the position: every step and read goes to the object the handle
    // holds now.
    const RTMessageHandle* source = nullptr;
    int pos = 0;
};

struct RecordIteratorHandle {
    QUV::RT_Record::const_iterator ptr;
    bool initialized = false;
    const RTRecordHandle* source = nullptr;
    int pos = 0;
};

struct RTFieldHandle {
    QUV::RT_Field* ptr = nullptr;
};

struct RTFidFieldHandle {
    QUV::RT_FidField* ptr = nullptr;
};

struct RTFieldMapHandle {
    QUV::RT_FieldMap* ptr = nullptr;
};

struct RTRequestHandle {
    QUV::RT_Request* ptr = nullptr;
};

struct KeyCounterHandle {
    QUV::KeyCounter* ptr = nullptr;
};

// The callback tables of the default consumer, shared by every handle over it and by the JQX_
// functions. Made on first use and never freed: a dispatch still running at exit may reach them.
extern "C" {
extern ZELK_API WrappedClosureMap& jqx_wrapped_closures;
extern ZELK_API TagToMapIdMap& jqx_tag_to_map_id;
extern ZELK_API int jqx_next_map_id;

// The engine calls these as its callbacks; the closure is a stored pair.
ZELK_API void msg_cb_wrapper(int tag, const QUV::RT_Message* msg, const QUV::RT_Record* rec, void* closure);
ZELK_API void ctrl_cb_wrapper(bool is_connected, const QUV::RT_Message* msg, void* closure);

// Handles over deep copies of the engine's message and record.
ZELK_API RTMessageHandle* RT_Message_new_impl(const QUV::RT_Message* msg);
ZELK_API RTRecordHandle* RT_Record_new_impl(const QUV::RT_Record* rec);
}

// Holds a consumer's recursive mutex for a scope: the one lock guard of the C layer, over a
// handle's consumer and over the default one alike.
class ConsumerLockGuard {
public:
    explicit ConsumerLockGuard(QUV::RT_Consumer& c) : consumer(c) { consumer.lock(); }
    ~ConsumerLockGuard() { consumer.unlock(); }

    QUV::RT_Consumer& consumer;

private:
    ConsumerLockGuard(const ConsumerLockGuard&) = delete;
    ConsumerLockGuard& operator=(const ConsumerLockGuard&) = delete;
};

namespace quvrt_c {

// Where a consumer's C callbacks are kept: a handle's own tables, or the default consumer's.
struct ClosureTables {
    int* next_map_id;
    WrappedClosureMap* wrapped_closures;
    TagToMapIdMap* tag_to_map_id;
};

// Called before anything that lets the engine change or free its own objects: the handles lent
// to callbacks running on this thread go on showing what they were given, and the texts they
// handed out stay valid, until those callbacks return. Throws when memory runs out, leaving the
// views as they were; the engine must not be called then.
void keep_lent_views();

ClosureTables default_tables();
// The control-callback slot of the default consumer.
CtrlCbWrapperClosure& default_ctrl_slot();
// The handle's own tables, or the default ones for a handle over the default consumer.
ClosureTables tables_of(RTConsumerHandle* c);

// The wrapped consumer operations, shared by the handle functions and the JQX_ ones. Each runs
// under the consumer's lock and returns the engine's code; a pair lives exactly as long as the
// engine may still call it.
QUV::rt_errno request(QUV::RT_Consumer& consumer, const ClosureTables& t, const QUV::RT_Request& req, MesgCB_C cb,
                      void* closure, int* tag);
QUV::rt_errno cancel(QUV::RT_Consumer& consumer, const ClosureTables& t, int tag, void** closure);
QUV::rt_errno update_cb(QUV::RT_Consumer& consumer, const ClosureTables& t, int tag, MesgCB_C cb, void* closure,
                        void** old_closure);
// Copies the tag's record into `r`; `closure`, when given, receives the caller's closure or NULL.
QUV::rt_errno get_record(QUV::RT_Consumer& consumer, const ClosureTables& t, int tag, QUV::RT_Record& r,
                         void** closure);
void set_ctrl_cb(QUV::RT_Consumer& consumer, CtrlCbWrapperClosure& slot, CtrlCB_C cb, void* closure,
                 void** old_closure);

// A consumer's engine stays known from the handle's creation to its deletion, so that the
// engine's release of a registration can drop the pair it held.
void register_tables(QUV::RT_Consumer& consumer, const ClosureTables& t);
void unregister_tables(QUV::RT_Consumer& consumer);

}  // namespace quvrt_c

#endif
