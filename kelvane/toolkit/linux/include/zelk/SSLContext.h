#ifndef ZELK_SSLCONTEXT_H
#define ZELK_SSLCONTEXT_H

#include <stddef.h>

#include <string>

#include "zelk/export.h"

struct ssl_st;
struct ssl_ctx_st;

namespace QUV {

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

}  // namespace QUV

#endif
