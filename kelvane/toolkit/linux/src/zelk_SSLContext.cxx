// Library-wide TLS state and the contexts the HTTP client uses, with extra CA files.
#include "zelk/SSLContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <mutex>

#include "zelk/lock.h"
#include "zelk/private/SSLState.h"
#include "zelk/private/log_macros.h"
#include "zelk/sys/threading.h"

namespace QUV {

SSLState* SSLState::m_state = nullptr;

namespace {

const char* const kSrc = "src/zelk_SSLContext";
const char* const kModule = "zelk_SSLContext.cxx";

struct ExtraCa {
    std::mutex lock;
    std::string path;
};

// Never destroyed: a transfer on another thread may read it while the process exits.
ExtraCa& extra_ca() {
    static ExtraCa* ca = new ExtraCa;
    return *ca;
}

inline const char* module_name(const char* module) {
    return module ? module : "";
}

}  // namespace

std::string ssl_error_string() {
    unsigned long code = ERR_get_error();
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    std::string s = "ecode: ";
    s += std::to_string(code);
    s += " - ";
    s += text;
    return s;
}

void SSLContext::initialize(const char* module) {
    ZELK_DEBUG_KEYED_P(DEB_TRACE, "SSLContext", kSrc, "initialize from " << module_name(module) << "\n");
    ScopedLock<sys_mutex_t> guard(zelk_global_lock);
    if (SSLState::m_state) {
        SSLState::m_state->increment_reference();
        return;
    }
    // OpenSSL 3 initialises itself on first use and locks internally; loading the error
    // texts up front keeps the first failure report readable.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    SSLState::m_state = new SSLState;
}

void SSLContext::cleanup(const char* module) {
    ZELK_DEBUG_KEYED_P(DEB_TRACE, "SSLContext", kSrc, "cleanup from " << module_name(module) << "\n");
    ScopedLock<sys_mutex_t> guard(zelk_global_lock);
    if (!SSLState::m_state) return;
    if (SSLState::m_state->decrement_reference() > 0) return;
    // OpenSSL's global data stays: OpenSSL 3 frees it at exit, and freeing it earlier would
    // keep it from ever being initialised again in this process.
    delete SSLState::m_state;
    SSLState::m_state = nullptr;
}

void SSLContext::cleanup_thread_specific(const char* module) {
    ZELK_DEBUG_KEYED_P(DEB_TRACE, "SSLContext", kSrc, "thread cleanup from " << module_name(module) << "\n");
    OPENSSL_thread_stop();
}

void SSLContext::set_extra_ca_file(const std::string& path) {
    ExtraCa& ca = extra_ca();
    std::lock_guard<std::mutex> guard(ca.lock);
    ca.path = path;
}

std::string SSLContext::extra_ca_file() {
    ExtraCa& ca = extra_ca();
    std::lock_guard<std::mutex> guard(ca.lock);
    return ca.path;
}

int SSLContext::load_extra_ca(ssl_ctx_st* ctx) {
    std::string path = extra_ca_file();
    if (path.empty()) return 0;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (!store || X509_STORE_load_file(store, path.c_str()) != 1) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Unable to load CA file " << path << ", " << ssl_error_string() << "\n");
        ERR_clear_error();
        return -1;
    }
    return 0;
}

SSLContext::SSLContext() : m_ssl_context(nullptr) {
    initialize(kModule);
    m_ssl_context = SSL_CTX_new(TLS_method());
    if (!m_ssl_context) {
        ZELK_LOG_P(ZELK_LOG_PANIC, kSrc, "Unable to create SSLContext, " << ssl_error_string() << "\n");
        exit(1);
    }
    SSL_CTX_set_mode(m_ssl_context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_min_proto_version(m_ssl_context, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(m_ssl_context);
    // A CA file that cannot be read is logged; the context then trusts the platform store only.
    load_extra_ca(m_ssl_context);
    SSL_CTX_set_verify(m_ssl_context, SSL_VERIFY_PEER, nullptr);
}

SSLContext::~SSLContext() {
    SSL_CTX_free(m_ssl_context);
    cleanup(kModule);
}

ssl_st* SSLContext::allocate_connection() {
    SSL* ssl = SSL_new(m_ssl_context);
    if (!ssl) {
        ZELK_LOG_P(ZELK_LOG_PANIC, kSrc, "Error allocating ssl connection - " << ssl_error_string() << "\n");
        exit(1);
    }
    return ssl;
}

void SSLContext::deallocate_connection(ssl_st* ssl) {
    if (ssl) SSL_free(ssl);
}

}  // namespace QUV
