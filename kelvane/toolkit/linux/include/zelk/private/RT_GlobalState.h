#ifndef ZELK_PRIVATE_RT_GLOBALSTATE_H
#define ZELK_PRIVATE_RT_GLOBALSTATE_H

#include "zelk/ConfigFile.h"
#include "zelk/lock.h"

namespace QUV {

// The process-wide property store: built in place on first use and never destroyed. Its plain
// mutex guards `cfg` for the whole of every operation, a load included.
class RT_GlobalState : public Lockable {
public:
    RT_GlobalState() : Lockable(false, false) {}

    ConfigFile cfg;
};

// Null until the first use of the store; set under zelk_global_lock.
extern RT_GlobalState* g_state;

}  // namespace QUV

#endif
