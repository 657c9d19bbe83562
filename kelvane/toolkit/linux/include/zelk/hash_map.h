#ifndef ZELK_HASH_MAP_H
#define ZELK_HASH_MAP_H

#include <stddef.h>

#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

namespace QUV {

// The toolkit's hash map: a standard unordered map that starts with at least N0 buckets.
template <typename K, typename V, typename H = std::hash<K>, typename E = std::equal_to<K>,
          typename A = std::allocator<std::pair<const K, V>>>
class HashMap : public std::unordered_map<K, V, H, E, A> {
    typedef std::unordered_map<K, V, H, E, A> base_type;

public:
    enum { N0 = 100 };

    explicit HashMap(size_t n = N0, const H& h = H(), const E& e = E(), const A& a = A()) : base_type(n, h, e, a) {}
};

}  // namespace QUV

#endif
