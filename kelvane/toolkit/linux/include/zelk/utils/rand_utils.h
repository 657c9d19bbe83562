#ifndef ZELK_UTILS_RAND_UTILS_H
#define ZELK_UTILS_RAND_UTILS_H

#include "zelk/export.h"

// Makes sure OpenSSL's random generator is seeded before key material is drawn from it, feeding
// it the caller's bytes (a power of two from 2 to 256; larger sizes are cut to 256, others to
// their lowest set bit) with time, process and heap data. 0 when the generator is seeded; -1
// for a size below 2 or when it still reports itself unseeded after a bounded number of cycles.
ZELK_API int seed_PRNG(unsigned char* rand_data, unsigned int rand_size);

#endif
