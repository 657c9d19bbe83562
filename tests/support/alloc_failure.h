#ifndef ZELK_TEST_ALLOC_FAILURE_H
#define ZELK_TEST_ALLOC_FAILURE_H

// Allocation failure on demand, for tests of what a failure leaves behind: the n-th allocation
// from now, on the thread that asks, throws std::bad_alloc. It replaces the program's global
// operator new and delete, so include it in exactly one file of a test program.

#include <stdlib.h>

#include <cstddef>
#include <new>

namespace zelk_test {

// On this thread, the allocation this many steps ahead fails (and this drops back to 0); 0 leaves
// every allocation alone.
inline thread_local long fail_allocation_in = 0;

}  // namespace zelk_test

void* operator new(std::size_t size) {
    long& countdown = zelk_test::fail_allocation_in;
    if (countdown > 0 && --countdown == 0) throw std::bad_alloc();
    void* p = malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

// These pair with the operator new above, which GCC cannot see when it inlines them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
#pragma GCC diagnostic pop

// The no-throw forms, which must pair with the two above too (a sanitizer's runtime otherwise
// supplies its own).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

#endif
