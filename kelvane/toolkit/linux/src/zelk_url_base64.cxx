// URL encoding and Base64 coding.
#include <ctype.h>
#include <string.h>

#include "zelk/private/log_macros.h"
#include "zelk/utils/url_base64.h"

namespace QUV {

namespace {

// Base64 warnings belong to the string utilities.
const char* const kSrc = "src/zelk_string_utils";

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kHexDigits[] = "0123456789ABCDEF";

// Markers that share a byte with decoded values. They lie above 63, so they can never be mistaken
// for six bits of data.
enum : unsigned char { B64_PAD = 100, B64_END = 101, B64_SKIP = 102 };

// Constant-initialised, so that static constructors elsewhere may already use them.
struct Base64Reverse {
    unsigned char v[256];
    constexpr Base64Reverse() : v() {
        // Everything starts as skippable, then the alphabet and '=' overwrite their slots. Line
        // breaks and other foreign bytes therefore drop out during decoding.
        for (int c = 0; c < 256; ++c) v[c] = B64_SKIP;
        for (unsigned char i = 0; i < 64; ++i) v[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
        v[static_cast<unsigned char>('=')] = B64_PAD;
    }
};
constexpr Base64Reverse kBase64Reverse;

// Marks the bytes that escape_url copies unchanged. The explicit ranges do not depend on the
// locale, and bytes from 0x80 up stay false, so UTF-8 text is escaped byte by byte.
struct UnreservedTable {
    bool v[256];
    constexpr UnreservedTable() : v() {
        for (int c = 0; c < 256; ++c)
            v[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        const char marks[] = "-_.!~*'()";
        for (int i = 0; marks[i]; ++i) v[static_cast<unsigned char>(marks[i])] = true;
    }
};
constexpr UnreservedTable kUnreserved;

// Any byte gives a value; only hex digits give a meaningful one.
inline unsigned char hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
    return static_cast<unsigned char>(c & 0x0F);
}

// Joins two hex digits, high one first: '4' and '1' give 0x41, the letter A.
inline char decode_pair(char hi, char lo) {
    return static_cast<char>((hex_value(hi) << 4) | hex_value(lo));
}

// Decoding happens after the piece has been cut out, so an escaped separator inside it cannot move
// the cut. A null dest means the caller does not want this part.
inline void assign_decoded(std::string* dest, const char* b, const char* e) {
    if (!dest) return;
    dest->assign(b, static_cast<size_t>(e - b));
    unescape_url(*dest);
}

inline void assign_raw(std::string* dest, const char* b, const char* e) {
    if (dest) dest->assign(b, static_cast<size_t>(e - b));
}

// Absent parts are emptied, so a reused string does not keep text from an earlier URL.
inline void clear(std::string* dest) {
    if (dest) dest->clear();
}

// Scheme and authority, shared by split_url and split_uri; returns where the path starts.
const char* split_scheme_and_authority(const char* url, std::string* protocol, std::string* host_port,
                                       std::string* user, std::string* passwd) {
    const char* p = url;
    while (*p && *p != ':' && *p != '/') ++p;
    // A ':' counts as the end of a scheme only if it comes before the first '/'. For "/a:b" the
    // scan stops at once and there is no scheme.
    if (*p == ':') {
        assign_decoded(protocol, url, p);
        ++p;
    } else {
        clear(protocol);
        // The scan has passed over text that belongs to the path, so go back to the start.
        p = url;
    }
    // Without "//" there is no authority, and everything from p on is path.
    if (p[0] == '/' && p[1] == '/') {
        const char* host_s = p + 2;
        const char* host_e = host_s;
        while (*host_e && *host_e != '/' && *host_e != '?' && *host_e != '#') ++host_e;
        split_hostname(host_s, host_e, host_port, user, passwd);
        return host_e;
    }
    clear(host_port);
    clear(user);
    clear(passwd);
    return p;
}

}  // namespace

// Works on the range from host_s up to host_e, which need not be terminated. "joe:p%40ss@host:80"
// gives user "joe", password "p@ss" and host_port "host:80"; the escaped %40 is not seen as the
// separating '@'.
void split_hostname(const char* host_s, const char* host_e, std::string* host_port, std::string* user,
                    std::string* pwd) {
    const char* at = static_cast<const char*>(memchr(host_s, '@', static_cast<size_t>(host_e - host_s)));
    if (!at) {
        assign_decoded(host_port, host_s, host_e);
        clear(user);
        clear(pwd);
        return;
    }
    assign_decoded(host_port, at + 1, host_e);
    // The search stops at the '@', so the colon before a port is never taken for the one before a
    // password.
    const char* colon = static_cast<const char*>(memchr(host_s, ':', static_cast<size_t>(at - host_s)));
    if (colon) {
        assign_decoded(user, host_s, colon);
        assign_decoded(pwd, colon + 1, at);
    } else {
        assign_decoded(user, host_s, at);
        clear(pwd);
    }
}

// Path and query are stored still escaped, so that they can be split at '/', '&' and '=' before
// decoding; the fragment has no further parts and is decoded here. The '?' and '#' themselves are
// not stored.
void split_url(const char* url, std::string* protocol, std::string* host_port, std::string* user,
               std::string* passwd, std::string* path, std::string* query, std::string* fragment) {
    const char* p = split_scheme_and_authority(url, protocol, host_port, user, passwd);
    const char* path_e = p;
    while (*path_e && *path_e != '?' && *path_e != '#') ++path_e;
    assign_raw(path, p, path_e);
    p = path_e;
    if (*p == '?') {
        const char* query_e = ++p;
        while (*query_e && *query_e != '#') ++query_e;
        assign_raw(query, p, query_e);
        p = query_e;
    } else {
        clear(query);
    }
    if (*p == '#') {
        ++p;
        assign_decoded(fragment, p, p + strlen(p));
    } else {
        clear(fragment);
    }
}

// Unlike split_url, leaves any query and fragment attached to the path, still escaped.
void split_uri(const char* url, std::string* protocol, std::string* host_port, std::string* user,
               std::string* passwd, std::string* path) {
    const char* p = split_scheme_and_authority(url, protocol, host_port, user, passwd);
    if (path) path->assign(p);
}

// Decodes in place, which works because w never gets ahead of r: each step writes one byte and
// reads one or three. Returns the new length.
size_t unescape_url(std::string& str) {
    const size_t n = str.size();
    size_t w = 0;
    for (size_t r = 0; r < n; ++w) {
        const char c = str[r];
        if (c == '+') {
            str[w] = ' ';
            ++r;
        } else if (c == '%' && n - r > 2) {
            str[w] = decode_pair(str[r + 1], str[r + 2]);
            r += 3;
        } else {
            str[w] = c;
            ++r;
        }
    }
    str.resize(w);
    return w;
}

// Changes case after decoding, so escaped letters are converted too: "%41" becomes 'a' with
// to_lower set and 'A' without it.
size_t unescape_url(std::string& str, bool to_lower) {
    const size_t n = str.size();
    size_t w = 0;
    for (size_t r = 0; r < n; ++w) {
        char c = str[r];
        if (c == '+') {
            str[w] = ' ';
            ++r;
            // The loop header still advances w here, so the space just written is kept.
            continue;
        }
        if (c == '%' && n - r > 2) {
            c = decode_pair(str[r + 1], str[r + 2]);
            r += 3;
        } else {
            ++r;
        }
        // tolower and toupper require a value in the unsigned char range; a negative char would be
        // undefined behaviour.
        const int u = static_cast<unsigned char>(c);
        str[w] = static_cast<char>(to_lower ? tolower(u) : toupper(u));
    }
    str.resize(w);
    return w;
}

// For terminated buffers. The result is never longer than the input, so it fits in place, but a
// decoded "%00" puts a NUL inside the text, and then only the returned length covers it all.
size_t unescape_url(char* str) {
    size_t w = 0;
    size_t r = 0;
    while (str[r]) {
        const char c = str[r];
        if (c == '+') {
            str[w++] = ' ';
            ++r;
        } else if (c == '%' && str[r + 1] && str[r + 2]) {
            str[w++] = decode_pair(str[r + 1], str[r + 2]);
            r += 3;
        } else {
            str[w++] = c;
            ++r;
        }
    }
    str[w] = '\0';
    return w;
}

// A space becomes "%20" and a '+' becomes "%2B", so unescape_url restores both. A '%' is escaped
// as well, so calling this twice escapes twice.
std::string& escape_url(std::string& url) {
    size_t first = 0;
    while (first < url.size() && kUnreserved.v[static_cast<unsigned char>(url[first])]) ++first;
    // Nothing to escape: the string is returned without building a copy.
    if (first == url.size()) return url;
    std::string out(url, 0, first);
    out.reserve(url.size() + 16);
    for (size_t i = first; i < url.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (kUnreserved.v[c]) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 0x0F];
        }
    }
    url.swap(out);
    return url;
}

