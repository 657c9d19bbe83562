// HTTP response: status line, headers and body, read from text.
#include "zelk/HttpResponse2.h"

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

namespace {

// Turns a response into HTTP/1.x text and builds one from text that may arrive in pieces.
// deserialize() waits for the whole header, checks it, then hands the rest to deserialize_body();
// m_header_deserialized sends later calls straight to the body. The result is 0 when complete, -1
// on bad input and positive when more is needed; the caller then drops the *consumed bytes and
// passes the remainder again with the new data. serialize() has no bound of its own, so dest must
// be sized beforehand, with approx_serialize_size() as the estimate.
const char* const kSrc = "src/zelk_HttpResponse2";

// The shared accessors add nothing to the response's layout.
static_assert(std::is_empty<detail::HttpMessageParts<HttpResponse2> >::value, "accessor base holds no state");

using detail::put;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The chunk size at the start of a size line [p, line_end): blanks and a sign may come first,
// anything after the digits (an extension) is ignored, no digits read as 0. Returns false for
// a negative size or one beyond a 32-bit signed int. The line bounds the read: a size line
// never borrows digits from the data that follows it.
bool read_chunk_size(const char* p, const char* line_end, long* size) {
    while (p < line_end && detail::is_space(*p)) ++p;
    bool negative = false;
    if (p < line_end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    long v = 0;
    for (; p < line_end; ++p) {
        int d = hex_value(*p);
        if (d < 0) break;
        v = v * 16 + d;
        // Checking after each digit keeps v small enough that the next v * 16 + d cannot overflow
        // a 64-bit long. 7fffffff gives 2147483647 and passes, 80000000 gives one more and fails.
        if (v > INT_MAX) return false;
    }
    if (negative && v != 0) return false;
    *size = v;
    return true;
}

}  // namespace

HttpResponse2::HttpResponse2()
    : m_version(HTTPVERSION_11), m_status(HTTPSTATUS_OK), m_reason("OK"), m_content(512), m_header_deserialized(false) {}

// Unlike a new response, which is ready to go out as 200 OK, a cleared one is refused by
// serialize() until version, status and reason are set.
void HttpResponse2::clear() {
    m_version = HTTPVERSION_UNDEFINED;
    m_status = HTTPSTATUS_UNDEFINED;
    m_reason.clear();
    clear_parts();
}

size_t HttpResponse2::approx_serialize_size() const {
    // The 55 has to cover what the three sizes leave out, an added length header included.
    // HTTP/1.1 with a three-digit status takes 8 + 1 + 3 + 1 + 2 = 15 of it, which leaves 40.
    return m_reason.size() + m_header.serialize_size() + m_content.size() + 55;
}

int HttpResponse2::serialize(char* dest, size_t* nwritten) const {
    *nwritten = 0;
    if (m_version == HTTPVERSION_UNDEFINED) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cannot serialize HttpResponse2. Version has not been set.\n");
        return -1;
    }
    if (m_status == HTTPSTATUS_UNDEFINED) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cannot serialize HttpResponse2. Status has not been set.\n");
        return -1;
    }
    if (m_reason.empty()) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cannot serialize HttpResponse2. Reason has not been set.\n");
        return -1;
    }
    bool given_length = false;
    if (!detail::given_length_matches(m_header, m_content.size(), kSrc, "HttpResponse2", &given_length)) return -1;
    // A body that ends with the connection needs no length.
    const bool add_length = !given_length && m_header.get<std::string>("Connection") != "close";
    // A CR or LF in the reason would end the status line early and turn the rest into header
    // lines.
    if (!detail::is_header_safe(m_reason)) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cannot serialize HttpResponse2. Reason contains CR, LF or NUL.\n");
        return -1;
    }
    // The status is written whatever its width; the size estimate assumes three digits.
    std::string status = to_string(static_cast<int>(m_status));

    char* p = dest;
    p = put(p, version_names[m_version], version_names_len);
    *p++ = ' ';
    p = put(p, status.data(), status.size());
    *p++ = ' ';
    p = put(p, m_reason.data(), m_reason.size());
    p = put(p, "\r\n", 2);
    size_t n = 0;
    if (m_header.serialize(p, &n) != 0) return -1;
    p += n;
    p = detail::put_length_and_body(p, add_length, reinterpret_cast<const char*>(m_content.data()), m_content.size());
    *nwritten = static_cast<size_t>(p - dest);
    return 0;
}

