#ifndef ZELK_HTTPRESPONSE2_H
#define ZELK_HTTPRESPONSE2_H

#include <stddef.h>

#include <ostream>
#include <string>

#include "zelk/HttpHeader2.h"
#include "zelk/HttpRequest2.h"
#include "zelk/buffers.h"
#include "zelk/detail/HttpMessageParts.h"
#include "zelk/export.h"

namespace QUV {

// A fixed underlying type: a status holds any code from 100 to 999, named or not.
enum HttpStatus : int {
    HTTPSTATUS_UNDEFINED = 0,
    HTTPSTATUS_CONTINUE = 100,
    HTTPSTATUS_SWITCHING_PROTOCOLS = 101,
    HTTPSTATUS_OK = 200,
    HTTPSTATUS_CREATED = 201,
    HTTPSTATUS_ACCEPTED = 202,
    HTTPSTATUS_NON_AUTHORITATIVE_INFORMATION = 203,
    HTTPSTATUS_NO_CONTENT = 204,
    HTTPSTATUS_RESET_CONTENT = 205,
    HTTPSTATUS_PARTIAL_CONTENT = 206,
    HTTPSTATUS_MULTIPLE_CHOICES = 300,
    HTTPSTATUS_MOVED_PERMANENTLY = 301,
    HTTPSTATUS_MOVED_TEMPORARILY = 302,
    HTTPSTATUS_SEE_OTHER = 303,
    HTTPSTATUS_NOT_MODIFIED = 304,
    HTTPSTATUS_USE_PROXY = 305,
    HTTPSTATUS_TEMPORARY_REDIRECT = 307,
    HTTPSTATUS_BAD_REQUEST = 400,
    HTTPSTATUS_UNAUTHORIZED = 401,
    HTTPSTATUS_PAYMENT_REQUIRED = 402,
    HTTPSTATUS_FORBIDDEN = 403,
    HTTPSTATUS_NOT_FOUND = 404,
    HTTPSTATUS_METHOD_NOT_ALLOWED = 405,
    HTTPSTATUS_NOT_ACCEPTABLE = 406,
    HTTPSTATUS_PROXY_AUTHENTICATION_REQUIRED = 407,
    HTTPSTATUS_REQUEST_TIMEOUT = 408,
    HTTPSTATUS_CONFLICT = 409,
    HTTPSTATUS_GONE = 410,
    HTTPSTATUS_LENGTH_REQUIRED = 411,
    HTTPSTATUS_PRECONDITION_FAILED = 412,
    HTTPSTATUS_REQUEST_ENTITY_TOO_LARGE = 413,
    HTTPSTATUS_REQUEST_URI_TOO_LONG = 414,
    HTTPSTATUS_UNSUPPORTED_MEDIA_TYPE = 415,
    HTTPSTATUS_REQUESTED_RANGE_NOT_SATISFIABLE = 416,
    HTTPSTATUS_EXPECTATION_FAILED = 417,
    HTTPSTATUS_INTERNAL_SERVER_ERROR = 500,
    HTTPSTATUS_NOT_IMPLEMENTED = 501,
    HTTPSTATUS_BAD_GATEWAY = 502,
    HTTPSTATUS_SERVICE_UNAVAILABLE = 503,
    HTTPSTATUS_GATEWAY_TIMEOUT = 504,
    HTTPSTATUS_VERSION_NOT_SUPPORTED = 505
};

// One HTTP response with its HTTP/1.x text writer and an incremental reader that follows
// chunked coding, Content-Length or the end of the input.
// header(), content() and the other body accessors come from detail::HttpMessageParts, a
// private base: the class converts to nothing it did not convert to before.
class ZELK_API HttpResponse2 : private detail::HttpMessageParts<HttpResponse2> {
    typedef detail::HttpMessageParts<HttpResponse2> Parts;

public:
    using Parts::append_content;
    using Parts::commit_content;
    using Parts::content;
    using Parts::content_size;
    using Parts::header;
    using Parts::reserve_content;
    using Parts::set_content;
    using Parts::swap_content;
    enum { MAX_HEADER_LEN = 4096 };

    HttpResponse2();

    HttpVersion version() const { return m_version; }
    HttpResponse2& version(HttpVersion v) {
        m_version = v;
        return *this;
    }
    HttpStatus status() const { return m_status; }
    HttpResponse2& status(HttpStatus s) {
        m_status = s;
        return *this;
    }
    const std::string& reason() const { return m_reason; }
    HttpResponse2& reason(const char* r) {
        m_reason = r ? r : "";
        return *this;
    }

    void clear();

    size_t approx_serialize_size() const;
    int serialize(char* dest, size_t* nwritten) const;
    // -1 on malformed input, 0 when complete, positive while more input is needed.
    int deserialize(const char* src, size_t len, size_t* consumed, bool parse_body);

private:
    friend class detail::HttpMessageParts<HttpResponse2>;

    int deserialize_body(const char* body, const char* end, size_t* consumed);

    HttpVersion m_version;
    HttpStatus m_status;
    std::string m_reason;
    HttpHeader2 m_header;
    DynBuffer m_content;
    bool m_header_deserialized;
};

ZELK_API std::ostream& operator<<(std::ostream& os, const HttpResponse2& response);

}  // namespace QUV

#endif