// Takes one segment per call: "a/b" gives "a" and a pointer to "b", then "b" and a pointer to the
// terminator, then nullptr. The nullptr call leaves dest alone, and a leading '/' first gives an
// empty segment.
const char* parse_path_variable(const char* ptr, std::string* dest) {
    if (!*ptr) return nullptr;
    const char* e = ptr;
    while (*e && *e != '/') ++e;
    assign_decoded(dest, ptr, e);
    return *e ? e + 1 : e;
}

// Yields one variable per call as ranges into the input, still escaped. For "a=1&b" the first call
// gives a and 1; the second gives b with an empty value and returns end, and the third returns
// nullptr.
const char* parse_query_variable(const char* start, const char* end, const char** name_beg, const char** name_end,
                                 const char** val_beg, const char** val_end) {
    if (start >= end) {
        *name_beg = *name_end = *val_beg = *val_end = start;
        return nullptr;
    }
    const char* var_e = start;
    while (var_e < end && *var_e != '&') ++var_e;
    const char* eq = start;
    while (eq < var_e && *eq != '=') ++eq;
    *name_beg = start;
    *name_end = eq;
    // Only the first '=' separates, so "a=1=2" has the value "1=2".
    if (eq < var_e) {
        *val_beg = eq + 1;
    } else {
        *val_beg = var_e;
    }
    *val_end = var_e;
    return var_e < end ? var_e + 1 : end;
}

