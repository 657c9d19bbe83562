// HTTP request: method, URL, headers and body, and their text form.
#include "zelk/HttpRequest2.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <type_traits>

#include "zelk/os_utils.h"
#include "zelk/private/http_text.h"
#include "zelk/private/log_macros.h"
#include "zelk/utils/string.h"

namespace QUV {

// Indexed by HttpMethod, so the order must follow the enum. The empty first entry stands for a
// method not yet set.
const char* const method_names[9] = {"", "GET", "POST", "HEAD", "CONNECT", "DELETE", "OPTIONS", "PUT", "TRACE"};
// Lengths of method_names without the NUL, entry by entry; the two tables must change together,
// since both serialize and the size count rely on them.
const size_t method_names_len[9] = {0, 3, 4, 4, 7, 6, 7, 3, 5};
// Indexed by HttpVersion. Both real names are 8 characters long, which lets serialize use one
// length for either.
const char* const version_names[3] = {"", "HTTP/1.0", "HTTP/1.1"};

namespace {

const char* const kSrc = "src/zelk_HttpRequest2";

// The shared accessors add nothing to the request's layout.
static_assert(std::is_empty<detail::HttpMessageParts<HttpRequest2> >::value, "accessor base holds no state");

using detail::put;

// "HTTP/1.0" or "HTTP/1.1" compared over at most the name and its NUL and at most `len` bytes.
HttpVersion match_version(const char* text, size_t len) {
    // With 8 bytes left on the line just the name is compared. With 9 or more the name's NUL is
    // compared too, so HTTP/1.10 does not pass as HTTP/1.1.
    size_t n = std::min<size_t>(9, len);
    if (strncmp(text, version_names[HTTPVERSION_10], n) == 0) return HTTPVERSION_10;
    if (strncmp(text, version_names[HTTPVERSION_11], n) == 0) return HTTPVERSION_11;
    return HTTPVERSION_UNDEFINED;
}

}  // namespace

HttpRequest2::HttpRequest2()
    : m_method(HTTPMETHOD_UNDEFINED),
      m_version(HTTPVERSION_UNDEFINED),
      m_content(512),
      m_partial_len(BASE_LEN),
      m_header_deserialized(false),
      m_max_header_len(DEF_MAX_HEADER_LEN) {
    m_url.protocol("http");
}

// m_partial_len includes the method name's length, so the old name's share is swapped for the new
// one's: from GET to POST it goes down 3 and up 4. This has to happen before m_method is
// overwritten.
HttpRequest2& HttpRequest2::method(HttpMethod m) {
    m_partial_len = m_partial_len - method_names_len[m_method] + method_names_len[m];
    m_method = m;
    return *this;
}

void HttpRequest2::clear() {
    m_method = HTTPMETHOD_UNDEFINED;
    m_version = HTTPVERSION_UNDEFINED;
    m_url.clear();
    clear_parts();
    // BASE_LEN fits only a request without a method, whose name has length 0, so it must be
    // restored together with m_method.
    m_partial_len = BASE_LEN;
}

// An estimate for sizing the buffer. The host is counted besides the URL text because serialize
// may write it in a Host line as well.
size_t HttpRequest2::approx_serialize_size() const {
    return m_partial_len + m_url.to_string().size() + m_url.host().size() + 46 + m_header.serialize_size() +
           m_content.size();
}

// Writes the request to dest, which must be large enough, as no size is passed in. nwritten stays
// 0 on each failure. The method, version, URL and length checks come before the first byte; the
// header's own check runs later, so dest may then already hold the request line.
int HttpRequest2::serialize(char* dest, size_t* nwritten, bool for_proxy) const {
    *nwritten = 0;
    if (m_method == HTTPMETHOD_UNDEFINED) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cannot serialize HttpRequest2. Method has not been set.\n");
        return -1;
    }
    // A proxy learns the target from the request line, which therefore needs protocol and host.
    if (for_proxy && !m_url.absolute()) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cannot serialize HttpRequest2 for proxy. Full url not given\n");
        return -1;
    }
    if (m_version == HTTPVERSION_UNDEFINED) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cannot serialize HttpRequest2. Version has not been set.\n");
        return -1;
    }
    const std::string& host = m_url.host();
    // HTTP/1.1 requires a Host field. One set by the caller in any letter case is kept and none is
    // added.
    bool add_host = m_version == HTTPVERSION_11 && !m_header.exists("Host");
    if (add_host && host.empty()) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cannot serialize HttpRequest2. No host info provided.\n");
        return -1;
    }
    bool given_length = false;
    if (!detail::given_length_matches(m_header, m_content.size(), kSrc, "HttpRequest2", &given_length)) return -1;
    const bool add_length = !given_length;
    const std::string& query = m_url.query();
    // Example: a POST to /a?x=1 without content goes out as a POST to /a with the 3-byte body x=1.
    // If the caller gave a Content-Length, it was checked against the empty content and would not
    // fit the query, so the query then stays in the URL.
    bool move_query = m_method == HTTPMETHOD_POST && m_content.size() == 0 && !query.empty() && add_length;

    // The request line and the URL parts go out as stored: refuse any that would break a line.
    if (!detail::is_header_safe(m_url.to_string()) || !detail::is_header_safe(host) ||
        !detail::is_header_safe(m_url.protocol())) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cannot serialize HttpRequest2. URL contains CR, LF or NUL.\n");
        return -1;
    }

    char* p = dest;
    p = put(p, method_names[m_method], method_names_len[m_method]);
    *p++ = ' ';
    if (for_proxy) {
        p = put(p, m_url.protocol());
        p = put(p, "://", 3);
        p = put(p, host);
    }
    p = put(p, m_url.path());
    if (!move_query && !query.empty()) {
        *p++ = '?';
        p = put(p, query);
    }
    if (!m_url.fragment().empty()) {
        *p++ = '#';
        p = put(p, m_url.fragment());
    }
    *p++ = ' ';
    p = put(p, version_names[m_version], version_names_len);
    p = put(p, "\r\n", 2);

    size_t n = 0;
    // The header's closing NUL lies at p + n and is overwritten by what follows. The Host line can
    // still be added here because the header text ends without a blank line.
    if (m_header.serialize(p, &n) != 0) return -1;
    p += n;
    if (add_host) {
        p = put(p, "Host: ", 6);
        p = put(p, host);
        p = put(p, "\r\n", 2);
    }
    // A POST without a body sends its query as the body.
    if (move_query) {
        p = detail::put_length_and_body(p, add_length, query.data(), query.size());
    } else {
        p = detail::put_length_and_body(p, add_length, reinterpret_cast<const char*>(m_content.data()),
                                        m_content.size());
    }
    *nwritten = static_cast<size_t>(p - dest);
    return 0;
}

