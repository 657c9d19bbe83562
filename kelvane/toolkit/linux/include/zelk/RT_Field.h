#ifndef ZELK_RT_FIELD_H
#define ZELK_RT_FIELD_H

#include <stdint.h>

#include <ostream>
#include <string>

#include "zelk/export.h"

namespace QUV {

// Counted decimal text to numbers; at most `s` bytes are read and nothing is allocated.
ZELK_API int str_to_int(const char* p, int s);
ZELK_API unsigned int str_to_uint(const char* p, int s);
ZELK_API double str_to_double(const char* p, int s);
ZELK_API int64_t str_to_int64(const char* p, int s);
ZELK_API uint64_t str_to_uint64(const char* p, int s);

// A read-only view of one value inside a message or record: valid only until that owner
// changes. Absent (null ptr), present and empty (size 0) and present with data are distinct.
struct RT_Field {
    RT_Field() : ptr(nullptr), size(0) {}
    RT_Field(const char* p, int s) : ptr(p), size(s) {}

    std::string to_string() const {
        return ptr && size > 0 ? std::string(ptr, static_cast<size_t>(size)) : std::string();
    }
    int to_int() const { return str_to_int(ptr, size); }
    unsigned int to_uint() const { return str_to_uint(ptr, size); }
    double to_double() const { return str_to_double(ptr, size); }
    int64_t to_int64() const { return str_to_int64(ptr, size); }
    uint64_t to_uint64() const { return str_to_uint64(ptr, size); }
    operator bool() const { return ptr != nullptr; }
    bool empty() const { return size == 0; }

    const char* ptr;
    int size;
};

struct RT_FidField {
    RT_FidField() : fid(0) {}
    RT_FidField(int id, const RT_Field& v) : fid(id), data(v) {}

    int fid;
    RT_Field data;
};

std::ostream& operator<<(std::ostream& os, const RT_Field& v);
std::ostream& operator<<(std::ostream& os, const RT_FidField& f);

}  // namespace QUV

#include "zelk/detail/RT_Field_inl.h"

#endif
