// Formatting for log lines and dumps: hex dumps, times and escaped text.
#include <ctype.h>
#include <time.h>

#include <locale>

#include "zelk/os_utils.h"

namespace QUV {

namespace {

// Formats times, argument lists, hex dumps and escaped or wide text for output. The put_ templates
// hold the formatting once for narrow and wide streams, and the public functions pick the
// character type. put_time() and put_hex() build plain char text in a local buffer and hand it to
// write_narrow(), which widens it where the stream needs that. hexdump_file() prints a similar
// dump through stdio, while write_wide() goes the other way and encodes wide text for a narrow
// stream.
template <typename CharT>
std::basic_ostream<CharT>& write_narrow(std::basic_ostream<CharT>& os, const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) os << os.widen(s[i]);
    return os;
}

// Chosen over the template for narrow streams, so the text goes out in one write. It must stand
// before the templates that call it, as lookup from them would not find a later overload.
std::ostream& write_narrow(std::ostream& os, const char* s, size_t n) {
    return os.write(s, static_cast<std::streamsize>(n));
}

template <typename CharT>
std::basic_ostream<CharT>& put_time(std::basic_ostream<CharT>& os, const print_time& v) {
    // A time past what the calendar can hold prints as zeros rather than stack garbage.
    struct tm tmv = {};
    sys_time_t t = v.t;
    if (localtime_r(&t, &tmv) == nullptr) tmv = tm();
    // Two digits of the year itself, also before 1900 and before year 0 (tm_year is then negative).
    const int yy = static_cast<int>(((tmv.tm_year + 1900LL) % 100 + 100) % 100);
    char buf[64];
    int n;
    // A negative millisecond value means that there is none, and the fraction is left out. A value
    // of 7 prints as .007.
    if (v.m >= 0)
        n = snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d.%03d", tmv.tm_mon + 1, tmv.tm_mday, yy, tmv.tm_hour,
                     tmv.tm_min, tmv.tm_sec, v.m);
    else
        n = snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d", tmv.tm_mon + 1, tmv.tm_mday, yy, tmv.tm_hour,
                     tmv.tm_min, tmv.tm_sec);
    if (n < 0) n = 0;
    // snprintf() returns the length the full text would have had, so after a cut it has to be
    // brought back to the 63 characters in the buffer.
    if (n >= static_cast<int>(sizeof buf)) n = sizeof buf - 1;
    return write_narrow(os, buf, static_cast<size_t>(n));
}

template <typename CharT>
std::basic_ostream<CharT>& put_args(std::basic_ostream<CharT>& os, const args_dump& v) {
    // Two arguments a and b print as " argc:2 { {a}, {b} }".
    os << " argc:" << v.argc << " { ";
    for (int i = 0; i < v.argc; ++i) {
        os << (i ? ", {" : "{");
        if (v.argv[i] == nullptr) {
            // As writing a null C string does.
            os.setstate(std::ios_base::badbit);
        } else {
            os << v.argv[i];
        }
        os << "}";
    }
    os << " }";
    return os;
}

template <typename CharT>
std::basic_ostream<CharT>& put_hex(std::basic_ostream<CharT>& os, const hex_dump& v) {
    static const char kHex[] = "0123456789abcdef";
    const unsigned char* p = static_cast<const unsigned char*>(v.buff);
    size_t n = v.size < v.max_size ? v.size : v.max_size;
    std::ios_base::fmtflags flags = os.flags();
    CharT fill = os.fill();
    std::streamsize width = os.width();
    // A width set by the caller would otherwise pad the first thing written. It is kept and put
    // back at the end, along with flags and fill.
    os.width(0);
    // Only a dump from address 0 starts on a new line, so one printed in several pieces continues
    // without gaps.
    if (v.begin_addr == 0) os << os.widen('\n');
    // Each line is formatted into a small buffer: offset, 16 byte columns, text column.
    char line[128];
    for (size_t off = 0; off < n; off += 16) {
        size_t cnt = n - off < 16 ? n - off : 16;
        int len = snprintf(line, sizeof line, "%04zx    ", v.begin_addr + off);
        if (len < 0) len = 0;
        size_t pos = static_cast<size_t>(len);
        for (size_t i = 0; i < 16; ++i) {
            // A short last line is filled with blanks to keep the text column aligned: of 20
            // bytes, the second line shows 4 and leaves 12 places empty.
            if (i < cnt) {
                line[pos++] = kHex[p[off + i] >> 4];
                line[pos++] = kHex[p[off + i] & 0xf];
                line[pos++] = ' ';
            } else {
                line[pos++] = ' ';
                line[pos++] = ' ';
                line[pos++] = ' ';
            }
            if (i == 7) line[pos++] = ' ';
        }
        line[pos++] = ' ';
        line[pos++] = ' ';
        line[pos++] = '|';
        for (size_t i = 0; i < 16; ++i) {
            if (i < cnt)
                line[pos++] = isprint(p[off + i]) ? static_cast<char>(p[off + i]) : '.';
            else
                line[pos++] = ' ';
        }
        line[pos++] = '|';
        line[pos++] = '\n';
        write_narrow(os, line, pos);
    }
    os.flags(flags);
    os.fill(fill);
    os.width(width);
    return os;
}

