// A field value read as a number: the text-to-number conversions behind RT_Field.

#include <ctype.h>

#include "zelk/RT_Field.h"
#include "zelk/utils/string.h"

namespace QUV {

namespace {

// Leading white space and one sign byte; the digits go to the unsigned reader, and a minus
// negates in the result's own width.
template <typename U, U (*Read)(const char*, size_t)>
U read_signed(const char* p, int s) {
    if (!p || s <= 0) return 0;
    while (s > 0 && isspace(static_cast<unsigned char>(*p))) {
        ++p;
        --s;
    }
    if (s == 0) return 0;
    if (*p == '-') return static_cast<U>(U(0) - Read(p + 1, static_cast<size_t>(s - 1)));
    if (*p == '+') return Read(p + 1, static_cast<size_t>(s - 1));
    return Read(p, static_cast<size_t>(s));
}

}  // namespace

int str_to_int(const char* p, int s) { return static_cast<int>(read_signed<uint32_t, fast_atoui32>(p, s)); }

int64_t str_to_int64(const char* p, int s) { return static_cast<int64_t>(read_signed<uint64_t, fast_atoui64>(p, s)); }

unsigned int str_to_uint(const char* p, int s) {
    if (!p || s <= 0) return 0;
    return fast_atoui32(p, static_cast<size_t>(s));
}

uint64_t str_to_uint64(const char* p, int s) {
    if (!p || s <= 0) return 0;
    return fast_atoui64(p, static_cast<size_t>(s));
}

double str_to_double(const char* p, int s) {
    if (!p || s <= 0) return 0.0;
    return fast_atof(p, static_cast<size_t>(s));
}

}  // namespace QUV
