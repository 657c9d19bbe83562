// String and number helpers: parsing, number text, case, white space, trimming and subject matching.
#include <ctype.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "zelk/buffers.h"
#include "zelk/utils/string.h"

namespace QUV {

// Small conversions and matchers for C strings, std::string and counted buffers. multisubjcmp()
// splits a list at '|' and hands each alternative to subjcmp(), which walks subject and pattern
// token by token. The itoa() overloads all end in the 64-bit one. The counted number readers share
// read_decimal(), and fast_atof() turns to library_atof() when the digits outgrow its integers.
// The :: prefix in the thin wrappers keeps them from calling themselves.
int strcasecmp(const char* s1, const char* s2) {
    return ::strcasecmp(s1, s2);
}

int strncasecmp(const char* s1, const char* s2, size_t n) {
    return ::strncasecmp(s1, s2, n);
}

// Bit positions count from 1: 12 gives 3, and 0 gives 0.
int ffs(int i) {
    return ::ffs(i);
}

// a is the subject, p the pattern. Only the first character of a pattern token is tested for a
// wildcard: '*' stands for one token, '>' for one or more, and '+' after a dot also for none, so
// "a.+" matches "a" while "a.>" does not.
bool subjcmp(const char* a, const char* p) {
    for (;;) {
        if (!*a && !*p) return true;
        const char* a_dot = strchr(a, '.');
        const char* p_dot = strchr(p, '.');
        const char ch = *p;
        if (a_dot) {
            if (!p_dot) return ch == '+' || ch == '>';
            if (ch == '+' || ch == '>') return true;
            if (ch != '*') {
                size_t alen = static_cast<size_t>(a_dot - a);
                if (alen != static_cast<size_t>(p_dot - p) || memcmp(a, p, alen) != 0) return false;
            }
            a = a_dot + 1;
            p = p_dot + 1;
            continue;
        }
        if (p_dot) {
            // Only a trailing "+" token may match the end of the subject.
            if (p_dot[1] != '+') return false;
            if (ch == '*') return true;
            size_t alen = strlen(a);
            return alen == static_cast<size_t>(p_dot - p) && memcmp(a, p, alen) == 0;
        }
        if (ch == '*' || ch == '+' || ch == '>') return true;
        return strcmp(a, p) == 0;
    }
}

// Alternatives are tried from left to right and the first match ends the search. The last one is
// compared in place, without a copy.
bool multisubjcmp(const char* actual_subj, const char* registered_subjects) {
    const char* s = registered_subjects;
    std::string piece;
    for (;;) {
        const char* bar = strchr(s, '|');
        if (!bar) return subjcmp(actual_subj, s);
        piece.assign(s, static_cast<size_t>(bar - s));
        if (subjcmp(actual_subj, piece.c_str())) return true;
        s = bar + 1;
    }
}

// Returns a pointer into path, valid only as long as path is. Leading dots go first, so ".profile"
// gives "profile"; a path that ends in a separator gives an empty name.
const char* get_basename(const char* path) {
    if (!path) return "";
    while (*path == '.') ++path;
    const char* result = path;
    for (const char* q = path; *q; ++q) {
        if (*q == '/' || *q == ':' || *q == '\\') result = q + 1;
    }
    return result;
}

const char* skip_ws(const char* str) {
    while (*str && isspace(static_cast<unsigned char>(*str))) ++str;
    return str;
}

const char* first_ws(const char* str) {
    while (*str && !isspace(static_cast<unsigned char>(*str))) ++str;
    return str;
}

std::string to_lower(const std::string& text) {
    std::string r(text);
    for (char& c : r) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return r;
}

// A leading zero alone does not mean octal: "-0x1F" gives 16, "010" gives 10.
int get_base(const char* pos) {
    if (*pos == '+' || *pos == '-') ++pos;
    return (pos[0] == '0' && (pos[1] == 'x' || pos[1] == 'X')) ? 16 : 10;
}

std::string& trim(std::string& src) {
    size_t end = src.size();
    while (end > 0 && isspace(static_cast<unsigned char>(src[end - 1]))) --end;
    src.erase(end);
    size_t start = 0;
    while (start < src.size() && isspace(static_cast<unsigned char>(src[start]))) ++start;
    src.erase(0, start);
    return src;
}

// Appends to what dest already holds, with no delimiter before the first token; empty tokens still
// get theirs.
void join(std::string* dest, const std::vector<std::string>& tokens, char delim) {
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i) dest->push_back(delim);
        dest->append(tokens[i]);
    }
}

std::string join(const std::vector<std::string>& tokens, char delim) {
    std::string result;
    join(&result, tokens, delim);
    return result;
}

// dest needs room for 21 bytes: up to 20 digits and the terminator, which the returned length
// leaves out.
size_t itoa(char* dest, uint64_t num) {
    if (num < 10) {
        dest[0] = static_cast<char>('0' + num);
        dest[1] = 0;
        return 1;
    }
    if (num < 100) {
        dest[0] = static_cast<char>('0' + num / 10);
        dest[1] = static_cast<char>('0' + num % 10);
        dest[2] = 0;
        return 2;
    }
    if (num < 1000) {
        dest[0] = static_cast<char>('0' + num / 100);
        dest[1] = static_cast<char>('0' + (num / 10) % 10);
        dest[2] = static_cast<char>('0' + num % 10);
        dest[3] = 0;
        return 3;
    }
    size_t n = 0;
    // Digits come out lowest first, 1234 as 4321, and the swap loop turns them round. Here num is
    // at least 1000, so n - 1 cannot wrap.
    while (num) {
        dest[n++] = static_cast<char>('0' + num % 10);
        num /= 10;
    }
    dest[n] = 0;
    for (size_t i = 0, j = n - 1; i < j; ++i, --j) {
        char t = dest[i];
        dest[i] = dest[j];
        dest[j] = t;
    }
    return n;
}

