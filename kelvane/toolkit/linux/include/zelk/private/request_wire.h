#ifndef ZELK_PRIVATE_REQUEST_WIRE_H
#define ZELK_PRIVATE_REQUEST_WIRE_H

// What the request wire form can carry, for its encoder and for the consumer engine, which refuses
// a request before any of it is queued or held: one that cannot be encoded drops the line.

#include <stddef.h>

namespace QUV {

struct RT_RequestRep;

namespace detail {

// Longest text that a 16-bit length field carries: service, options, auth blob, and the key of
// a request without ',' in it.
const size_t kMaxRequestText = 0xFFFF;

// The name of the first text of `r` that its wire form cannot carry ("key", "service",
// "options", "auth blob"), with its length in `*size`; null when every one fits.
const char* request_text_too_long(const RT_RequestRep& r, size_t* size);

}  // namespace detail
}  // namespace QUV

#endif
