#ifndef ZELK_PRIVATE_HTTP_TEXT_H
#define ZELK_PRIVATE_HTTP_TEXT_H

// Small text helpers shared by the HTTP message units.

#include <ctype.h>
#include <string.h>

#include <limits.h>
#include <stdint.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "zelk/HttpHeader2.h"
#include "zelk/buffers.h"
#include "zelk/private/log_macros.h"
#include "zelk/utils/string.h"

namespace QUV {

class HttpRequest2;
class HttpResponse2;

namespace detail {

// Seconds since 1970 of a date as HTTP and cookies write it; -1 when it cannot be read. Kept
// with the HTTP client, which owns the transfer library that reads it.
time_t parse_http_date(const std::string& text);

// One request on a client of its own, as HttpClient2::send_request with the proxy set when
// `proxy_host` is not empty; `*sent_nothing` tells whether it failed before any byte of the
// request went out (no name, no connection, no TLS handshake), so that nothing of it can have
// reached the server.
int send_one_request(HttpResponse2& response, const HttpRequest2& request, int max_inactivity_sec,
                     const std::string& proxy_host, const std::string& proxy_user, const std::string& proxy_pass,
                     bool* sent_nothing);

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

inline char* put(char* p, const char* s, size_t n) {
    memcpy(p, s, n);
    return p + n;
}
inline char* put(char* p, const std::string& s) {
    return put(p, s.data(), s.size());
}

// A Content-Length the caller set must match the body; `what` names the message in the log.
// Sets *given when the header holds one, in which case serialize adds none.
inline bool given_length_matches(const HttpHeader2& header, size_t body_size, const char* src, const char* what,
                                 bool* given) {
    uint64_t given_len = 0;
    *given = header.get("Content-Length", &given_len);
    if (*given && given_len != body_size) {
        ZELK_LOG_P(ZELK_LOG_ERROR, src,
                   "Cannot serialize " << what << ". Content-Length does not equal given content size. Content-Length = "
                                       << header.get<std::string>("Content-Length")
                                       << ", given content size = " << body_size << "\n");
        return false;
    }
    return true;
}

// What follows the header fields: the Content-Length line when asked for, the blank line, the
// body and a closing NUL that is not counted. Returns the position of the NUL.
inline char* put_length_and_body(char* p, bool add_length, const char* body, size_t body_size) {
    if (add_length) {
        p = put(p, "Content-Length: ", 16);
        p += itoa(p, static_cast<uint64_t>(body_size));
        p = put(p, "\r\n", 2);
    }
    p = put(p, "\r\n", 2);
    if (body_size) p = put(p, body, body_size);
    *p = '\0';
    return p;
}

// Takes what `body` holds of a body of `length` bytes into `content`. Returns the bytes still
// missing (at most INT_MAX) and adds the bytes taken to *consumed.
inline int take_sized_body(DynBuffer& content, uint64_t length, const char* body, size_t avail, size_t* consumed) {
    const uint64_t have = content.size();
    const uint64_t missing = length > have ? length - have : 0;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(missing, avail));
    if (take) content.append(body, take);
    *consumed += take;
    return static_cast<int>(std::min<uint64_t>(missing - take, INT_MAX));
}

}  // namespace detail
}  // namespace QUV

#endif