size_t itoa(char* dest, uint32_t num) {
    return itoa(dest, static_cast<uint64_t>(num));
}

size_t itoa(char* dest, int num) {
    if (num >= 0) return itoa(dest, static_cast<uint64_t>(num));
    *dest = '-';
    // Negated in unsigned arithmetic, so that INT_MIN has a magnitude too.
    return 1 + itoa(dest + 1, static_cast<uint64_t>(0u - static_cast<unsigned int>(num)));
}

namespace {

inline bool is_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Characters below '0' wrap to huge values, so the one test d > 9 rejects both sides of the digit
// range.
inline unsigned digit(char c) {
    return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';
}

// Reads the leading decimal digits of [c, c + size) after white space and zeros. Saturates at
// the 64-bit maximum, as the C library's strtoull does, instead of wrapping.
uint64_t read_decimal(const char* c, size_t size) {
    size_t i = 0;
    while (i < size && is_space(static_cast<unsigned char>(c[i]))) ++i;
    while (i < size && c[i] == '0') ++i;
    uint64_t v = 0;
    // Nineteen digits always fit; only longer runs need the overflow test.
    size_t fast_end = size - i > 19 ? i + 19 : size;
    for (; i < fast_end; ++i) {
        unsigned d = digit(c[i]);
        if (d > 9) return v;
        v = v * 10 + d;
    }
    for (; i < size; ++i) {
        unsigned d = digit(c[i]);
        if (d > 9) break;
        // Tested before multiplying: after 1844674407370955161 a 5 still fits and gives the
        // maximum itself, while a 6 saturates.
        if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
        v = v * 10 + d;
    }
    return v;
}

// Indexed by the number of fraction digits; fast_atof() lets at most nine through.
const double kPow10[10] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

// Server values always use '.', whatever numeric locale the application has set.
locale_t c_numeric_locale() {
    static const locale_t loc = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

}  // namespace

uint32_t fast_atoui32(const char* c, size_t size) {
    return static_cast<uint32_t>(read_decimal(c, size));
}

uint64_t fast_atoui64(const char* c, size_t size) {
    return read_decimal(c, size);
}

namespace {

// The C library's correctly rounded conversion, in the "C" locale whatever the application's
// is. The copy grows with the text, so no length can overrun it.
double library_atof(const char* ptr, size_t size) {
    TmpBuffer<256> copy;
    copy.append(ptr, size);
    locale_t loc = c_numeric_locale();
    // Should newlocale() fail, the conversion follows the application's locale.
    return loc ? strtod_l(copy.c_str(), nullptr, loc) : strtod(copy.c_str(), nullptr);
}

}  // namespace

double fast_atof(const char* ptr, size_t size) {
    if (size == 0) return 0.0;
    const char* dot = static_cast<const char*>(memchr(ptr, '.', size));
    // Nine digits are the most that are sure to fit the 32-bit frac, and the last index of kPow10.
    // The count takes in whatever follows the dot, trailing blanks too.
    if (dot && size - static_cast<size_t>(dot - ptr) - 1 > 9) return library_atof(ptr, size);
    const char* s = ptr;
    const char* e = dot ? dot : ptr + size;
    while (s < e && is_space(static_cast<unsigned char>(*s))) ++s;
    // The sign is kept apart so that it covers the fraction: "-0.5" has the integer part 0, which
    // could not carry it.
    bool negative = false;
    if (s < e && (*s == '-' || *s == '+')) {
        negative = *s == '-';
        ++s;
    }
    const uint64_t integer = read_decimal(s, static_cast<size_t>(e - s));
    // An integer part beyond 64 bits saturated: only the C library reads it exactly.
    if (integer == UINT64_MAX) return library_atof(ptr, size);
    double result = static_cast<double>(integer);
    if (dot) {
        const char* f = dot + 1;
        const char* fe = ptr + size;
        uint32_t frac = 0;
        size_t n = 0;
        // Only the digits scale the fraction: "12.50 " is 12.5, not 12.05.
        while (f + n < fe && digit(f[n]) <= 9) {
            frac = frac * 10 + digit(f[n]);
            ++n;
        }
        result += static_cast<double>(frac) / kPow10[n];
    }
    return negative ? -result : result;
}

// The four words are compared without regard to case. Other text counts as true when its leading
// number is not zero, so "2" is true and "on" is false.
template <>
bool from_string<bool>(const std::string& val) {
    if (::strcasecmp(val.c_str(), "false") == 0 || ::strcasecmp(val.c_str(), "no") == 0) return false;
    if (::strcasecmp(val.c_str(), "true") == 0 || ::strcasecmp(val.c_str(), "yes") == 0) return true;
    return static_cast<uint32_t>(strtol(val.c_str(), nullptr, 10)) != 0;
}

}  // namespace QUV
