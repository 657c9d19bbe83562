// Login scheme choice and the Diffie-Hellman login.
#include <string.h>
#include <time.h>

#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/err.h>

#include "zelk/ConsumerConnection.h"
#include "zelk/os_utils.h"
#include "zelk/private/connection_internal.h"
#include "zelk/private/log_macros.h"
#include "zelk/private/owners.h"
#include "zelk/private/secret_file.h"
#include "zelk/rt_fields.h"
#include "zelk/utils/rand_utils.h"

namespace QUV {

using detail::kConnSrc;

namespace {

const char* const kBuildFailed = "Couldn't build login request";
const int kSaltLen = 32;
const int kMinPrimeBits = 1024;

// The low-level DH calls are deprecated in OpenSSL 3; the connection keeps a DH object by
// design, and only these wrappers touch it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
DH* dh_new() {
    return DH_new();
}
void dh_free(DH* dh) {
    DH_free(dh);
}
int dh_set_pg(DH* dh, BIGNUM* p, BIGNUM* g) {
    return DH_set0_pqg(dh, p, nullptr, g);
}
int dh_size(const DH* dh) {
    return DH_size(dh);
}
int dh_generate_key(DH* dh) {
    return DH_generate_key(dh);
}
int dh_compute_key(unsigned char* out, const BIGNUM* pub, DH* dh) {
    return DH_compute_key(out, pub, dh);
}
const BIGNUM* dh_pub_key(const DH* dh) {
    return DH_get0_pub_key(dh);
}
#pragma GCC diagnostic pop

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
typedef std::unique_ptr<BIGNUM, BnFree> BnPtr;

struct OsslFree {
    void operator()(char* text) const { OPENSSL_free(text); }
};

// The number a hexadecimal text of exactly `len` bytes gives; null when it holds no digit.
BnPtr hex_number(const char* text, int len) {
    if (!text || len <= 0) return BnPtr();
    const std::string copy(text, static_cast<size_t>(len));
    BIGNUM* bn = nullptr;
    if (BN_hex2bn(&bn, copy.c_str()) <= 0) {
        BN_free(bn);
        return BnPtr();
    }
    return BnPtr(bn);
}

// 1 < v < p - 1: the values a peer may send without giving the key away to a small subgroup.
bool inside_group(const BIGNUM* v, const BIGNUM* p) {
    BnPtr p_minus_1(BN_dup(p));
    if (!p_minus_1 || !BN_sub_word(p_minus_1.get(), 1)) return false;
    return BN_cmp(v, BN_value_one()) > 0 && BN_cmp(v, p_minus_1.get()) < 0;
}

// Wipes a buffer holding key material when it goes out of scope.
template <int N>
struct Cleansed {
    TmpBuffer<N> buff;
    ~Cleansed() {
        if (buff.capacity()) OPENSSL_cleanse(buff.data(), buff.capacity());
    }
};

}  // namespace

namespace detail {

void free_dh_state(ConsumerConnection& conn) {
    if (conn.dh) dh_free(conn.dh);
    conn.dh = nullptr;
    delete conn.cipher;
    conn.cipher = nullptr;
    OPENSSL_cleanse(conn.ivec, sizeof conn.ivec);
}

}  // namespace detail

int ConsumerConnection::handle_state_send_login_req(bool& login_req_built, const RT_Message& init_msg,
                                                    RT_RequestRep& login_req, RT_Message* login_msg,
                                                    const std::string& connect_string, ConnectionState& state,
                                                    sys_poll_sock_t* poll_socks) {
    int rc = 0;
    if (login_req_built) {
        rc = flush_socket();
    } else {
        const ConnectionInfo& cur = current_connection;
        int built = 0;
        if (cur.is_workstation_connection()) {
            built = build_login_request_dh(init_msg, &login_req);
        } else if (cur.is_otp_connection()) {
            bool full_auth = true;
            const detail::SecretFileStatus session = detail::read_session_file(
                cur, otp_auth_token, otp_quvsession_id, otp_expire_datetime, m_login_deadline_ms);
            if (session == detail::SECRET_FILE_REFUSED) {
                // Never written over: no passcode is spent on a session that could not be kept.
                login_req.key = "OTP session file refused";
                built = RT_E_INVAL;
                full_auth = false;
            } else if (session == detail::SECRET_FILE_BUSY) {
                // Held past the login budget: the next attempt may find the session there.
                login_req.key = "OTP session file busy";
                built = RT_E_NO_CONN;
                full_auth = false;
            } else if (session == detail::SECRET_FILE_OK) {
                const SetTimerResult timer = setup_otp_session_renew();
                if (timer != EXPIRED) {
                    built = build_login_request_orvik(init_msg, &login_req);
                    if (built != 0) {
                        cancel_otp_timer();
                    } else {
                        full_auth = false;
                        if (timer == DEFAULT)
                            cur.write_session_file(otp_auth_token, otp_quvsession_id, otp_expire_datetime);
                    }
                }
            }
            if (full_auth) {
                built = build_login_request_otp(&login_req);
                if (built == 0) built = build_login_request_orvik(init_msg, &login_req);
            }
        } else if (cur.is_oauth_connection()) {
            built = build_login_request_orvik(init_msg, &login_req);
        } else {
            built = build_login_request_orvik(init_msg, &login_req);
            if (built != 0) {
                ZELK_LOG_P(ZELK_LOG_WARN, kConnSrc,
                           "Error authenticating with Orvik: " << built << ". Trying old auth scheme\n");
                // A slow token service may have used up the budget: it costs time, not the login.
                m_fresh_login_budget = true;
                built = build_login_request_dh(init_msg, &login_req);
            }
        }
        if (built != 0) {
            login_msg->set_error(static_cast<rt_errno>(built), login_req.key.c_str());
            disconnect();
            return built;
        }
        login_req_built = true;
        rc = write_request(login_req);
    }
    if (rc != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Writing login req " << connect_string << " e:" << rc << "\n");
        return fail_attempt(login_msg, rc, "Writing login req");
    }
    if (sock_out_buff.empty() && write_buff.empty()) {
        state = READ_LOGIN_MSG;
        poll_socks[1].events = POLLIN;
    }
    return 0;
}

int ConsumerConnection::build_login_request_dh(const RT_Message& init_msg, RT_RequestRep* login_req) {
    int g_len = 0;
    const char* g_text = init_msg.get(FIDS::GENERATOR, &g_len);
    int p_len = 0;
    const char* p_text = init_msg.get_permissions(&p_len);
    int salt_len = 0;
    const char* salt_field = init_msg.get(FIDS::SALT, &salt_len);

    detail::free_dh_state(*this);
    BnPtr p = hex_number(p_text, p_len);
    BnPtr g = hex_number(g_text, g_len);
    const char* pub_text = init_msg.get_key();
    BnPtr server_pub = hex_number(pub_text, pub_text ? static_cast<int>(strlen(pub_text)) : 0);
    // The key length comes from the modulus size, so only the sizes AES takes will do.
    const int p_bytes = p ? BN_num_bytes(p.get()) : 0;
    if (!g || !p || salt_field == nullptr || salt_len != kSaltLen || BN_num_bits(p.get()) < kMinPrimeBits ||
        (p_bytes != 128 && p_bytes != 192 && p_bytes != 256) || !inside_group(g.get(), p.get()) || !server_pub ||
        !inside_group(server_pub.get(), p.get())) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Invalid params in init_msg ->" << init_msg << "\n");
        login_req->key = kBuildFailed;
        return RT_E_UNKNOWN;
    }
    unsigned char salt[kSaltLen];
    memcpy(salt, salt_field, sizeof salt);