// Exact output size without a terminator. With line breaks, 57 bytes make 76 characters and no
// break; 58 make 80 characters plus one CR LF, 82 in all.
size_t base64_encode_size(size_t src_len, bool insertNewLines) {
    if (src_len == 0) return 0;
    const size_t n = 4 * ((src_len + 2) / 3);
    return insertNewLines ? n + 2 * ((n - 1) / 76) : n;
}

// dest must hold base64_encode_size bytes for the same arguments; no NUL is added.
size_t base64_encode(void* dest, const void* src, size_t size, bool insertNewLines) {
    const unsigned char* in = static_cast<const unsigned char*>(src);
    unsigned char* out = static_cast<unsigned char*>(dest);
    size_t w = 0;
    size_t line = 0;
    size_t i = 0;
    // i never exceeds size, so the unsigned subtraction cannot wrap.
    for (; size - i >= 3; i += 3) {
        const unsigned int v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out[w++] = kBase64Alphabet[(v >> 18) & 0x3F];
        out[w++] = kBase64Alphabet[(v >> 12) & 0x3F];
        out[w++] = kBase64Alphabet[(v >> 6) & 0x3F];
        out[w++] = kBase64Alphabet[v & 0x3F];
        line += 4;
        // The last line is left unterminated.
        if (insertNewLines && line == 76 && i + 3 < size) {
            out[w++] = '\r';
            out[w++] = '\n';
            line = 0;
        }
    }
    const size_t rest = size - i;
    // One or two bytes are left, and zero bits fill the group. A lone 'A' (0x41) gives the values
    // 16 and 16, hence "QQ=="; "AB" gives "QUI=".
    if (rest) {
        const unsigned int v = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
        out[w++] = kBase64Alphabet[(v >> 18) & 0x3F];
        out[w++] = kBase64Alphabet[(v >> 12) & 0x3F];
        out[w++] = rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
        out[w++] = '=';
    }
    return w;
}

// Returns the next meaningful value and moves idx_src past it and any skipped bytes. B64_END means
// that the input ran out.
unsigned char revchar(const unsigned char* src, size_t& idx_src, const size_t& size) {
    while (idx_src < size) {
        const unsigned char v = kBase64Reverse.v[src[idx_src++]];
        if (v != B64_SKIP) return v;
    }
    return B64_END;
}

// Returns the number of bytes written, or 0 on failure. A failure can come after some groups were
// stored, so dest may already have been changed.
size_t base64_decode(void* dest, const void* src, size_t size) {
    if (size == 0) return 0;
    const unsigned char* in = static_cast<const unsigned char*>(src);
    unsigned char* out = static_cast<unsigned char*>(dest);
    size_t count = 0;
    size_t idx = 0;
    for (;;) {
        const unsigned char c1 = revchar(in, idx, size);
        if (c1 == B64_PAD) {
            ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "failing early on '='\n");
            return 0;
        }
        // A group needs more than this character, so reaching the end of input here means it was
        // cut short.
        if (c1 == B64_END || idx >= size) {
            ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "failing early on length\n");
            return 0;
        }
        const unsigned char c2 = revchar(in, idx, size);
        if (c2 == B64_PAD) {
            ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "failing early on '='\n");
            return 0;
        }
        if (c2 == B64_END || idx >= size) {
            ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "failing early on length\n");
            return 0;
        }
        // Six bits of c1 and the top two of c2: in "QQ==" both are 16, giving 64 + 1 = 65, the
        // letter A.
        out[count] = static_cast<unsigned char>((c1 << 2) | (c2 >> 4));
        const unsigned char c3 = revchar(in, idx, size);
        if (c3 == B64_PAD) {
            if (idx >= size) {
                ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "failing early on length\n");
                return 0;
            }
            // A missing second '=' only causes a warning; the byte already decoded still counts.
            if (revchar(in, idx, size) != B64_PAD)
                ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "there should be two '=' at end, not one\n");
            return count + 1;
        }
        if (c3 == B64_END || idx >= size) {
            ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "failing early on length\n");
            return 0;
        }
        out[count + 1] = static_cast<unsigned char>((c2 << 4) | (c3 >> 2));
        const unsigned char c4 = revchar(in, idx, size);
        // A single '=' closes a group of two bytes, and whatever follows it is not read.
        if (c4 == B64_PAD) return count + 2;
        if (c4 == B64_END) {
            ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "failing early on length\n");
            return 0;
        }
        out[count + 2] = static_cast<unsigned char>((c3 << 6) | c4);
        count += 3;
        // Stopping here keeps complete input from entering another round, which would report it as
        // too short.
        if (idx >= size) return count;
    }
}

}  // namespace QUV
