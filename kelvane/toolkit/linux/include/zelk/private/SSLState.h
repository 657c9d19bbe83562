#ifndef ZELK_PRIVATE_SSLSTATE_H
#define ZELK_PRIVATE_SSLSTATE_H

#include <stddef.h>

#include <string>

namespace QUV {

// The library-wide TLS state: a reference count of initialize calls not yet matched by cleanup.
// OpenSSL 3 locks and initialises itself, so the state holds nothing else. Guarded by
// zelk_global_lock.
class SSLState {
public:
    SSLState() : m_reference_count(1) {}

    size_t increment_reference() { return ++m_reference_count; }
    size_t decrement_reference() { return --m_reference_count; }
    size_t reference_count() const { return m_reference_count; }

    static SSLState* m_state;

private:
    size_t m_reference_count;
};

// The oldest error of the calling thread's OpenSSL error queue, taken off the queue.
std::string ssl_error_string();

}  // namespace QUV

#endif
