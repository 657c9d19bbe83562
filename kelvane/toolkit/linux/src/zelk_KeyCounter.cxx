// The one-time-passcode key and counter pair.
#include "zelk/KeyCounter.h"

#include <utility>

namespace QUV {

// Holds a key and counter in a heap body that each pair owns alone: copies duplicate it, moves
// hand it over. A moved-from pair has a null impl, which every KeyCounter method here accepts and
// treats as an empty key and counter, so it can still be read, copied, assigned or destroyed.
KeyCounter::Impl::Impl() {}

KeyCounter::Impl::Impl(const Impl* other) {
    if (other) {
        m_key = other->m_key;
        m_counter = other->m_counter;
    }
}

KeyCounter::Impl::Impl(const char* key, const char* counter) {
    if (key) m_key = key;
    if (counter) m_counter = counter;
}

KeyCounter::Impl::~Impl() {}

void KeyCounter::Impl::print(std::ostream& os) const {
    // Only the key's size is shown, which keeps the secret out of logs.
    os << "Key: {OPAQUE sz=" << std::to_string(m_key.size()) << "}" << std::endl;
    os << "Counter: " << m_counter << std::endl;
}

KeyCounter::KeyCounter() : impl(new Impl) {}

KeyCounter::KeyCounter(const char* key, const char* counter) : impl(new Impl(key, counter)) {}

// A moved-from source gives an empty pair (Impl(nullptr)).
KeyCounter::KeyCounter(const KeyCounter& other) : impl(new Impl(other.impl)) {}

KeyCounter::KeyCounter(KeyCounter&& other) noexcept : impl(other.impl) { other.impl = nullptr; }

KeyCounter& KeyCounter::operator=(const KeyCounter& other) {
    // Copy first: if that throws, this pair keeps its old body.
    if (this != &other) {
        KeyCounter copy(other);
        // The old body leaves with copy, whose destructor frees it.
        std::swap(impl, copy.impl);
    }
    return *this;
}

KeyCounter& KeyCounter::operator=(KeyCounter&& other) noexcept {
    // Without this test a self-move would delete the pair's own body.
    if (this != &other) {
        delete impl;
        impl = other.impl;
        other.impl = nullptr;
    }
    return *this;
}

KeyCounter::~KeyCounter() { delete impl; }

const char* KeyCounter::get_key() const { return impl ? impl->get_key() : ""; }

const char* KeyCounter::get_counter() const { return impl ? impl->get_counter() : ""; }

std::ostream& operator<<(std::ostream& os, const KeyCounter& kc) {
    if (kc.impl) kc.impl->print(os);
    else KeyCounter::Impl().print(os);
    return os;
}

}  // namespace QUV
