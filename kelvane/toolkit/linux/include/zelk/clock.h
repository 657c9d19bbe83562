#ifndef ZELK_CLOCK_H
#define ZELK_CLOCK_H

#include <time.h>

namespace QUV {

// One reading of a monotonic clock in microseconds. It times queue waits and callbacks, where
// the processor clock would read an idle wait as zero.
class clock_type {
public:
    typedef clock_t value_type;

    clock_type() : m_value(0) {}
    clock_type(value_type v) : m_value(v) {}

    static clock_type current() { return clock_type(read()); }
    clock_type& now() {
        m_value = read();
        return *this;
    }

    bool operator==(const clock_type& o) const { return m_value == o.m_value; }
    bool operator!=(const clock_type& o) const { return m_value != o.m_value; }
    operator value_type() const { return m_value; }

    // Ticks per second.
    static value_type frequency() { return 1000000; }
    static bool is_high_resolution() { return true; }

private:
    static value_type read() {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<value_type>(ts.tv_sec) * 1000000 + static_cast<value_type>(ts.tv_nsec / 1000);
    }

    value_type m_value;
};

}  // namespace QUV

#endif
