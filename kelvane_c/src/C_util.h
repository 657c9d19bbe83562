#ifndef QUVRT_C_UTIL_H
#define QUVRT_C_UTIL_H

// Small pieces shared by the C units: argument checks and the mapping of results, so that no
// exception leaves a C function.

#include <string.h>

#include <new>
#include <sstream>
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

// A C enumeration argument as the int its caller passed. C may pass any int, while a C++
// enumeration without a fixed type holds only the range of its names: the argument's bytes are
// read as an int, never as the enumeration, and checked before anything converts them.
template <class E>
inline int enum_arg(const E& value) {
    static_assert(sizeof(E) == sizeof(int), "C enumerations are int-sized");
    int v;
    memcpy(&v, &value, sizeof v);
    return v;
}

inline bool named_request_type(int t) { return t >= REQUEST_TYPE_WATCH && t <= REQUEST_TYPE_LOGOUT; }
inline bool named_symbol_type(int t) { return t >= SYMBOL_TYPE_UNKNOWN && t <= SYMBOL_TYPE_SEDOL; }
inline bool named_log_level(int l) { return l >= RT_LOGLEVEL_ALL && l <= RT_LOGLEVEL_NONE; }

template <class H>
inline bool holds(const H* h) {
    return h && h->ptr;
}

// Before a change through a handle that a callback was lent: the handle takes its own copy.
inline void own(RTMessageHandle* h) {
    if (!h->borrowed) return;
    h->ptr = new QUV::RT_Message(*h->ptr);
    h->borrowed = false;
}

inline void own(RTRecordHandle* h) {
    if (!h->borrowed) return;
    h->ptr = new QUV::RT_Record(*h->ptr);
    h->borrowed = false;
}

// Every other handle owns its object.
template <class H>
inline void own(H*) {}

// Sets a field handle's view to what was found; an absent value leaves it as it was.
inline void put_view(RTFieldHandle* out, const QUV::RT_Field& v) {
    if (v.ptr) *out->ptr = v;
}

// A text getter of the form `const char* get(int* len) const`: the text and its length.
template <class H, class T>
bool text_and_len(const H* h, const char** text_out, int* len_out, const char* (T::*get)(int*) const) noexcept {
    if (!holds(h) || !text_out || !len_out) return false;
    *text_out = (h->ptr->*get)(len_out);
    return true;
}

// A new handle owning the object that `f` makes; NULL, and nothing kept, when memory runs out.
template <class H, class F>
H* make_handle(F f) noexcept {
    try {
        auto* obj = f();
        if (!obj) return nullptr;
        H* h = new (std::nothrow) H;
        if (!h) {
            delete obj;
            return nullptr;
        }
        h->ptr = obj;
        return h;
    } catch (...) {
        return nullptr;
    }
}

// One operation on the object behind a handle whose result is a code: false for a NULL handle or
// err_out; engine failures, and memory running out, travel in the code.
template <class H, class F>
bool with_code(H* h, rt_errno_c* err_out, F f) noexcept {
    if (!holds(h) || !err_out) return false;
    try {
        own(h);
        put_code(err_out, f(*h->ptr));
    } catch (...) {
        put_code(err_out, QUV::RT_E_RESOURCE);
    }
    return true;
}

// A getter: the result goes to `out`.
template <class H, class T, class F>
bool with_out(H* h, T* out, F f) noexcept {
    if (!holds(h) || !out) return false;
    try {
        *out = f(*h->ptr);
    } catch (...) {
        return false;
    }
    return true;
}

// An operation without a result; false also when memory ran out.
template <class H, class F>
bool with_handle(H* h, F f) noexcept {
    if (!holds(h)) return false;
    try {
        own(h);
        f(*h->ptr);
    } catch (...) {
        return false;
    }
    return true;
}

// The text dump of the object behind a handle in a new buffer with a NUL, freed with
// RT_Message_delete_string; the length counts the NUL. A NULL handle gives -1.
template <class H>
void dump_to_text(const H* h, char** string_out, int* val_len_out) noexcept {
    if (!string_out || !val_len_out) return;
    if (!holds(h)) {
        *val_len_out = -1;
        return;
    }
    try {
        std::ostringstream os;
        os << *h->ptr;
        const std::string text = os.str();
        char* buf = new char[text.size() + 1];
        memcpy(buf, text.data(), text.size());
        buf[text.size()] = '\0';
        *string_out = buf;
        *val_len_out = static_cast<int>(text.size() + 1);
    } catch (...) {
    }
}

// Field iterators of messages and records: positioned by begin or end, and stepping stops at
// the end instead of reading past the last field. Every step and read goes to the object the
// handle holds now, which a change through the handle may have replaced, and fields may have
// gone from behind the position: any position at or past the count is the end.
template <class It, class H>
bool iterator_place(const H* h, It* it_out, bool at_end) {
    if (!holds(h) || !it_out) return false;
    it_out->source = h;
    it_out->pos = at_end ? h->ptr->count() : 0;
    it_out->ptr = decltype(it_out->ptr)(h->ptr, it_out->pos);
    it_out->initialized = true;
    return true;
}

template <class It>
bool iterator_next(It* it) {
    if (!it || !it->initialized) return false;
    const auto* object = it->source->ptr;
    if (it->pos < object->count()) ++it->pos;
    it->ptr = decltype(it->ptr)(object, it->pos);
    return true;
}

template <class It>
bool iterator_get_field(const It* it, RTFidFieldHandle* out) {
    if (!it || !it->initialized || !holds(out)) return false;
    *out->ptr = it->source->ptr->get_by_idx(it->pos);
    return true;
}

template <class It, class H>
bool iterator_is_end(const It* it, const H* h, bool* is_end) {
    if (!it || !it->initialized || !holds(h) || !is_end) return false;
    *is_end = it->pos >= h->ptr->count();
    return true;
}

}  // namespace quvrt_c

#endif
