#ifndef ZELK_SSLCONTEXT_H
#define ZELK_SSLCONTEXT_H

#include <stddef.h>

#include <string>

#include "zelk/export.h"

struct ssl_st;
struct ssl_ctx_st;

namespace QUV {

// The library-wide TLS state: a reference count of initialize calls not yet matched by cleanup.
// OpenSSL 3 locks and initialises itself, so the state holds nothing else. Guarded by
// zelk_global_lock.
class ZELK_API SSLState {
public:
    SSLState() : m_reference_count(1) {}

    size_t increment_reference() { return ++m_reference_count; }
    size_t decrement_reference() { return --m_reference_count; }
    size_t reference_count() const { return m_reference_count; }

    static SSLState* m_state;

private:
    size_t m_reference_count;
};

// An OpenSSL context for callers that make their own TLS connections: peers are verified
// against the platform's trusted store and the extra CA file, with TLS 1.2 at least.
class ZELK_API SSLContext {
public:
    SSLContext();
    ~SSLContext();

    ssl_st* allocate_connection();
    void deallocate_connection(ssl_st* ssl);

    static void initialize(const char* module);
    static void cleanup(const char* module);
    static void cleanup_thread_specific(const char* module);

    // A PEM file of CA certificates trusted in addition to the platform's store, by every TLS
    // context the library makes from now on (its HTTPS transfers included); empty: none.
    static void set_extra_ca_file(const std::string& path);
    static std::string extra_ca_file();
    // Adds the extra CA file to an OpenSSL context's store; 0, or -1 (logged) when the file
    // cannot be loaded, in which case nothing may be trusted through it.
    static int load_extra_ca(ssl_ctx_st* ctx);

private:
    SSLContext(const SSLContext&);
    SSLContext& operator=(const SSLContext&);

    ssl_ctx_st* m_ssl_context;
};

// The oldest error of the calling thread's OpenSSL error queue, taken off the queue.
ZELK_API std::string ssl_error_string();

}  // namespace QUV

#endif
