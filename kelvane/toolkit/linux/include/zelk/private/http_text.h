#ifndef ZELK_PRIVATE_HTTP_TEXT_H
#define ZELK_PRIVATE_HTTP_TEXT_H

// Small text helpers shared by the HTTP message units.

#include <ctype.h>
#include <string.h>

#include <time.h>

#include <string>

#include "zelk/utils/string.h"

namespace QUV {
namespace detail {

// Seconds since 1970 of a date as HTTP and cookies write it; -1 when it cannot be read. Kept
// with the HTTP client, which owns the transfer library that reads it.
time_t parse_http_date(const std::string& text);

inline std::string lower_case(const std::string& s) {
    return to_lower(s);
}

inline bool is_space(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// First character that is not white space; stops at the terminating NUL.
inline const char* skip_space(const char* p) {
    return skip_ws(p);
}

// First white-space character or the terminating NUL.
inline const char* first_space(const char* p) {
    return first_ws(p);
}

// A header name or value may not hold a line break or a NUL.
inline bool is_header_safe(const std::string& s) {
    for (char c : s) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

// Finds `needle` in [hay, hay + len); null when absent.
inline const char* find_bytes(const char* hay, size_t len, const char* needle, size_t nlen) {
    if (nlen == 0 || len < nlen) return nullptr;
    const void* r = memmem(hay, len, needle, nlen);
    return static_cast<const char*>(r);
}

}  // namespace detail
}  // namespace QUV

#endif
