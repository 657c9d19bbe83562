#ifndef ZELK_TESTS_DATASERVER_PEER_H
#define ZELK_TESTS_DATASERVER_PEER_H

// The data server as a child process, its control socket, and a small hand-written client that
// frames, unframes, inflates and logs in by itself (OpenSSL big numbers and EVP AES), so that a
// fault in the server cannot hide behind the same fault on this side.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dataserver_process.h"
#include "test_support.h"
#include "wire_framing.h"
#include "zelk/RT_Message.h"

namespace ds_test {

using zelk_test::be16;
using zelk_test::be24;
using zelk_test::be32;
using zelk_test::field;
using zelk_test::kBoundMs;
using zelk_test::mono_ms;

using zelk_test::hex_bytes;
using zelk_test::to_hex;

using zelk_test::block;
using zelk_test::ext_request;
using zelk_test::framed;
using zelk_test::plain_request;
using ServerProcess = zelk_test::DataServerProcess;

// A message with a key, optionally permissions, and no fields.
inline std::string control_payload(const std::string& key, const std::string* perms = nullptr) {
    return zelk_test::message_payload(0, key, zelk_test::PayloadFields(), perms);
}

// One message as the client reads it.
struct WireMessage {
    char type = 0;
    std::string payload;
    QUV::RT_Message msg;  // decoded for 'R' and 'C'
};

struct Block {
    unsigned header;
    std::string payload;  // as sent (compressed or not)
};

class RawClient {
public:
    explicit RawClient(int port) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(m_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect");
        memset(&m_z, 0, sizeof m_z);
        if (inflateInit(&m_z) != Z_OK) throw std::runtime_error("inflateInit");
    }
    ~RawClient() {
        inflateEnd(&m_z);
        if (m_fd >= 0) close(m_fd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool send_bytes(const std::string& data) { return zelk_test::send_all(m_fd, data); }
    bool send_message(char type, const std::string& payload) {
        return send_bytes(zelk_test::blocks(framed(type, payload)));
    }

    // The next whole message; false when none came within the bound or the stream broke.
    bool next(WireMessage& out, int bound_ms = kBoundMs) {
        const long end = mono_ms() + bound_ms;
        for (;;) {
            if (take(out)) return true;
            const long left = end - mono_ms();
            if (left <= 0 || !read_some(static_cast<int>(left))) return false;
        }
    }
    // The next 'R' or 'C' message decoded; fails the expectation of the caller when absent.
    QUV::RT_Message next_msg(char* type = nullptr) {
        WireMessage w;
        if (!next(w)) throw std::runtime_error("no message from the server");
        if (type) *type = w.type;
        return w.msg;
    }
    // True when the server closes the connection within the bound (data before it is read and
    // kept in the stream).
    bool closed_by_peer() {
        const long end = mono_ms() + kBoundMs;
        while (mono_ms() < end)
            if (!read_some(static_cast<int>(end - mono_ms()))) return m_eof;
        return false;
    }
    // True when nothing arrives for `ms` milliseconds (used only to check that nothing is sent).
    bool quiet_for(int ms) {
        WireMessage w;
        return !next(w, ms);
    }

    const std::vector<Block>& blocks() const { return m_blocks; }
    size_t buffered() const { return m_stream.size(); }
    bool eof() const { return m_eof; }
    int fd() const { return m_fd; }
    std::string error;

private:
    bool take(WireMessage& out) {
        if (m_stream.size() < 4) return false;
        const unsigned len = (static_cast<unsigned char>(m_stream[1]) << 16) |
                             (static_cast<unsigned char>(m_stream[2]) << 8) | static_cast<unsigned char>(m_stream[3]);
        const size_t header = m_stream[0] == 'V' ? 8 : 4;
        if (m_stream.size() < header + len) return false;
        out.type = m_stream[0];
        out.payload = m_stream.substr(header, len);
        m_stream.erase(0, header + len);
        out.msg = QUV::RT_Message();
        if (out.type == 'R' || out.type == 'C') {
            const int rc = out.msg.deserialize(out.payload.data(), static_cast<unsigned>(out.payload.size()));
            if (rc != 0) error = "message does not decode: " + std::to_string(rc);
        }
        return true;
    }

    bool read_some(int bound_ms) {
        struct pollfd p = {m_fd, POLLIN, 0};
        if (poll(&p, 1, bound_ms) != 1) return false;
        char buf[65536];
        const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) return true;
            m_eof = true;
            return false;
        }
        m_raw.append(buf, static_cast<size_t>(n));
        while (m_raw.size() >= 2) {
            const unsigned header = (static_cast<unsigned char>(m_raw[0]) << 8) | static_cast<unsigned char>(m_raw[1]);
            const size_t len = header & 0x07FF;
            if (m_raw.size() < 2 + len) break;
            const std::string payload = m_raw.substr(2, len);
            m_raw.erase(0, 2 + len);
            m_blocks.push_back(Block{header, payload});
            if (header & 0x0800) {
                if (!inflate_into(payload)) return false;
            } else {
                m_stream += payload;
            }
        }
        return true;
    }

