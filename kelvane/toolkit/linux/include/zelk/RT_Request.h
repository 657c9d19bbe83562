/*
 * Declares the request object that an application fills in and sends: the object is only a handle,
 * and its state lives in a separate body reached through rep. Setters return the request itself,
 * so calls can be chained, while the wire methods convert between that state and a byte buffer.
 */
#ifndef ZELK_RT_REQUEST_H
#define ZELK_RT_REQUEST_H

#include <stddef.h>

#include <ostream>
#include <string>
#include <vector>

#include "zelk/export.h"
#include "zelk/rt_errno.h"

namespace QUV {

// Declared ahead because the class needs only a pointer to it; the definition comes in at the end
// of the header, once RT_Request is complete.
struct RT_RequestRep;

// What an application asks of the data server, over an owned body; copies are deep.
class ZELK_API RT_Request {
public:
    // Fixed underlying type: both values arrive from the wire as arbitrary bytes.
    enum ReqType : int {
        // These numbers travel on the wire, so renumbering one changes its meaning for the peer. A
        // decoded type can also lie outside 1 to 5, so a switch over it needs a default branch.
        REQUEST_TYPE_WATCH = 1,
        REQUEST_TYPE_SNAP = 2,
        REQUEST_TYPE_CANCEL = 3,
        REQUEST_TYPE_LOGIN = 4,
        REQUEST_TYPE_LOGOUT = 5
    };

    enum SymbolType : int {
        SYMBOL_TYPE_UNKNOWN = 0,
        SYMBOL_TYPE_NATIVE = 1,
        SYMBOL_TYPE_CUSIP = 2,
        SYMBOL_TYPE_ISIN = 3,
        SYMBOL_TYPE_SEDOL = 4
    };

    RT_Request();
    RT_Request(const char* service, const char* key, bool snapshot_only, SymbolType symbol_type,
               const char* options, const char* auth_token);
    RT_Request(ReqType type, const char* service, const char* key, const char* options, const char* auth_token);
    // Plain wire decode; the result goes to *error when `error` is not null.
    RT_Request(const void* src, int len, int* error);
    // Written out because a generated copy would duplicate only the rep pointer, leaving two
    // requests owning one body.
    RT_Request(const RT_Request& other);
    RT_Request& operator=(const RT_Request& other);
    ~RT_Request();

    RT_Request& set_type(ReqType type);
    RT_Request& set_symbol_type(SymbolType type);
    RT_Request& set_snapshot(bool snapshot_only);
    RT_Request& set_service(const char* service);
    RT_Request& set_service(const char* service, int len);
    // "SERVICE::KEY" also sets the service.
    RT_Request& set_key(const char* key);
    RT_Request& set_key(const char* key, int len);
    RT_Request& set_options(const char* options);
    RT_Request& set_options(const char* options, int len);
    RT_Request& set_auth(const char* auth);
    RT_Request& set_auth(const char* auth, int len);

    int get_tag() const;
    ReqType get_type() const;
    SymbolType get_symbol_type() const;
    bool is_snapshot() const;
    const char* get_service(int* len = nullptr) const;
    const char* get_key(int* len = nullptr) const;
    const char* get_options(int* len = nullptr) const;
    const char* get_auth(int* len = nullptr) const;
    // Hands out a modifiable reference, so callers edit the list in place; a const request cannot
    // call it.
    std::vector<int>& tags();

    bool bypass_filters() const;
    void bypass_filters(bool bypass);

    bool is_extended_req() const;
    unsigned int size() const;
    int serialize(void* dest, unsigned int* bytes_written) const;
    int deserialize(const void* src, unsigned int src_len);
    int deserialize_ext(const void* src, unsigned int src_len, unsigned int ext_version);
    int decode_key(std::vector<std::string>& symbols) const;
    int encode_key(const std::vector<std::string>& symbols);
    // The class declares no move operations, so a growing reqs vector deep-copies the requests it
    // already holds.
    int split(const std::vector<std::string>& keys, std::vector<RT_Request>& reqs) const;

    // A const method protects only this pointer, not the body behind it.
    RT_RequestRep* rep;
};

}  // namespace QUV

#include "zelk/detail/RT_RequestRep.h"

#endif
