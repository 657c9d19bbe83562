#ifndef ZELK_UTILS_STRING_H
#define ZELK_UTILS_STRING_H

#include <stddef.h>
#include <stdint.h>

#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "zelk/export.h"
#include "zelk/utils/url_base64.h"

namespace QUV {

ZELK_API int strcasecmp(const char* s1, const char* s2);
ZELK_API int strncasecmp(const char* s1, const char* s2, size_t n);
ZELK_API int ffs(int i);

// Matches a dot-separated subject against a pattern: '*' is one token, '>' one or more, '+'
// zero or more. Case-sensitive.
ZELK_API bool subjcmp(const char* actual_subj, const char* register_subj);
// As subjcmp against any of the '|'-separated patterns.
ZELK_API bool multisubjcmp(const char* actual_subj, const char* registered_subjects);

// The text after the last '/', ':' or '\\' (leading dots skipped); a pointer into `path`.
ZELK_API const char* get_basename(const char* path);
ZELK_API const char* skip_ws(const char* str);
// The first white-space character (isspace) of `str`, or its terminating NUL.
ZELK_API const char* first_ws(const char* str);
// A copy with every byte passed through the C library's tolower.
ZELK_API std::string to_lower(const std::string& text);
ZELK_API int get_base(const char* pos);
ZELK_API std::string& trim(std::string& src);

ZELK_API void join(std::string* dest, const std::vector<std::string>& tokens, char delim);
ZELK_API std::string join(const std::vector<std::string>& tokens, char delim);

// Writes the decimal digits and a NUL; returns the digit count. Room: 21 and 11 bytes.
ZELK_API size_t itoa(char* dest, uint64_t num);
ZELK_API size_t itoa(char* dest, uint32_t num);
// A negative number gets a minus sign first, counted in the result. Room: 12 bytes.
ZELK_API size_t itoa(char* dest, int num);

// Counted decimal readers (no NUL needed). Leading white space and zeros are skipped and
// reading stops at the first byte that is not a digit; a value too large for the type
// saturates at the 64-bit maximum and the 32-bit form keeps the low 32 bits.
ZELK_API uint32_t fast_atoui32(const char* c, size_t size);
ZELK_API uint64_t fast_atoui64(const char* c, size_t size);
ZELK_API double fast_atof(const char* ptr, size_t size);

template <typename InsertIterator>
size_t split(InsertIterator dest, const char* src, char delim, bool trim_ws = false, bool skip_empty = false) {
    size_t n = 0;
    const char* p = src;
    for (;;) {
        const char* e = p;
        while (*e && *e != delim) ++e;
        std::string piece(p, static_cast<size_t>(e - p));
        if (trim_ws) trim(piece);
        if (!(skip_empty && piece.empty())) {
            *dest++ = piece;
            ++n;
        }
        if (!*e) break;
        p = e + 1;
    }
    return n;
}

// Plain decimal digits whatever locale the application has made global.
template <typename T>
std::string to_string(const T& val) {
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os << val;
    return os.str();
}
inline std::string to_string(const char* val) {
    return val ? std::string(val) : std::string();
}
inline std::string to_string(char* val) {
    return val ? std::string(val) : std::string();
}

template <typename T>
T from_string(const std::string& val) {
    T result = T();
    std::istringstream is(val);
    is >> result;
    return result;
}
// "true"/"yes" and "false"/"no" in any case; otherwise a non-zero decimal number is true.
template <>
ZELK_API bool from_string<bool>(const std::string& val);
// A text stays whole: a stream would stop at its first blank.
template <>
inline std::string from_string<std::string>(const std::string& val) {
    return val;
}

}  // namespace QUV

#endif