int HttpResponse2::deserialize(const char* src, size_t len, size_t* consumed, bool parse_body) {
    *consumed = 0;
    const char* end_of_input = src + len;
    if (m_header_deserialized) return deserialize_body(src, end_of_input, consumed);

    const char* start = detail::skip_space(src);
    // skip_space() is given no end and may pass the input's; without the clamp, remaining would
    // wrap to a huge value.
    if (start > end_of_input) start = end_of_input;
    size_t remaining = static_cast<size_t>(end_of_input - start);
    // strstr() ignores len, so the text must end in a NUL.
    const char* hdr_end = strstr(start, "\r\n\r\n");
    if (!hdr_end || static_cast<size_t>(hdr_end - start) > MAX_HEADER_LEN) {
        // Either test proves that more than MAX_HEADER_LEN bytes follow start, so the dump stays
        // within the text. A shorter, unfinished header returns 1 with nothing consumed.
        if (hdr_end || remaining > MAX_HEADER_LEN) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cannot deserialize HttpResponse2. Header is too long."
                                                 << hex_dump(start, MAX_HEADER_LEN));
            return -1;
        }
        return 1;
    }
    size_t hdr_len = static_cast<size_t>(hdr_end - start);
    const char* line_end = strstr(start, "\r\n");
    size_t line_len = static_cast<size_t>(line_end - start);

    const char* token_end = detail::first_space(start);
    // Nine takes in the NUL behind an eight-character name, so HTTP/1.10 fails against HTTP/1.1 on
    // its ninth character.
    size_t tlen = std::min<size_t>(9, static_cast<size_t>(token_end - start));
    HttpVersion v = HTTPVERSION_UNDEFINED;
    if (strncmp(start, version_names[HTTPVERSION_10], tlen) == 0)
        v = HTTPVERSION_10;
    else if (strncmp(start, version_names[HTTPVERSION_11], tlen) == 0)
        v = HTTPVERSION_11;
    if (v == HTTPVERSION_UNDEFINED) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cannot deserialize HttpResponse2. Version not recognized."
                                             << hex_dump(start, line_len));
        return -1;
    }
    // The status must be on the status line: digits on a later line are not a status.
    const char* digits = detail::skip_space(token_end);
    long status = 0;
    if (digits < line_end) status = strtol(token_end, nullptr, 10);
    if (status < 100 || status > 999) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cannot deserialize HttpResponse2. Bad Status code."
                                             << hex_dump(start, line_len));
        return -1;
    }
    const char* reason = nullptr;
    if (line_end - digits >= 3) {
        // For 404 Not Found, digits + 3 is the blank and r the N. With no reason the skip may run
        // into the header lines; r is then dropped.
        const char* r = detail::skip_space(digits + 3);
        if (r < line_end) reason = r;
    }
    size_t hc = 0;
    if (m_header.deserialize(line_end + 2, &hc) < 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cannot deserialize HttpResponse2. Bad Header." << hex_dump(start, hdr_len));
        return -1;
    }
    // Set only once the whole header is accepted, and before the body is read: a short header is
    // parsed again from its start, a short body is resumed.
    m_header_deserialized = true;
    m_status = static_cast<HttpStatus>(status);
    m_version = v;
    if (reason) m_reason.assign(reason, line_end);
    const char* body = hdr_end + 4;
    *consumed = static_cast<size_t>(body - src);
    // These statuses carry no body, so what follows is left unconsumed for the caller.
    if (status == 100 || status == 101 || status == 204 || status == 304 || !parse_body) return 0;
    size_t body_used = 0;
    int rc = deserialize_body(body, end_of_input, &body_used);
    *consumed += body_used;
    return rc;
}

int HttpResponse2::deserialize_body(const char* body, const char* end, size_t* consumed) {
    // Chunked wins over a Content-Length. A chunk is appended and counted only when whole, so a
    // partial one must be passed in again from its size line.
    if (m_header.get<std::string>("Transfer-Encoding") == "chunked") {
        const char* p = body;
        for (;;) {
            const char* line_end = detail::find_bytes(p, static_cast<size_t>(end - p), "\r\n", 2);
            if (!line_end) return 1;
            long size = 0;
            if (!read_chunk_size(p, line_end, &size)) return -1;
            // The search below starts at p because, without trailers, the size line's own CR LF is
            // the first half of the empty line: 0 CR LF CR LF matches at offset 1 and consumes 5
            // bytes.
            if (size == 0) {
                // The last chunk; trailer fields up to the empty line are skipped.
                const char* fin = detail::find_bytes(p, static_cast<size_t>(end - p), "\r\n\r\n", 4);
                if (!fin) return 1;
                *consumed += static_cast<size_t>(fin + 4 - p);
                return 0;
            }
            const char* data = line_end + 2;
            size_t avail = static_cast<size_t>(end - data);
            size_t need = static_cast<size_t>(size);
            // Tells how many data bytes are missing: size 5 with 2 present gives 3. It fits an int
            // because read_chunk_size() caps size at INT_MAX.
            if (avail < need) return static_cast<int>(need - avail);
            if (avail < need + 2) return 1;
            m_content.append(data, need);
            *consumed += static_cast<size_t>(data + need + 2 - p);
            p = data + need + 2;
            if (p == end) return 1;
        }
    }
    size_t avail = static_cast<size_t>(end - body);
    uint64_t length = 0;
    if (m_header.get("Content-Length", &length)) return detail::take_sized_body(m_content, length, body, avail, consumed);
    // With neither header the body runs until the connection closes, which only the caller sees,
    // so the result stays 1.
    if (avail) m_content.append(body, avail);
    *consumed += avail;
    return 1;
}

std::ostream& operator<<(std::ostream& os, const HttpResponse2& response) {
    // Any other version must not index the table; unlike serialize(), printing accepts an unset
    // response.
    if (response.version() == HTTPVERSION_10 || response.version() == HTTPVERSION_11)
        os << version_names[response.version()];
    else
        os << "NO VERSION";
    os << ' ' << static_cast<int>(response.status()) << ' ' << response.reason() << '\n'
       << response.header() << hex_dump(response.content(), response.content_size());
    return os;
}

}  // namespace QUV
