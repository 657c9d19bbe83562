// Seeding of the random generator.
#include "zelk/utils/rand_utils.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/rand.h>

#include "zelk/private/log_macros.h"
#include "zelk/private/prng_hooks.h"
#include "zelk/utils/string.h"

namespace {

// Feeds the process's random generator until it reports that it is ready. Each cycle of
// seed_PRNG() fills four buckets from the caller's bytes, the clock, the process id and heap
// addresses, then adds them in an order that the caller's bytes choose. The generator is reached
// only through the table in g_prng_ops, which set_prng_ops() can swap.
const char* const kSrc = "src/zelk_rand_utils";

int openssl_status() {
    return RAND_status();
}

void openssl_add(const void* buf, int num, double entropy) {
    RAND_add(buf, num, entropy);
}

// Entries are positional, so their order must match the fields of PrngOps.
const QUV::detail::PrngOps kOpenSSLOps = {openssl_status, openssl_add};
const QUV::detail::PrngOps* g_prng_ops = &kOpenSSLOps;

// One bucket of seed material, handed to the generator with its own entropy estimate.
struct SeedData {
    unsigned char data[256];
    size_t size;
    double entropy;

    // Input beyond the room left is cut off without a sign. There is no constructor, so clear()
    // must run before the first add().
    void add(const void* p, size_t n) {
        if (n > sizeof data - size) n = sizeof data - size;
        memcpy(data + size, p, n);
        size += n;
    }
    void clear() { size = 0; }
};

}  // namespace

namespace QUV {
namespace detail {

// The pointer is kept, not the table's content, so the table must live as long as it is installed.
// Null brings back the OpenSSL table, and the returned pointer lets a caller restore what was
// there.
const PrngOps* set_prng_ops(const PrngOps* ops) {
    const PrngOps* prev = g_prng_ops;
    g_prng_ops = ops ? ops : &kOpenSSLOps;
    return prev;
}

}  // namespace detail
}  // namespace QUV

int seed_PRNG(unsigned char* rand_data, unsigned int rand_size) {
    const QUV::detail::PrngOps* ops = g_prng_ops;
    // A generator that is ready ends the call before rand_size and rand_data are checked.
    if (ops->status() == 1) return 0;
    ZELK_LOG_INFO_P(kSrc, "PRNG needs to be seeded\n");
    if (rand_size < 2) {
        ZELK_LOG_P(QUV::ZELK_LOG_ERROR, kSrc, "param rand_size to seed_PRNG() must be > 1; sz: " << rand_size << "\n");
        return -1;
    }
    if (rand_data == nullptr) {
        ZELK_LOG_P(QUV::ZELK_LOG_ERROR, kSrc, "param rand_data to seed_PRNG() is null\n");
        return -1;
    }
    unsigned int size = rand_size;
    if (rand_size > 256) {
        ZELK_LOG_INFO_P(kSrc, "param rand_size to seed_PRNG() too large; decreasing to 256; sz:" << rand_size << "\n");
        size = 256;
    } else if ((rand_size & (rand_size - 1)) != 0) {
        // The lowest set bit becomes the size: for 48 ffs() gives 5, and 1 << 4 is 16.
        size = 1u << (QUV::ffs(static_cast<int>(rand_size)) - 1);
        ZELK_LOG_INFO_P(kSrc, "param rand_size to seed_PRNG() not a power of 2; old_sz:" << rand_size
                                                                                      << ", new_sz:" << size << "\n");
    }
    // With a power-of-two size the mask keeps every index inside the caller's bytes.
    const unsigned char mask = static_cast<unsigned char>(size - 1);
    // Index 1 exists because rand_size is at least 2, even where size has been cut to 1.
    unsigned int i = 1;
    unsigned int loop_counter = 0;
    struct timeval tv_last = {0, 0};
    SeedData buckets[4];

    for (;;) {
        ++loop_counter;
        for (SeedData& b : buckets) b.clear();

        unsigned int r = rand_data[i] & mask;
        // The caller's bytes, rotated to start at r: with size 8 and r 3, bytes 3 to 7, then 0 to
        // 2.
        buckets[0].add(rand_data + r, size - r);
        buckets[0].add(rand_data, r);
        // Half a byte of credit per byte and no more: the same bytes come back every cycle.
        buckets[0].entropy = size * 0.5;

        r = rand_data[r] & mask;
        struct timeval tv;
        if (gettimeofday(&tv, nullptr) == 0) tv_last = tv;
        const int64_t sec = tv_last.tv_sec;
        const uint32_t msec = static_cast<uint32_t>(tv_last.tv_usec / 1000);
        const unsigned char b = rand_data[r];
        if (b & 4) {
            buckets[1].add(&sec, sizeof sec);
            buckets[1].add(&msec, sizeof msec);
        } else {
            buckets[1].add(&msec, sizeof msec);
            buckets[1].add(&sec, sizeof sec);
        }
        buckets[1].entropy = 1.0;

        r = b & mask;
        const int32_t pid = static_cast<int32_t>(getpid());
        buckets[2].add(&pid, sizeof pid);
        buckets[2].entropy = 1.0;

        r = rand_data[r] & mask;
        const unsigned char c = rand_data[r];
        void* blocks[4];
        // The top two bits give one to four blocks, and the shifted low bits their sizes: 0xB5
        // makes three, of 6, 11 and 14 bytes. They are freed only in a second loop, so that no
        // block can reuse the address of one before it.
        const int nblocks = (c >> 6) + 1;
        for (int k = 0; k < nblocks; ++k) {
            blocks[k] = malloc(static_cast<size_t>(((c >> k) & 15) + 1));
            const uint64_t addr = reinterpret_cast<uintptr_t>(blocks[k]);
            buckets[3].add(&addr, sizeof addr);
        }
        for (int k = 0; k < nblocks; ++k) free(blocks[k]);
        buckets[3].entropy = 2.0;

        i = c & mask;
        const unsigned char s = rand_data[i];
        const int d = (s & 4) ? 1 : -1;
        // Either pattern visits each bucket once. With s = 14 the start is 2 and the steps are 1,
        // 2, -1, giving 2, 3, 1, 0.
        const int steps[3] = {d, (s & 8) ? 2 * d : d, (s & 8) ? -d : d};
        int idx = s & 3;
        for (int n = 0;; ++n) {
            const SeedData& bucket = buckets[idx];
            ops->add(bucket.data, static_cast<int>(bucket.size), bucket.entropy);
            if (n == 3) break;
            idx = (idx + steps[n] + 4) & 3;
        }

        if (ops->status() != 0) {
            ZELK_LOG_INFO_P(kSrc, "PRNG has been seeded\n");
            return 0;
        }
        if (loop_counter % 5 == 0)
            ZELK_LOG_P(QUV::ZELK_LOG_ERROR, kSrc, "Having trouble seeding PRNG; loop_counter: " << loop_counter << "\n");
        if (loop_counter >= QUV::detail::SEED_PRNG_MAX_CYCLES) {
            ZELK_LOG_P(QUV::ZELK_LOG_ERROR, kSrc, "Unable to seed PRNG; giving up after " << loop_counter << " cycles\n");
            return -1;
        }
    }
}
