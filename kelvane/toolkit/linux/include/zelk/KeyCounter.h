#ifndef ZELK_KEYCOUNTER_H
#define ZELK_KEYCOUNTER_H

#include <ostream>
#include <string>

#include "zelk/export.h"

namespace QUV {

// The one-time-passcode key and its counter. The key is a secret: nothing here writes it out.
class ZELK_API KeyCounter {
public:
    struct ZELK_API Impl {
        Impl();
        explicit Impl(const Impl* other);
        Impl(const char* key, const char* counter);
        ~Impl();

        const char* get_key() const { return m_key.c_str(); }
        const char* get_counter() const { return m_counter.c_str(); }
        // The key's size only, then the counter; each line is flushed.
        void print(std::ostream& os) const;

        std::string m_key;
        std::string m_counter;
    };

    KeyCounter();
    // Null texts are taken as empty.
    KeyCounter(const char* key, const char* counter);
    KeyCounter(const KeyCounter& other);
    KeyCounter(KeyCounter&& other) noexcept;
    KeyCounter& operator=(const KeyCounter& other);
    KeyCounter& operator=(KeyCounter&& other) noexcept;
    ~KeyCounter();

    // A pair that was moved from holds no body and reads as empty.
    const char* get_key() const;
    const char* get_counter() const;

    Impl* impl;
};

ZELK_API std::ostream& operator<<(std::ostream& os, const KeyCounter& kc);

}  // namespace QUV

#endif