template <typename CharT>
std::basic_ostream<CharT>& put_escaped(std::basic_ostream<CharT>& os, const std::string& val) {
    // Puts a backslash before each bracket, brace, bar and backslash, so a[1]|b becomes a\[1\]\|b.
    for (char c : val) {
        switch (c) {
            case '(':
            case ')':
            case '[':
            case '\\':
            case ']':
            case '{':
            case '|':
            case '}':
                os << os.widen('\\');
                break;
            default:
                break;
        }
        os << os.widen(c);
    }
    return os;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const print_time& v) {
    return put_time(os, v);
}
std::wostream& operator<<(std::wostream& os, const print_time& v) {
    return put_time(os, v);
}
std::ostream& operator<<(std::ostream& os, const args_dump& v) {
    return put_args(os, v);
}
std::wostream& operator<<(std::wostream& os, const args_dump& v) {
    return put_args(os, v);
}
std::ostream& operator<<(std::ostream& os, const hex_dump& v) {
    put_hex(os, v);
    // The narrow version flushes after the dump; the wide one does not.
    return os.flush();
}
std::wostream& operator<<(std::wostream& os, const hex_dump& v) {
    return put_hex(os, v);
}
std::ostream& escape_container_string(std::ostream& os, const std::string& val) {
    return put_escaped(os, val);
}
std::wostream& escape_container_string(std::wostream& os, const std::string& val) {
    return put_escaped(os, val);
}

// A size of 0 or less prints no lines. The result is that of fflush(): 0, or EOF on failure.
int hexdump_file(const void* buff, int size, int start, FILE* fp) {
    const unsigned char* p = static_cast<const unsigned char*>(buff);
    // The counter and the offsets are wider than int: both pass INT_MAX near the end of a large
    // dump or after a large start. Offsets print modulo 2^32, as the int they extend.
    for (long long off = 0; off < size; off += 16) {
        const int cnt = size - off < 16 ? static_cast<int>(size - off) : 16;
        char text[17];
        fprintf(fp, "%.4x    ", static_cast<unsigned int>(start + off));
        for (int i = 0; i < 16; ++i) {
            if (i < cnt) {
                fprintf(fp, "%.2x ", p[off + i]);
                text[i] = isprint(p[off + i]) ? static_cast<char>(p[off + i]) : '.';
            } else {
                fputs("   ", fp);
                text[i] = ' ';
            }
            if (i == 7) fputc(' ', fp);
        }
        text[16] = 0;
        fprintf(fp, "  |%s|\n", text);
    }
    return fflush(fp);
}

namespace Detail {

namespace {

std::ostream& write_wide(std::ostream& stream, const wchar_t* begin, const wchar_t* end) {
    typedef std::codecvt<wchar_t, char, mbstate_t> cvt_t;
    // Copies the global locale, and must outlive `cvt`, which refers to a facet inside it.
    std::locale loc;
    const cvt_t& cvt = std::use_facet<cvt_t>(loc);
    char out[256];
    mbstate_t state = mbstate_t();
    const wchar_t* from = begin;
    while (from < end) {
        const wchar_t* from_next = from;
        char* to_next = out;
        std::codecvt_base::result r = cvt.out(state, from, end, from_next, out, out + sizeof out, to_next);
        // Written before the result is examined, since characters converted ahead of an error or a
        // full buffer must still go out. Text longer than the 256 bytes takes further rounds.
        if (to_next > out) stream.write(out, to_next - out);
        if (r == std::codecvt_base::error) {
            // Skip the character that cannot be encoded and go on after it.
            from = from_next + 1;
            // After an error the conversion state is unspecified, so the next character starts
            // from a fresh one.
            state = mbstate_t();
        } else if (r == std::codecvt_base::noconv) {
            for (const wchar_t* q = from; q < end; ++q) stream.put(static_cast<char>(*q));
            break;
        } else {
            // Without this exit, an incomplete conversion that takes nothing and gives nothing
            // would repeat forever.
            if (from_next == from && to_next == out) break;  // no progress
            from = from_next;
        }
    }
    return stream;
}

}  // namespace

namespace ZelkOStream {

std::ostream& operator<<(std::ostream& stream, const std::wstring& x) {
    return write_wide(stream, x.data(), x.data() + x.size());
}

std::ostream& operator<<(std::ostream& stream, const wchar_t* x) {
    // A null pointer writes nothing and leaves the stream's state alone, unlike a null argument in
    // put_args().
    if (x == nullptr) return stream;
    const wchar_t* e = x;
    while (*e) ++e;
    return write_wide(stream, x, e);
}

std::ostream& operator<<(std::ostream& stream, wchar_t ch) {
    return write_wide(stream, &ch, &ch + 1);
}

}  // namespace ZelkOStream

}  // namespace Detail

}  // namespace QUV
