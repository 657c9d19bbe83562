#ifndef ZELK_HTTPREQUEST2_H
#define ZELK_HTTPREQUEST2_H

#include <stddef.h>

#include <ostream>

#include "zelk/HttpHeader2.h"
#include "zelk/HttpUrl.h"
#include "zelk/buffers.h"
#include "zelk/detail/HttpMessageParts.h"
#include "zelk/export.h"

namespace QUV {

enum HttpMethod {
    HTTPMETHOD_UNDEFINED = 0,
    HTTPMETHOD_GET = 1,
    HTTPMETHOD_POST = 2,
    HTTPMETHOD_HEAD = 3,
    HTTPMETHOD_CONNECT = 4,
    HTTPMETHOD_DELETE = 5,
    HTTPMETHOD_OPTIONS = 6,
    HTTPMETHOD_PUT = 7,
    HTTPMETHOD_TRACE = 8
};

enum HttpVersion { HTTPVERSION_UNDEFINED = 0, HTTPVERSION_10 = 1, HTTPVERSION_11 = 2 };

// Wire names indexed by the enumerators above.
extern ZELK_API const char* const method_names[9];
extern ZELK_API const size_t method_names_len[9];
extern ZELK_API const char* const version_names[3];
const size_t version_names_len = 8;

// One HTTP request with its HTTP/1.x text writer and an incremental reader.
// header(), content() and the other body accessors come from detail::HttpMessageParts, a
// private base: the class converts to nothing it did not convert to before.
class ZELK_API HttpRequest2 : private detail::HttpMessageParts<HttpRequest2> {
    typedef detail::HttpMessageParts<HttpRequest2> Parts;

public:
    using Parts::append_content;
    using Parts::commit_content;
    using Parts::content;
    using Parts::content_size;
    using Parts::header;
    using Parts::reserve_content;
    using Parts::set_content;
    using Parts::swap_content;
    enum {
        BASE_LEN = 14,  // two blanks, the version and CR LF of the request line, and the final CR LF
        DEF_MAX_HEADER_LEN = 8192,
        MAX_DIGITS = 20
    };

    HttpRequest2();

    HttpMethod method() const { return m_method; }
    HttpRequest2& method(HttpMethod m);
    HttpUrl& url() { return m_url; }
    const HttpUrl& url() const { return m_url; }
    HttpVersion version() const { return m_version; }
    HttpRequest2& version(HttpVersion v) {
        m_version = v;
        return *this;
    }

    void clear();

    size_t max_header_len() const { return m_max_header_len; }
    void max_header_len(size_t len) { m_max_header_len = len; }

    // Never less than what serialize writes, its final NUL included.
    size_t approx_serialize_size() const;
    int serialize(char* dest, size_t* nwritten, bool for_proxy) const;
    // -1 on malformed input, else the body bytes still missing (0: complete; 1 while the
    // header block is incomplete).
    int deserialize(const char* src, size_t len, size_t* consumed);

private:
    friend class detail::HttpMessageParts<HttpRequest2>;

    HttpMethod m_method;
    HttpUrl m_url;
    HttpVersion m_version;
    HttpHeader2 m_header;
    DynBuffer m_content;
    size_t m_partial_len;
    bool m_header_deserialized;
    size_t m_max_header_len;
};

ZELK_API std::ostream& operator<<(std::ostream& os, const HttpRequest2& request);

}  // namespace QUV

#endif
