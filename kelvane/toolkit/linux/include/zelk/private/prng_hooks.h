#ifndef ZELK_PRIVATE_PRNG_HOOKS_H
#define ZELK_PRIVATE_PRNG_HOOKS_H

namespace QUV {
namespace detail {

// The generator calls seed_PRNG makes; OpenSSL's by default. Tests replace them to reach the
// seeding cycles, which a self-seeding generator never lets run.
struct PrngOps {
    int (*status)();
    void (*add)(const void* buf, int num, double entropy);
};

// Installs `ops` (null restores OpenSSL's) and returns the previous ones. Not thread-safe.
const PrngOps* set_prng_ops(const PrngOps* ops);

// seed_PRNG gives up after this many cycles; a working generator needs at most 8.
enum { SEED_PRNG_MAX_CYCLES = 50 };

}  // namespace detail
}  // namespace QUV

#endif
