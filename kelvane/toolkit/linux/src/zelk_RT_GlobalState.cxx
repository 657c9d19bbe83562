// The library's process-wide properties behind JQX's property calls.

#include "zelk/private/RT_GlobalState.h"

#include <string.h>

#include <new>
#include <string>

#include "zelk/JQX.h"
#include "zelk/sys/threading.h"

namespace QUV {

// Keeps one process-wide property store, built on first use in static storage and never destroyed.
// The property calls fetch it through obtain_state and then work under the store's own lock.
RT_GlobalState* g_state = nullptr;

// Static storage: the store outlives every static destructor that might still read it.
alignas(RT_GlobalState) static unsigned char state_buff[sizeof(RT_GlobalState)];

namespace {

// The global lock makes sure that two first callers do not both build the store.
RT_GlobalState* obtain_state() {
    ScopedLock<sys_mutex_t> guard(zelk_global_lock);
    if (!g_state) g_state = new (state_buff) RT_GlobalState;
    return g_state;
}

}  // namespace

const size_t JQX::MAX_PROPERTY_SIZE;

rt_errno JQX::load_properties(const char* uri, bool append) {
    // The static keeps the pointer, so this function takes the global lock on its first call only.
    static RT_GlobalState* const state = obtain_state();
    ScopedLock<Lockable> guard(*state);
    return state->cfg.read(uri, append, true) == 0 ? RT_NO_ERROR : RT_E_NOT_FOUND;
}

size_t JQX::get_property(const char* name, char* dest, const char* def_val) {
    static RT_GlobalState* const state = obtain_state();
    ScopedLock<Lockable> guard(*state);
    std::string value;
    if (!state->cfg.get(name, &value)) value = def_val ? def_val : "";
    // dest must have room for MAX_PROPERTY_SIZE bytes even for a short value, because strncpy
    // fills the rest with zeros. A longer value is cut, and the length returned is that of the cut
    // text.
    strncpy(dest, value.c_str(), MAX_PROPERTY_SIZE);
    dest[MAX_PROPERTY_SIZE - 1] = '\0';
    return value.size() < MAX_PROPERTY_SIZE - 1 ? value.size() : MAX_PROPERTY_SIZE - 1;
}

void JQX::set_property(const char* name, const char* value) {
    static RT_GlobalState* const state = obtain_state();
    ScopedLock<Lockable> guard(*state);
    state->cfg.set(name, value);
}

}  // namespace QUV
