#ifndef ZELK_DETAIL_RT_REQUESTREP_H
#define ZELK_DETAIL_RT_REQUESTREP_H

// The body of a request and the inline half of QUV::RT_Request; included by zelk/RT_Request.h.

#include <stddef.h>

#include <ostream>
#include <string>
#include <vector>

#include "zelk/RT_Request.h"
#include "zelk/export.h"

namespace QUV {

// Every subscription keeps a copy, so the members are ordered to leave no padding.
struct ZELK_API RT_RequestRep {
    int tag = -1;
    RT_Request::ReqType type = RT_Request::REQUEST_TYPE_WATCH;
    RT_Request::SymbolType symbol_type = RT_Request::SYMBOL_TYPE_UNKNOWN;
    bool m_bypass_filters = false;  // never on the wire
    std::vector<int> tags;  // bulk requests
    std::string service;
    std::string key;         // a ',' makes it a list of symbols
    std::string options;     // passed to the server unchanged
    std::string auth_token;  // opaque bytes; never written to a log or dump
    // No free list is kept: always null, and no storage in each body.
    static constexpr RT_RequestRep* next = nullptr;

    bool bypass_filters() const { return m_bypass_filters; }
    void bypass_filters(bool bypass) { m_bypass_filters = bypass; }

    // Wire forms: plain, or extended (tag list, 32-bit key length) when the key holds a ','.
    bool is_extended_req() const { return key.find(',') != std::string::npos; }
    unsigned int size() const;
    // RT_E_LIMIT, with nothing written, when a text is too long for its length field.
    int serialize(void* dest, unsigned int* bytes_written) const;
    int deserialize(const void* src, unsigned int src_len);
    int deserialize_ext(const void* src, unsigned int src_len, unsigned int ext_version);

    // Bulk keys.
    int decode_key(std::vector<std::string>& symbols) const;
    int encode_key(const std::vector<std::string>& symbols);
    int split(const std::vector<std::string>& keys, std::vector<RT_Request>& reqs) const;

    static size_t rep_freelist_total_size(bool print);
};

namespace detail {

// The authentication blob appears in dumps only as its size.
struct AuthMask {
    explicit AuthMask(const std::string& a) : size(a.size()) {}
    size_t size;
};

inline std::ostream& operator<<(std::ostream& os, const AuthMask& m) {
    return os << "AUTH:{OPAQUE sz=" << std::to_string(m.size) << "}";
}

}  // namespace detail

inline std::ostream& operator<<(std::ostream& os, const RT_RequestRep& r) {
    // Texts stop at their first NUL, as C strings; numbers are decimal whatever the stream's flags.
    switch (r.type) {
    case RT_Request::REQUEST_TYPE_WATCH:
    case RT_Request::REQUEST_TYPE_SNAP:
        os << "REQ(T:" << std::to_string(r.tag) << " K:" << r.key.c_str() << " S:" << r.service.c_str()
           << " snap:" << (r.type == RT_Request::REQUEST_TYPE_SNAP ? "1" : "0");
        if (!r.options.empty()) os << " o:" << r.options.c_str();
        if (!r.auth_token.empty()) os << " a:" << detail::AuthMask(r.auth_token);
        return os << ")";
    case RT_Request::REQUEST_TYPE_CANCEL:
        return os << "CXL(" << std::to_string(r.tag) << ")";
    case RT_Request::REQUEST_TYPE_LOGIN:
        os << "LOGIN(";
        break;
    case RT_Request::REQUEST_TYPE_LOGOUT:
        os << "LOGOUT(";
        break;
    default:
        os << "UNKNOWN(";
        break;
    }
    return os << r.service.c_str() << "," << r.key.c_str() << "," << detail::AuthMask(r.auth_token) << ","
              << r.options.c_str() << ")";
}

inline std::ostream& operator<<(std::ostream& os, const RT_Request& r) { return os << *r.rep; }

inline RT_Request& RT_Request::set_type(ReqType type) {
    rep->type = type;
    return *this;
}

inline RT_Request& RT_Request::set_symbol_type(SymbolType type) {
    rep->symbol_type = type;
    return *this;
}

inline RT_Request& RT_Request::set_snapshot(bool snapshot_only) {
    rep->type = snapshot_only ? REQUEST_TYPE_SNAP : REQUEST_TYPE_WATCH;
    return *this;
}

inline int RT_Request::get_tag() const { return rep->tag; }
inline RT_Request::ReqType RT_Request::get_type() const { return rep->type; }
inline RT_Request::SymbolType RT_Request::get_symbol_type() const { return rep->symbol_type; }
inline bool RT_Request::is_snapshot() const { return rep->type == REQUEST_TYPE_SNAP; }
inline std::vector<int>& RT_Request::tags() { return rep->tags; }

inline bool RT_Request::bypass_filters() const { return rep->bypass_filters(); }
inline void RT_Request::bypass_filters(bool bypass) { rep->bypass_filters(bypass); }

inline bool RT_Request::is_extended_req() const { return rep->is_extended_req(); }
inline unsigned int RT_Request::size() const { return rep->size(); }

inline int RT_Request::serialize(void* dest, unsigned int* bytes_written) const {
    return rep->serialize(dest, bytes_written);
}

inline int RT_Request::deserialize(const void* src, unsigned int src_len) { return rep->deserialize(src, src_len); }

inline int RT_Request::deserialize_ext(const void* src, unsigned int src_len, unsigned int ext_version) {
    return rep->deserialize_ext(src, src_len, ext_version);
}

inline int RT_Request::decode_key(std::vector<std::string>& symbols) const { return rep->decode_key(symbols); }
inline int RT_Request::encode_key(const std::vector<std::string>& symbols) { return rep->encode_key(symbols); }

inline int RT_Request::split(const std::vector<std::string>& keys, std::vector<RT_Request>& reqs) const {
    return rep->split(keys, reqs);
}

}  // namespace QUV

#endif