// Works in two stages, with m_header_deserialized remembering across calls whether the header is
// done. Until then each call starts at the request line; afterwards src must start at the body
// bytes not yet consumed. A return of 1 from the header stage asks for more input and -1 reports a
// bad request. src must end in NUL, because the searches do not look at len.
int HttpRequest2::deserialize(const char* src, size_t len, size_t* consumed) {
    *consumed = 0;
    const char* end_of_input = src + len;
    const char* body = src;
    size_t used = 0;
    int64_t body_size = 0;

    if (!m_header_deserialized) {
        const char* start = detail::skip_space(src);
        if (start > end_of_input) start = end_of_input;
        size_t remaining = static_cast<size_t>(end_of_input - start);
        const char* hdr_end = strstr(start, "\r\n\r\n");
        if (!hdr_end) {
            // Refusing an unfinished header above the limit keeps a caller from collecting input
            // without end.
            if (remaining > m_max_header_len) {
                ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cannot deserialize HttpRequest2. Header is too large."
                                                     << hex_dump(start, m_max_header_len));
                return -1;
            }
            // Nothing has been stored and consumed is still 0, so the next call must pass the same
            // bytes again with more after them.
            return 1;
        }
        size_t hdr_len = static_cast<size_t>(hdr_end - start);
        if (hdr_len > m_max_header_len) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cannot deserialize HttpRequest2. Header is too long."
                                                 << hex_dump(start, m_max_header_len));
            return -1;
        }
        // This always finds a line end, since hdr_end itself begins with CR LF. Without header
        // fields the two are equal, and the header parser below starts right at the blank line.
        const char* line_end = strstr(start, "\r\n");
        size_t line_len = static_cast<size_t>(line_end - start);

        const char* method_end = detail::first_space(start);
        size_t mlen = static_cast<size_t>(method_end - start);
        HttpMethod m = HTTPMETHOD_UNDEFINED;
        for (int i = HTTPMETHOD_GET; i <= HTTPMETHOD_TRACE; ++i) {
            // Comparing the length first keeps GE or GETX from matching GET.
            if (mlen == method_names_len[i] && memcmp(start, method_names[i], mlen) == 0) {
                m = static_cast<HttpMethod>(i);
                break;
            }
        }
        if (m == HTTPMETHOD_UNDEFINED) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cannot deserialize HttpRequest2. Method not recognized."
                                                 << hex_dump(start, line_len));
            return -1;
        }
        // The URL and the version must both lie on the request line.
        const char* url_start = detail::skip_space(method_end);
        const char* url_end = detail::first_space(url_start);
        // Skipping space can run past the request line when nothing follows the method; a URL
        // found there would belong to the next line.
        if (url_start >= line_end || url_end == url_start) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cannot deserialize HttpRequest2. No URL found."
                                                 << hex_dump(start, line_len));
            return -1;
        }
        const char* ver = detail::skip_space(url_end);
        HttpVersion v = HTTPVERSION_UNDEFINED;
        // A version found beyond the request line is not looked at, so v stays undefined and the
        // request is refused below.
        if (ver < line_end) v = match_version(ver, static_cast<size_t>(line_end - ver));
        if (v == HTTPVERSION_UNDEFINED) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cannot deserialize HttpRequest2. Version not recognized."
                                                 << hex_dump(start, line_len));
            return -1;
        }
        size_t hc = 0;
        if (m_header.deserialize(line_end + 2, &hc) < 0) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cannot deserialize HttpRequest2. Bad Header."
                                                 << hex_dump(start, hdr_len));
            return -1;
        }
        std::string cl;
        if (m_header.get("Content-Length", &cl)) {
            const char* s = cl.c_str();
            errno = 0;
            long long v64 = strtoll(s, nullptr, 10);
            // strtoll also yields 0 for text without digits, so zero counts only when the field is
            // exactly 0: abc and 00 are both refused.
            if (errno == ERANGE || v64 < 0 || v64 > INT_MAX || (v64 == 0 && cl != "0")) {
                // The fields are already stored at this point. Left in place, they would be joined
                // by commas with those of the next request parsed into this object.
                m_header.clear();
                ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cannot deserialize HttpRequest2. Bad Content-Length."
                                                     << hex_dump(start, hdr_len));
                return -1;
            }
            body_size = v64;
        }
        // Set only after every check has passed, so a failed call leaves the object still
        // expecting a request line.
        m_header_deserialized = true;
        method(m);
        m_version = v;
        // The URL in src is followed by more text rather than a NUL, hence the bounded copy.
        m_url.reset(std::string(url_start, url_end).c_str());
        // Steps over the two CR LF pairs that end the header. The count below starts at src, so it
        // includes any space skipped before the method.
        body = hdr_end + 4;
        used = static_cast<size_t>(body - src);
    } else {
        // On later calls the length comes from the stored field, with 0 if there is none, and body
        // still points at src.
        body_size = m_header.get("Content-Length", 0);
    }

    *consumed = used;
    // A request without Content-Length asks for a body of 0 bytes.
    return detail::take_sized_body(m_content, body_size > 0 ? static_cast<uint64_t>(body_size) : 0, body,
                                   static_cast<size_t>(end_of_input - body), consumed);
}

// Meant for reading, not for sending: an unset method or version is spelled out, lines end in a
// bare LF and the body appears as a hex dump.
std::ostream& operator<<(std::ostream& os, const HttpRequest2& request) {
    if (request.method() == HTTPMETHOD_UNDEFINED)
        os << "NO METHOD";
    else
        os << method_names[request.method()];
    os << ' ' << request.url().to_string() << ' ';
    if (request.version() == HTTPVERSION_UNDEFINED)
        os << "NO VERSION";
    else
        os << version_names[request.version()];
    os << '\n' << request.header() << hex_dump(request.content(), request.content_size());
    return os;
}

}  // namespace QUV
