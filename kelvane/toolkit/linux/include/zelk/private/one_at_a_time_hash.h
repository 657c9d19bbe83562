#ifndef ZELK_PRIVATE_ONE_AT_A_TIME_HASH_H
#define ZELK_PRIVATE_ONE_AT_A_TIME_HASH_H

// The hash that picks the buckets of the schema store (over an id list) and of the record cache
// (over a key). Not part of any interface.

#include <stddef.h>
#include <stdint.h>

namespace QUV {
namespace detail {

// Jenkins one-at-a-time hash over `len` bytes.
inline uint32_t one_at_a_time_hash(const unsigned char* bytes, size_t len) {
    uint32_t h = 0;
    for (size_t i = 0; i < len; ++i) {
        h += bytes[i];
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

}  // namespace detail
}  // namespace QUV

#endif
