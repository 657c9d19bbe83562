#ifndef ZELK_PRIVATE_OWNERS_H
#define ZELK_PRIVATE_OWNERS_H

// Owners for what a raw pointer holds where that pointer's type is fixed (a member or file static
// that other code names), and a guard for a cleanup that every way out of a scope must run. Not
// part of any interface.

#include <stdlib.h>

#include <memory>
#include <utility>

namespace QUV {
namespace detail {

// Frees memory from the C allocator.
struct FreeDeleter {
    void operator()(void* p) const noexcept { free(p); }
};

// Runs its function when the scope ends, unless dismissed first.
template <class F>
class ScopeGuard {
public:
    explicit ScopeGuard(F f) : m_f(std::move(f)) {}
    ~ScopeGuard() {
        if (m_armed) m_f();
    }
    void dismiss() { m_armed = false; }

    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

private:
    F m_f;
    bool m_armed = true;
};

// `slot` takes what `next` owns; what it held before is freed by an owner of the same kind.
template <class Owner>
inline void replace_owned(typename Owner::pointer& slot, Owner next) noexcept {
    Owner old(slot);
    slot = next.release();
}

}  // namespace detail
}  // namespace QUV

#endif
