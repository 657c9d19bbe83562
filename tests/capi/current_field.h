#ifndef QUVRT_TESTS_CAPI_CURRENT_FIELD_H
#define QUVRT_TESTS_CAPI_CURRENT_FIELD_H

// The field a message or record iterator stands on, read through the C functions as
// "fid=value" ("<none>" for a value it cannot give).

#include <string>

#include "quvrt_c.h"

namespace capi_test {

// `get` is RT_Message_field_iterator_get_field or RT_Record_field_iterator_get_field.
template <class It>
std::string current_field(bool (*get)(const It*, RTFidFieldHandle*), const It* it) {
    RTFidFieldHandle* ff = RT_FidField_new();
    RTFieldHandle* v = RT_Field_new();
    int fid = -1, n = 0;
    const char* p = nullptr;
    get(it, ff);
    RT_FidField_fid(ff, &fid);
    RT_FidField_data(ff, v);
    RT_Field_str(v, &p, &n);
    std::string out = std::to_string(fid) + "=" + (p ? std::string(p, static_cast<size_t>(n)) : "<none>");
    RT_Field_delete(v);
    RT_FidField_delete(ff);
    return out;
}

}  // namespace capi_test

#endif
