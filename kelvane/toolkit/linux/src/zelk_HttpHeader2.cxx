// HTTP header fields: ordered name/value pairs, parsing and formatting.
#include "zelk/HttpHeader2.h"

#include <ctype.h>
#include <string.h>

#include "zelk/private/http_text.h"
#include "zelk/private/log_macros.h"

namespace QUV {

namespace {

const char* const kSrc = "src/zelk_HttpHeader2";

// Each field's share of the text form: name, ": ", value and CR LF.
inline size_t field_len(const std::string& name, const std::string& value) {
    // For a field Host with value a this gives 4 + 1 + 4 = 9 bytes.
    return name.size() + value.size() + 4;
}

void log_refused() {
    // The texts themselves stay out of the log: they may carry credentials.
    ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cannot set HttpHeader2 field. Name or value contains CR, LF or NUL.\n");
}

}  // namespace

// m_len is the size of the text form with its closing NUL, so an empty header counts 1 and one
// 9-byte field makes it 10. Every change to m_headers has to adjust m_len and the index m_searcher
// with it.
HttpHeader2::HttpHeader2() : m_len(1) {}

// The index holds iterators into the list it was built from. A copied index would still point into
// the other object's fields, so it is built anew over the copied list.
HttpHeader2::HttpHeader2(const HttpHeader2& other) : m_headers(other.m_headers), m_len(other.m_len) {
    rebuild_index();
}

HttpHeader2& HttpHeader2::operator=(const HttpHeader2& other) {
    if (this != &other) {
        m_headers = other.m_headers;
        m_len = other.m_len;
        rebuild_index();
    }
    return *this;
}

void HttpHeader2::rebuild_index() {
    m_searcher.clear();
    for (FieldList::iterator it = m_headers.begin(); it != m_headers.end(); ++it) {
        // Keys are lower-case names, which makes lookups ignore case while m_headers keeps the
        // spelling and the order of the fields.
        m_searcher[detail::lower_case(it->first)] = it;
    }
}

bool HttpHeader2::exists(const std::string& name) const {
    return m_searcher.find(detail::lower_case(name)) != m_searcher.end();
}

// When the name is missing, value keeps what the caller had in it.
bool HttpHeader2::get_helper(const std::string& name, std::string& value) const {
    auto it = m_searcher.find(detail::lower_case(name));
    if (it == m_searcher.end()) return false;
    value = it->second->second;
    return true;
}

// Both texts are checked before anything changes, so a refused call leaves the header as it was.
// Replacing a value keeps the field's place and the spelling its name was first given.
int HttpHeader2::set_helper(const std::string& name, const std::string& value) {
    if (!detail::is_header_safe(name) || !detail::is_header_safe(value)) {
        log_refused();
        return -1;
    }
    std::string key = detail::lower_case(name);
    auto it = m_searcher.find(key);
    if (it == m_searcher.end()) {
        m_headers.emplace_back(name, value);
        m_searcher.emplace(std::move(key), std::prev(m_headers.end()));
        m_len += field_len(name, value);
    } else {
        Field& f = *it->second;
        // The old length must come off before the value is overwritten. Changing a to abcd under
        // Host takes off 9 and adds 12.
        m_len -= field_len(f.first, f.second);
        f.second = value;
        m_len += field_len(f.first, f.second);
    }
    return 0;
}

// Joins repeated fields into one, separated by a comma: appending b to a field that holds a gives
// a,b and raises m_len by 2.
int HttpHeader2::append_helper(const std::string& name, const std::string& value) {
    auto it = m_searcher.find(detail::lower_case(name));
    // A name not yet present is added as set would add it.
    if (it == m_searcher.end()) return set_helper(name, value);
    if (!detail::is_header_safe(name) || !detail::is_header_safe(value)) {
        log_refused();
        return -1;
    }
    Field& f = *it->second;
    f.second += ',';
    f.second += value;
    m_len += value.size() + 1;
    return 0;
}

void HttpHeader2::erase(const std::string& name) {
    auto it = m_searcher.find(detail::lower_case(name));
    if (it == m_searcher.end()) return;
    // The length and the list position are both read through the index entry, so that entry goes
    // last.
    m_len -= field_len(it->second->first, it->second->second);
    m_headers.erase(it->second);
    m_searcher.erase(it);
}

void HttpHeader2::clear() {
    m_headers.clear();
    m_searcher.clear();
    m_len = 1;
}

// dest needs room for all fields and the closing NUL; there is no length argument to check
// against. No blank line is written after the fields, so a caller can add more of them.
int HttpHeader2::serialize(char* dest, size_t* bytes_written) const {
    // All fields are checked before the first byte is written, which leaves dest untouched on
    // failure.
    for (const Field& f : m_headers) {
        if (!detail::is_header_safe(f.first) || !detail::is_header_safe(f.second)) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cannot serialize HttpHeader2. Field contains CR, LF or NUL.\n");
            if (bytes_written) *bytes_written = 0;
            return -1;
        }
    }
    char* p = dest;
    for (const Field& f : m_headers) {
        memcpy(p, f.first.data(), f.first.size());
        p += f.first.size();
        *p++ = ':';
        *p++ = ' ';
        memcpy(p, f.second.data(), f.second.size());
        p += f.second.size();
        *p++ = '\r';
        *p++ = '\n';
    }
    *p = '\0';
    // The closing NUL is not counted: the 9-byte field alone reports 9, while m_len is 10.
    if (bytes_written) *bytes_written = static_cast<size_t>(p - dest);
    return 0;
}

// Returns 0 once the blank line is reached, 1 when the text ends before it and -1 for a malformed
// line. src must end in NUL. Fields are added to those already held, and consumed covers the
// complete lines taken, so a caller can go on from there.
int HttpHeader2::deserialize(const char* src, size_t* consumed) {
    *consumed = 0;
    if (*src == '\0') return 1;
    size_t eaten = 0;
    const char* p = src;
    for (;;) {
        const char* crlf = strstr(p, "\r\n");
        if (!crlf) {
            *consumed = eaten;
            return 1;
        }
        if (crlf == p) {
            *consumed = eaten + 2;
            return 0;
        }
        // The search stops at the line's end; otherwise a line without a colon would borrow one
        // from a later line.
        const char* colon = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(crlf - p)));
        std::string name, value;
        if (colon) {
            name.assign(p, colon);
            const char* v = detail::skip_space(colon + 1);
            // skip_space is not told where the line ends, so with a blank value v may reach or
            // pass crlf; the value then stays empty.
            if (v < crlf) value.assign(v, crlf);
        }
        // A bare LF inside a line would reach the wire as a line of its own when the field is
        // written out again, so it counts as malformed too.
        if (!colon || !detail::is_header_safe(name) || !detail::is_header_safe(value)) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cannot deserialize HttpHeader2. Malformed header.\n");
            *consumed = eaten;
            return -1;
        }
        append_helper(name, value);
        eaten += static_cast<size_t>(crlf + 2 - p);
        p = crlf + 2;
        // Text that stops right after a complete line has not shown the blank line yet, so more
        // input is needed.
        if (*p == '\0') {
            *consumed = eaten;
            return 1;
        }
    }
}

std::ostream& operator<<(std::ostream& os, const HttpHeader2& header) {
    for (const HttpHeader2::Field& f : header) os << f.first << ": " << f.second << '\n';
    return os;
}

}  // namespace QUV
