#ifndef ZELK_PRIVATE_RT_CLIENTHOOK_H
#define ZELK_PRIVATE_RT_CLIENTHOOK_H

// Lets a wrapper that keeps state per client subscription (the C interface keeps each C
// callback and its closure) learn when the engine drops that client's registration (cancel,
// disconnect, reconnect, destruction). A closed stream keeps its registration until cancelled.
// Internal to the library, never exported.

#include "zelk/RT_Consumer.h"

namespace QUV {

class RT_ConsumerImpl;

namespace detail {

typedef void (*ClientDoneHook)(RT_ConsumerImpl* engine, int tag, RT_Consumer::MesgCB cb);

// Set once at load by the wrapper; null when nobody listens. Called under the engine's lock.
extern ClientDoneHook client_done_hook;

inline void tell_client_done(RT_ConsumerImpl* engine, int tag, RT_Consumer::MesgCB cb) {
    if (client_done_hook) client_done_hook(engine, tag, cb);
}

}  // namespace detail
}  // namespace QUV

#endif
