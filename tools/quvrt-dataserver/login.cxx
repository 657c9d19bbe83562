// The legacy DH calls are the ones the client side uses; the same calls here keep the two
// sides agreeing on the shared secret's layout (unpadded, as DH_compute_key writes it).
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "login.h"

#include <string.h>

#include <memory>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "zelk/RT_Message.h"
#include "zelk/rt_fields.h"
#include "zelk/utils/AES.h"

namespace dataserver {

namespace {

// Credential blocks are a name, a password and a few bytes; anything larger is not one.
const size_t MAX_CREDENTIAL_BLOCK = 4096;

// OpenSSL allocates the text, so OPENSSL_free must release it. An empty result means failure,
// which start() checks for the prime and the public value.
std::string to_hex(const BIGNUM* bn) {
    char* h = BN_bn2hex(bn);
    if (h == nullptr) return std::string();
    std::string s(h);
    OPENSSL_free(h);
    return s;
}

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
typedef std::unique_ptr<BIGNUM, BnFree> BnPtr;

// Compares without an early exit, so timing tells nothing of where a password differs.
bool same_secret(const std::string& a, const std::string& b) {
    // Two empty secrets count as equal.
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Credentials::~Credentials() {
    // A plain memset just before destruction could be optimised away; OPENSSL_cleanse is not.
    if (!password.empty()) OPENSSL_cleanse(&password[0], password.size());
}

DhLogin::~DhLogin() {
    if (m_dh) DH_free(m_dh);
    OPENSSL_cleanse(m_salt, sizeof m_salt);
}

bool DhLogin::start(int bits, std::string& error) {
    // A size other than 1024 or 1536 gets the 2048-bit group.
    BnPtr p(bits == 1024 ? BN_get_rfc2409_prime_1024(nullptr)
            : bits == 1536 ? BN_get_rfc3526_prime_1536(nullptr)
                           : BN_get_rfc3526_prime_2048(nullptr));
    BnPtr g(BN_new());
    if (!p || !g || !BN_set_word(g.get(), 2)) {
        error = "cannot make the Diffie-Hellman group";
        return false;
    }
    m_prime_hex = to_hex(p.get());
    m_generator_hex = to_hex(g.get());
    // A repeated start() discards the earlier key pair, so credentials made for the previous init
    // message no longer open.
    if (m_dh) DH_free(m_dh);
    m_dh = DH_new();
    if (m_dh == nullptr || DH_set0_pqg(m_dh, p.get(), nullptr, g.get()) != 1) {
        error = "cannot set the Diffie-Hellman group";
        return false;
    }
    // DH_set0_pqg took ownership of both numbers on success, so keeping them here would free them
    // twice. On failure the smart pointers still free them.
    p.release();
    g.release();
    if (DH_generate_key(m_dh) != 1) {
        error = "cannot generate a Diffie-Hellman key pair";
        return false;
    }
    const BIGNUM* pub = nullptr;
    DH_get0_key(m_dh, &pub, nullptr);
    m_public_hex = to_hex(pub);
    if (RAND_bytes(m_salt, sizeof m_salt) != 1) {
        error = "no random bytes for the salt";
        return false;
    }
    return !m_public_hex.empty() && !m_prime_hex.empty();
}

// Needs a successful start() first. open_credentials() relies on the same key pair and salt, so
// start() must not run again in between.
void DhLogin::fill_init_message(QUV::RT_Message& msg) const {
    msg.set_key(m_public_hex.c_str(), static_cast<int>(m_public_hex.size()));
    msg.set_permissions(m_prime_hex.c_str(), static_cast<int>(m_prime_hex.size()));
    msg.append(QUV::FIDS::GENERATOR, m_generator_hex.c_str(), static_cast<int>(m_generator_hex.size()));
    msg.append(QUV::FIDS::SALT, reinterpret_cast<const char*>(m_salt), SALT_BYTES);
}

bool parse_credential_block(const unsigned char* plain, size_t len, const unsigned char* ivec, Credentials& out,
                            std::string& why) {
    // The block is "ident:password", a zero byte, four bytes of time, then padding copied from the
    // start of the vector.
    const unsigned char* nul = static_cast<const unsigned char*>(memchr(plain, 0, len));
    if (nul == nullptr) {
        why = "credential block without its terminator";
        return false;
    }
    const size_t text_len = static_cast<size_t>(nul - plain);
    const size_t body = text_len + 1 + 4;
    // Padding is 1 to 16 bytes. "ab:cd" makes a body of 5 + 1 + 4 = 10 and a pad of 6, for 16 in
    // all; a body of exactly 16 gets a full 16 more.
    const size_t pad = 16 - body % 16;
    if (body + pad != len || memcmp(plain + body, ivec, pad) != 0) {
        why = "credential block padding does not match (wrong key or corrupt block)";
        return false;
    }
    // The first colon splits the text, so a password may contain colons but a name may not:
    // "ann:x:y" gives "ann" and "x:y".
    const unsigned char* colon = static_cast<const unsigned char*>(memchr(plain, ':', text_len));
    if (colon == nullptr) {
        why = "credential block without ':'";
        return false;
    }
    out.ident.assign(reinterpret_cast<const char*>(plain), static_cast<size_t>(colon - plain));
    out.password.assign(reinterpret_cast<const char*>(colon + 1), static_cast<size_t>(nul - colon - 1));
    // The length check above counted these four bytes, so reading them stays inside the block.
    // They are big-endian.
    const unsigned char* t = nul + 1;
    out.time = (uint32_t(t[0]) << 24) | (uint32_t(t[1]) << 16) | (uint32_t(t[2]) << 8) | t[3];
    return true;
}

bool DhLogin::open_credentials(const std::string& client_public_hex, const std::string& blob, Credentials& out,
                               std::string& why) const {
    if (m_dh == nullptr) {
        why = "no key pair";
        return false;
    }
    // AES decrypts whole 16-byte blocks, so other lengths cannot be a credential block.
    if (blob.empty() || blob.size() % 16 != 0 || blob.size() > MAX_CREDENTIAL_BLOCK) {
        why = "credential block of " + std::to_string(blob.size()) + " bytes";
        return false;
    }
    // BN_hex2bn stops at the first non-digit; all of the text must be digits.
    BIGNUM* raw = nullptr;
    const int digits = client_public_hex.empty() || client_public_hex.size() > 2048
                           ? 0
                           : BN_hex2bn(&raw, client_public_hex.c_str());
    // Owned from here on, so every return below frees it, even when only part of the text was
    // digits.
    BnPtr peer(raw);
    if (digits <= 0 || static_cast<size_t>(digits) != client_public_hex.size()) {
        why = "client public value is not hexadecimal";
        return false;
    }
    int check = 0;
    // The return value tells whether the check ran and the flags what it found, so both count.
    // Values such as 0, 1 or p - 1, which would force a predictable secret, are refused here.
    if (DH_check_pub_key(m_dh, peer.get(), &check) != 1 || check != 0) {
        why = "client public value out of range";
        return false;
    }
    const int dh_size = DH_size(m_dh);
    std::vector<unsigned char> secret(static_cast<size_t>(dh_size), 0);
    const int got = DH_compute_key(secret.data(), peer.get(), m_dh);
    // The modulus size in bytes is the key size in bits: 128 gives AES-128 and so on.
    const int key_bits = dh_size;
    // DH_compute_key returns -1 on failure and drops leading zero bytes, so the result may be
    // shorter than the modulus. The key needs only the first key_bits / 8 bytes: 16 for a 1024-bit
    // group.
    if (got < key_bits / 8) {
        OPENSSL_cleanse(secret.data(), secret.size());
        ERR_clear_error();
        why = "shared secret cannot be computed";
        return false;
    }
    unsigned char ivec[16];
    // The low four bits of the first salt byte choose where the vector starts. 0x2A gives offset
    // 10, so bytes 10 to 25; the largest offset, 15, ends at byte 30 of 32.
    memcpy(ivec, m_salt + (m_salt[0] & 15), sizeof ivec);
    std::vector<unsigned char> plain(blob.size());
    bool ok;
    {
        QUV::AES aes(key_bits, secret.data(), ivec);
        ok = aes.valid();
        if (ok) aes.decrypt(blob.data(), plain.data(), blob.size());
    }
    OPENSSL_cleanse(secret.data(), secret.size());
    if (!ok) {
        why = "no AES key of " + std::to_string(key_bits) + " bits";
        return false;
    }
    // The cipher keeps its own copy of the vector; the padding is this one.
    ok = parse_credential_block(plain.data(), plain.size(), ivec, out, why);
    // The plain text holds the password, so it is wiped whether or not it parsed; the copy in
    // `out` is wiped by its destructor.
    OPENSSL_cleanse(plain.data(), plain.size());
    return ok;
}

std::string UserTable::check(const std::string& ident, const std::string& password) const {
    std::string found;
    for (const UserEntry& u : m_users) {
        // A serial needs at least one character after the dash: for user "ann", "ann-7" matches
        // and "ann-" does not.
        const bool name_ok = ident == u.name || (ident.size() > u.name.size() + 1 &&
                                                 ident.compare(0, u.name.size(), u.name) == 0 &&
                                                 ident[u.name.size()] == '-');
        // The loop runs on after a match, and the first matching entry wins.
        if (name_ok && same_secret(password, u.password) && found.empty()) found = u.name;
    }
    return found;
}

bool UserTable::check_token(const std::string& token) const {
    bool ok = false;
    // same_secret() stands left of the || so that each token is compared even after one has
    // matched.
    for (const std::string& t : m_tokens) ok = same_secret(token, t) || ok;
    return ok;
}

}  // namespace dataserver