    bool inflate_into(const std::string& in) {
        m_z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        m_z.avail_in = static_cast<uInt>(in.size());
        char out[16384];
        do {
            m_z.next_out = reinterpret_cast<Bytef*>(out);
            m_z.avail_out = sizeof out;
            const int rc = inflate(&m_z, Z_SYNC_FLUSH);
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                error = "inflate failed: " + std::to_string(rc);
                return false;
            }
            m_stream.append(out, sizeof out - m_z.avail_out);
        } while (m_z.avail_in > 0 || m_z.avail_out == 0);
        return true;
    }

    int m_fd = -1;
    bool m_eof = false;
    std::string m_raw;
    std::string m_stream;
    std::vector<Block> m_blocks;
    z_stream m_z;
};

// The client's half of the Diffie-Hellman login, done with big numbers and EVP directly.
struct DhClient {
    // From the init message: generator (hex), prime (hex, permissions), salt (32 bytes), server
    // public value (hex, key).
    std::string generator_hex, prime_hex, salt, server_public_hex;
    std::string client_public_hex;
    std::string key;   // AES key: the first modulus-bytes/8 bytes of the shared secret
    std::string ivec;  // 16 salt bytes from salt[0] & 15

    explicit DhClient(const QUV::RT_Message& init) {
        int len = 0;
        const char* g = init.get(9008, &len);
        generator_hex.assign(g ? g : "", static_cast<size_t>(len));
        const char* s = init.get(9009, &len);
        salt.assign(s ? s : "", static_cast<size_t>(len));
        prime_hex = init.get_permissions();
        server_public_hex = init.get_key();
    }

    // Agrees on the key; false when the values do not make sense.
    bool agree() {
        BIGNUM *p = nullptr, *g = nullptr, *y = nullptr;
        if (!BN_hex2bn(&p, prime_hex.c_str()) || !BN_hex2bn(&g, generator_hex.c_str()) ||
            !BN_hex2bn(&y, server_public_hex.c_str()) || salt.size() != 32) {
            BN_free(p);
            BN_free(g);
            BN_free(y);
            return false;
        }
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM* x = BN_new();
        BIGNUM* pub = BN_new();
        BIGNUM* shared = BN_new();
        BN_rand_range(x, p);
        BN_mod_exp(pub, g, x, p, ctx);
        BN_mod_exp(shared, y, x, p, ctx);
        char* h = BN_bn2hex(pub);
        client_public_hex = h;
        OPENSSL_free(h);
        std::string secret(static_cast<size_t>(BN_num_bytes(shared)), '\0');
        BN_bn2bin(shared, reinterpret_cast<unsigned char*>(&secret[0]));
        const size_t key_bytes = static_cast<size_t>(BN_num_bytes(p)) / 8;
        key = secret.substr(0, key_bytes);
        const size_t k = static_cast<unsigned char>(salt[0]) & 15;
        ivec = salt.substr(k, 16);
        BN_free(p);
        BN_free(g);
        BN_free(y);
        BN_clear_free(x);
        BN_free(pub);
        BN_clear_free(shared);
        BN_CTX_free(ctx);
        return key.size() == key_bytes;
    }

    // user[-serial]:password NUL time(4) and padding from the vector, as the client builds it.
    std::string credential_block(const std::string& user, const std::string& serial, const std::string& password,
                                 uint32_t when) const {
        std::string b = user + (serial.empty() ? "" : "-" + serial) + ":" + password + std::string(1, '\0') + be32(when);
        const size_t pad = 16 - b.size() % 16;
        return b + ivec.substr(0, pad);
    }

    std::string encrypt(const std::string& plain) const {
        const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_cbc() : key.size() == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        std::string out(plain.size() + 32, '\0');
        int n1 = 0, n2 = 0;
        EVP_EncryptInit_ex(ctx, c, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(ivec.data()));
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n1,
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
        EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[0]) + n1, &n2);
        EVP_CIPHER_CTX_free(ctx);
        out.resize(static_cast<size_t>(n1 + n2));
        return out;
    }
};

// Reads the init message and sends a Diffie-Hellman login; returns the login reply.
inline QUV::RT_Message login(RawClient& c, const std::string& user, const std::string& password,
                             const std::string& serial = "") {
    const QUV::RT_Message init = c.next_msg();
    DhClient dh(init);
    if (!dh.agree()) throw std::runtime_error("bad init message");
    const std::string blob = dh.encrypt(dh.credential_block(user, serial, password, static_cast<uint32_t>(time(nullptr))));
    c.send_message('Q', plain_request(2, 4, "LOGIN", dh.client_public_hex, "test-client 1.0", blob));
    return c.next_msg();
}

}  // namespace ds_test

#endif
