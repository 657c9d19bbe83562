#ifndef ZELK_DETAIL_HTTPMESSAGEPARTS_H
#define ZELK_DETAIL_HTTPMESSAGEPARTS_H

// The header and content accessors that QUV::HttpRequest2 and QUV::HttpResponse2 share. The
// message keeps its own m_header, m_content and m_header_deserialized; this base holds nothing,
// so the message's layout stays its own.

#include <stddef.h>

#include "zelk/HttpHeader2.h"
#include "zelk/buffers.h"
#include "zelk/export.h"

namespace QUV {
namespace detail {

template <typename Message>
class ZELK_API HttpMessageParts {
public:
    HttpHeader2& header() { return self().m_header; }
    const HttpHeader2& header() const { return self().m_header; }

    size_t content_size() const { return self().m_content.size(); }
    // The spare byte after the body takes a NUL, so a text body reads as a C string.
    const unsigned char* content() const {
        self().m_content.c_str();
        return self().m_content.data();
    }
    unsigned char* reserve_content(size_t n) { return self().m_content.reserve_write(n); }
    void commit_content(size_t n) { self().m_content.commit_write(n); }
    void set_content(const void* data, size_t size) { self().m_content.assign(data, size); }
    void append_content(const void* data, size_t size) { self().m_content.append(data, size); }
    void swap_content(DynBuffer& other) { self().m_content.swap(other); }

protected:
    // Removes the fields, empties the body (its storage stays allocated) and lets the parser
    // read a header block again.
    void clear_parts() {
        self().m_header.clear();
        self().m_content.clear();
        self().m_header_deserialized = false;
    }

private:
    Message& self() { return static_cast<Message&>(*this); }
    const Message& self() const { return static_cast<const Message&>(*this); }
};

}  // namespace detail
}  // namespace QUV

#endif
