#ifndef QUVRT_C_UTIL_H
#define QUVRT_C_UTIL_H

// Small pieces shared by the C units: argument checks and the mapping of results, so that no
// exception leaves a C function.

#include <string.h>

#include <string>

#include "private/RT_Handles_C.h"

namespace quvrt_c {

// C enumerations travel as int: engine codes include system error numbers outside the C
// enumeration, and a dictionary may carry type numbers beyond the named ones.
template <class E>
inline void put_enum(E* out, int value) {
    static_assert(sizeof(E) == sizeof(int), "C enumerations are int-sized");
    memcpy(out, &value, sizeof value);
}

inline void put_code(rt_errno_c* out, int rc) { put_enum(out, rc); }

template <class H>
inline bool holds(const H* h) {
    return h && h->ptr;
}

// A new buffer with the text and a NUL, freed with RT_Message_delete_string.
inline void hand_out_text(const std::string& text, char** string_out, int* val_len_out) {
    char* buf = new char[text.size() + 1];
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    *string_out = buf;
    *val_len_out = static_cast<int>(text.size() + 1);
}

}  // namespace quvrt_c

#endif
