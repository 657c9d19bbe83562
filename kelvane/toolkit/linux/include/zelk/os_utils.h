#ifndef ZELK_OS_UTILS_H
#define ZELK_OS_UTILS_H

#include <stddef.h>
#include <stdio.h>

#include <ostream>
#include <string>

#include "zelk/export.h"
#include "zelk/sys/time.h"

namespace QUV {

// Stream formatters: build them inside the << expression that prints them; they keep pointers
// to the caller's data.
struct ZELK_API print_time {
    explicit print_time(sys_time_t val) : t(val), m(-1) {}
    print_time(sys_time_t val, int millis) : t(val), m(millis) {}
    sys_time_t t;
    int m;  // milliseconds, or -1 for none
};

struct ZELK_API args_dump {
    args_dump(int c, char** v) : argc(c), argv(v) {}
    int argc;
    char** argv;
};

struct ZELK_API hex_dump {
    hex_dump(const void* b, size_t s, size_t start = 0, size_t max_dump_size = 4294967295u)
        : buff(b), size(s), begin_addr(start), max_size(max_dump_size) {}
    const void* buff;
    size_t size;
    size_t begin_addr;
    size_t max_size;
};

ZELK_API std::ostream& operator<<(std::ostream& os, const print_time& v);
ZELK_API std::wostream& operator<<(std::wostream& os, const print_time& v);
ZELK_API std::ostream& operator<<(std::ostream& os, const args_dump& v);
ZELK_API std::wostream& operator<<(std::wostream& os, const args_dump& v);
ZELK_API std::ostream& operator<<(std::ostream& os, const hex_dump& v);
ZELK_API std::wostream& operator<<(std::wostream& os, const hex_dump& v);

// The hex dump through stdio, without the leading line feed; returns fflush's result.
ZELK_API int hexdump_file(const void* buff, int size, int start, FILE* fp);

// Writes `val` with a backslash before each of ( ) [ \ ] { | }.
ZELK_API std::ostream& escape_container_string(std::ostream& os, const std::string& val);
ZELK_API std::wostream& escape_container_string(std::wostream& os, const std::string& val);

namespace Detail {

// Writing wide text to a narrow stream through the global locale; characters the locale cannot
// encode are left out. Bring the operators in with `using namespace QUV::Detail::ZelkOStream`.
namespace ZelkOStream {

ZELK_API std::ostream& operator<<(std::ostream& stream, const std::wstring& x);
// A null text writes nothing.
ZELK_API std::ostream& operator<<(std::ostream& stream, const wchar_t* x);
ZELK_API std::ostream& operator<<(std::ostream& stream, wchar_t ch);

}  // namespace ZelkOStream

}  // namespace Detail

}  // namespace QUV

#endif