    dh = dh_new();
    // The object lives only for this call, whatever way it ends.
    const detail::ScopeGuard dh_release([this] {
        if (dh) dh_free(dh);
        dh = nullptr;
    });
    if (!dh || !dh_set_pg(dh, p.get(), g.get())) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Invalid params in init_msg ->" << init_msg << "\n");
        login_req->key = kBuildFailed;
        return RT_E_UNKNOWN;
    }
    // Only a successful set hands both numbers to the object.
    p.release();
    g.release();

    const unsigned k = salt[0] & 15u;
    memcpy(ivec, salt + k, sizeof ivec);

    if (seed_PRNG(salt, sizeof salt) != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Seed PRNG failure; rand_bytes: " << hex_dump(salt, sizeof salt, 0) << "\n");
        login_req->key = kBuildFailed;
        return RT_E_UNKNOWN;
    }

    const int size = dh_size(dh);
    Cleansed<2048> secret;
    secret.buff.resize(static_cast<size_t>(size));
    memset(secret.buff.data(), 0, secret.buff.size());
    int secret_len = -1;
    if (dh_generate_key(dh) == 1) secret_len = dh_compute_key(secret.buff.data(), server_pub.get(), dh);
    if (secret_len < 0) {
        const unsigned long e = ERR_get_error();
        char desc[256];
        ERR_error_string_n(e, desc, sizeof desc);
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Couldn't compute DH shared key e:" << e << " desc: " << desc << "\n");
        login_req->key = kBuildFailed;
        return RT_E_UNKNOWN;
    }

    const ConnectionInfo& cur = current_connection;
    Cleansed<2048> block;
    block.buff.append(cur.user.data(), cur.user.size());
    if (!cur.serial.empty()) {
        block.buff.append('-');
        block.buff.append(cur.serial.data(), cur.serial.size());
    }
    block.buff.append(':');
    block.buff.append(cur.passwd.data(), cur.passwd.size());
    block.buff.append(static_cast<unsigned char>(0));
    const uint32_t now = static_cast<uint32_t>(::time(nullptr));
    const unsigned char stamp[4] = {static_cast<unsigned char>(now >> 24), static_cast<unsigned char>(now >> 16),
                                    static_cast<unsigned char>(now >> 8), static_cast<unsigned char>(now)};
    block.buff.append(stamp, sizeof stamp);
    const size_t pad = 16 - block.buff.size() % 16;
    block.buff.append(ivec, pad);

    Cleansed<2048> sealed;
    sealed.buff.resize(block.buff.size());
    {
        // The modulus size in bytes is the key length in bits: 128 bytes give AES-128.
        cipher = new AES(size, secret.buff.data(), ivec);
        // The cipher seals this one block; its key schedule goes as soon as that is done.
        const detail::ScopeGuard cipher_release([this] {
            delete cipher;
            cipher = nullptr;
        });
        // One call over whole blocks: CBC with the vector from the salt.
        cipher->encrypt(block.buff.data(), sealed.buff.data(), block.buff.size());
    }

    const std::unique_ptr<char, OsslFree> pub_hex(BN_bn2hex(dh_pub_key(dh)));
    if (!pub_hex) {
        login_req->key = kBuildFailed;
        return RT_E_UNKNOWN;
    }
    login_req->tag = AUTH_DH;
    login_req->type = RT_Request::REQUEST_TYPE_LOGIN;
    login_req->service = "LOGIN";
    login_req->options = quvrt_wrapper_label.empty() ? std::string(quvrt_label) : quvrt_wrapper_label;
    login_req->auth_token.assign(reinterpret_cast<const char*>(sealed.buff.data()), sealed.buff.size());
    login_req->key = pub_hex.get();
    return 0;
}

}  // namespace QUV
