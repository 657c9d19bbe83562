// Login scheme choice and the Diffie-Hellman login. The server's half of the key agreement and
// the decryption of the credentials are done here with OpenSSL's big numbers and EVP, so that
// the request is checked byte by byte against what a server recovers from it.
#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "connection_test_util.h"
#include "test_support.h"
#include "zelk/ConsumerConnection.h"

using namespace conn_test;
using QUV::ConsumerConnection;
using QUV::RT_Message;
using QUV::RT_RequestRep;

namespace {

// Plays a login server against ConsumerConnection and compares what the client builds, sends or
// reports with what that server can recover. DhServer makes an init message, the client turns it
// into a request, and DhServer::open decrypts the request's blob with the same group, private
// exponent and salt, so one DhServer object has to serve both ends of a check. The DhLogin tests
// call the request builder directly, once with good values and once with a single spoiled field
// per case. The SchemeChoice tests drive the connection's send-login state over a socket pair,
// covering fallback, direct choice and failure. Every big number is held in a Bn, which wipes the
// value as it frees it.
struct BnDel {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
typedef std::unique_ptr<BIGNUM, BnDel> Bn;

// The text from BN_bn2hex is allocated by OpenSSL, so it is copied into a string and then released
// with OPENSSL_free. Digits come out in upper case.
std::string bn_hex(const BIGNUM* b) {
    char* h = BN_bn2hex(b);
    std::string s(h);
    OPENSSL_free(h);
    return s;
}

enum Group { G1024, G1536, G2048 };

// Passing nullptr makes OpenSSL allocate a fresh number, so the caller owns the result and must
// free it; DhServer does so by storing it in a Bn.
BIGNUM* group_prime(Group g) {
    switch (g) {
    case G1024:
        return BN_get_rfc2409_prime_1024(nullptr);
    case G1536:
        return BN_get_rfc3526_prime_1536(nullptr);
    default:
        return BN_get_rfc3526_prime_2048(nullptr);
    }
}

// The server's half: its key pair, salt and init message, and the recovery of the credentials.
struct DhServer {
    Bn p, g, x, y;
    std::string salt;

    // Builds a full key pair: the generator is 2, x is drawn from 0 up to but not including p, and
    // y is 2^x mod p. The salt is the fixed run 1, 6, 11 and so on up to 156, with its first byte
    // replaced by salt0 so that a test can pick where the vector starts.
    DhServer(Group group, unsigned char salt0) : p(group_prime(group)), g(BN_new()), x(BN_new()), y(BN_new()) {
        BN_set_word(g.get(), 2);
        BN_rand_range(x.get(), p.get());
        BN_CTX* ctx = BN_CTX_new();
        BN_mod_exp(y.get(), g.get(), x.get(), p.get(), ctx);
        BN_CTX_free(ctx);
        for (int i = 0; i < 32; ++i) salt.push_back(static_cast<char>(i * 5 + 1));
        salt[0] = static_cast<char>(salt0);
    }

    // Packs the public half as the client expects it: y in the key field, the prime in the
    // permissions field and the generator under 9008, all as hex, with the salt under 9009 as raw
    // bytes.
    RT_Message init() const {
        RT_Message m;
        m.set_key(bn_hex(y.get()).c_str());
        m.set_permissions(bn_hex(p.get()).c_str());
        m.set(9008, "02");
        // The length is passed explicitly because the salt is binary: with salt0 of 0x00 a C
        // string would end before its first byte.
        m.set(9009, salt.data(), static_cast<int>(salt.size()));
        return m;
    }

    // The low four bits of the first salt byte give the start, so 0x2F starts at 15 and takes
    // bytes 15 to 30. The largest start still fits in the 32 bytes.
    std::string ivec() const { return salt.substr(static_cast<unsigned char>(salt[0]) & 15, 16); }

    // Decrypts the blob with the key agreed on the client's public value.
    std::string open(const RT_RequestRep& req) const {
        // BN_hex2bn allocates the number when handed a null pointer, and the Bn below takes
        // ownership of it. A key that doesn't parse yields an empty string, which then fails the
        // callers' comparisons.
        BIGNUM* pub = nullptr;
        if (!BN_hex2bn(&pub, req.key.c_str())) return "";
        Bn client(pub);
        Bn shared(BN_new());
        BN_CTX* ctx = BN_CTX_new();
        // Raising the client's public value to x gives the same secret the client gets by raising
        // y to its own private exponent.
        BN_mod_exp(shared.get(), client.get(), x.get(), p.get(), ctx);
        BN_CTX_free(ctx);
        std::string secret(static_cast<size_t>(BN_num_bytes(shared.get())), '\0');
        BN_bn2bin(shared.get(), reinterpret_cast<unsigned char*>(&secret[0]));
        // The key length follows the prime: 128, 192 or 256 bytes divided by 8 gives 16, 24 or 32,
        // hence AES-128, AES-192 or AES-256. The cipher reads just that many bytes from the front
        // of the big-endian secret.
        const size_t key_len = static_cast<size_t>(BN_num_bytes(p.get())) / 8;
        const EVP_CIPHER* c = key_len == 16 ? EVP_aes_128_cbc() : key_len == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
        const std::string iv = ivec();
        EVP_CIPHER_CTX* cx = EVP_CIPHER_CTX_new();
        // The spare room is needed because EVP_DecryptUpdate may write up to a block more than its
        // input length.
        std::string out(req.auth_token.size() + 32, '\0');
        int n1 = 0, n2 = 0;
        EVP_DecryptInit_ex(cx, c, nullptr, reinterpret_cast<const unsigned char*>(secret.data()),
                           reinterpret_cast<const unsigned char*>(iv.data()));
        // With padding handling off, the padding bytes stay in the output, where the test can
        // compare them. OpenSSL's own check expects PKCS padding and would reject these blocks.
        EVP_CIPHER_CTX_set_padding(cx, 0);
        EVP_DecryptUpdate(cx, reinterpret_cast<unsigned char*>(&out[0]), &n1,
                          reinterpret_cast<const unsigned char*>(req.auth_token.data()),
                          static_cast<int>(req.auth_token.size()));
        EVP_DecryptFinal_ex(cx, reinterpret_cast<unsigned char*>(&out[0]) + n1, &n2);
        EVP_CIPHER_CTX_free(cx);
        out.resize(static_cast<size_t>(n1 + n2));
        return out;
    }
};

TEST(DhLogin, CredentialsDecryptToTheBlockLaidOutByHand) {
    struct Case {
        const char* name;
        Group group;
        unsigned char salt0;
        std::string user, serial, passwd;
        size_t pad;
        const char* wrapper_label;
    };
    // The salt0 values also vary the vector's start: 0x00 gives 0, 0x2F gives 15 and 0x13 gives 3.
    // In the first case "u:p" with its NUL is 4 bytes and the time adds 4, so 8 bytes of padding
    // complete the block.
    const std::vector<Case> cases = {
        {"1024 bits, short", G1024, 0x00, "u", "", "p", 8, nullptr},
        // user ":" password NUL time: 16 bytes, so the whole vector pads it.
        {"a whole block gets 16", G1536, 0x2F, "user", "", "secret", 16, "Wrapper 1.0"},
        // 31 bytes before padding: one byte of padding.
        {"15 past a block gets 1", G2048, 0x13, "user", "S1", "pppppppppppppppppp", 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DhServer server(c.group, c.salt0);
        ConsumerConnection conn;
        conn.current_connection.user = c.user;
        conn.current_connection.serial = c.serial;
        conn.current_connection.passwd = c.passwd;
        if (c.wrapper_label) conn.set_quvrt_wrapper_label(c.wrapper_label);
        RT_RequestRep req;
        // Clock readings on both sides of the build bound the time stamped into the blob, so the
        // test needs no fixed clock.
        const uint32_t before = static_cast<uint32_t>(time(nullptr));
        ASSERT_EQ(conn.build_login_request_dh(server.init(), &req), 0);
        const uint32_t after = static_cast<uint32_t>(time(nullptr));

        EXPECT_EQ(req.tag, 2);
        EXPECT_EQ(req.type, QUV::RT_Request::REQUEST_TYPE_LOGIN);
        EXPECT_EQ(req.service, "LOGIN");
        EXPECT_EQ(req.options, c.wrapper_label ? c.wrapper_label : quvrt_label);
        EXPECT_EQ(req.key.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        // The vector: 16 salt bytes from salt[0] & 15.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(conn.ivec), 16),
                  server.salt.substr(c.salt0 & 15, 16));

        const std::string plain = server.open(req);
        // The serial is joined to the user with a dash only when there is one, as in "user-S1:".
        // The NUL is added as a one-character string because a literal would stop at it.
        const std::string head = c.user + (c.serial.empty() ? "" : "-" + c.serial) + ":" + c.passwd + std::string(1, '\0');
        // This must be an ASSERT: the substr calls and the indexing of stamp below rely on the
        // plain text being at least this long.
        ASSERT_EQ(plain.size(), head.size() + 4 + c.pad);
        EXPECT_EQ(plain.size() % 16, 0u);
        EXPECT_EQ(plain.substr(0, head.size()), head);
        const std::string stamp = plain.substr(head.size(), 4);
        // The time is four bytes, most significant first. Going through unsigned char keeps bytes
        // of 0x80 and above from being sign-extended into the higher bits.
        const uint32_t when = (static_cast<uint32_t>(static_cast<unsigned char>(stamp[0])) << 24) |
                              (static_cast<uint32_t>(static_cast<unsigned char>(stamp[1])) << 16) |
                              (static_cast<uint32_t>(static_cast<unsigned char>(stamp[2])) << 8) |
                              static_cast<unsigned char>(stamp[3]);
        EXPECT_GE(when, before);
        EXPECT_LE(when, after);
        // The padding is the leading bytes of the vector itself, not a repeated count.
        EXPECT_EQ(plain.substr(head.size() + 4), server.ivec().substr(0, c.pad));
        // Nothing of the key agreement outlives the build.
        EXPECT_EQ(conn.dh, nullptr);
        EXPECT_EQ(conn.cipher, nullptr);
    }
}

TEST(DhLogin, UnusableServerValuesFailTheBuild) {
    DhServer good(G1024, 0x01);
    // p-1 is the largest value below p, and its powers are only 1 and p-1, so it would leave just
    // two possible shared secrets.
    Bn p_minus_1(BN_dup(good.p.get()));
    BN_sub_word(p_minus_1.get(), 1);
    Bn small(BN_new());
    // These two are generated as primes, so their sizes, which match none of the groups used here,
    // are what sets them apart from a merely composite number.
    BN_generate_prime_ex(small.get(), 512, 0, nullptr, nullptr, nullptr);
    Bn odd_size(BN_new());
    BN_generate_prime_ex(odd_size.get(), 1100, 0, nullptr, nullptr, nullptr);

    struct Case {
        const char* name;
        std::function<void(RT_Message&)> spoil;
    };
    const std::vector<Case> cases = {
        {"no generator", [](RT_Message& m) { m.erase(9008); }},
        {"empty generator", [](RT_Message& m) { m.set(9008, ""); }},
        {"generator not hex", [](RT_Message& m) { m.set(9008, "zz"); }},
        {"salt of 31 bytes", [](RT_Message& m) { m.set(9009, std::string(31, 's').c_str()); }},
        {"salt of 33 bytes", [](RT_Message& m) { m.set(9009, std::string(33, 's').c_str()); }},
        {"no salt", [](RT_Message& m) { m.erase(9009); }},
        {"no prime", [](RT_Message& m) { m.set_permissions(""); }},
        {"prime of 512 bits", [&](RT_Message& m) { m.set_permissions(bn_hex(small.get()).c_str()); }},
        {"prime of 1100 bits", [&](RT_Message& m) { m.set_permissions(bn_hex(odd_size.get()).c_str()); }},
        {"generator 1", [](RT_Message& m) { m.set(9008, "1"); }},
        {"generator 0", [](RT_Message& m) { m.set(9008, "0"); }},
        {"public value 0", [](RT_Message& m) { m.set_key("0"); }},
        {"public value 1", [](RT_Message& m) { m.set_key("1"); }},
        {"public value p-1", [&](RT_Message& m) { m.set_key(bn_hex(p_minus_1.get()).c_str()); }},
        {"public value p", [&](RT_Message& m) { m.set_key(bn_hex(good.p.get()).c_str()); }},
        {"public value not hex", [](RT_Message& m) { m.set_key("XYZ"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new, valid message, so exactly one field is wrong at a time.
        RT_Message init = good.init();
        c.spoil(init);
        ConsumerConnection conn;
        conn.current_connection.user = "u";
        conn.current_connection.passwd = "pw";
        RT_RequestRep req;
        zelk_test::LogCapture log;
        EXPECT_EQ(conn.build_login_request_dh(init, &req), QUV::RT_E_UNKNOWN);
        // On failure the request's key field carries the error text instead of a public value, and
        // the blob stays empty.
        EXPECT_EQ(req.key, "Couldn't build login request");
        EXPECT_TRUE(req.auth_token.empty());
        EXPECT_NE(log.text().find("Invalid params in init_msg ->"), std::string::npos);
        EXPECT_EQ(conn.dh, nullptr);
        EXPECT_EQ(conn.cipher, nullptr);
    }
}

// The scheme choice writes the request over a socket pair; the peer checks what arrived.
class SchemeChoice : public ::testing::Test {
protected:
    // Slot 1 starts out waiting to write, so a test can see the handler switch it to reading once
    // the request has gone out. Slot 0 holds no socket.
    void SetUp() override {
        conn.server_sock = pair.give_conn_end();
        poll_socks[0].sock = -1;
        poll_socks[0].events = POLLIN;
        poll_socks[1].sock = conn.server_sock;
        poll_socks[1].events = POLLOUT;
    }

    // The handler reports through its arguments as well as its return value: the tests read built,
    // req, state and poll_socks after the call.
    int run(const RT_Message& init) {
        return conn.handle_state_send_login_req(built, init, req, &login_msg, "h[127.0.0.1:1]", state, poll_socks);
    }

    Pair pair;
    ConsumerConnection conn;
    DhServer server{G1024, 0x05};
    bool built = false;
    RT_RequestRep req;
    RT_Message login_msg;
    ConsumerConnection::ConnectionState state = ConsumerConnection::SEND_LOGIN_REQ;
    QUV::sys_poll_sock_t poll_socks[2];
};

TEST_F(SchemeChoice, PasswordLoginFallsBackToDiffieHellman) {
    conn.current_connection.host = "h";
    conn.current_connection.user = "alice";
    conn.current_connection.passwd = "pw";
    zelk_test::LogCapture log;
    ASSERT_EQ(run(server.init()), 0);
    EXPECT_TRUE(built);
    EXPECT_EQ(state, ConsumerConnection::READ_LOGIN_MSG);
    EXPECT_EQ(poll_socks[1].events, POLLIN);
    const std::string text = log.text();
    EXPECT_NE(text.find("Server sent invalid init msg, cannot find auth host"), std::string::npos);
    EXPECT_NE(text.find("Error authenticating with Orvik: -58. Trying old auth scheme"), std::string::npos);
    // The peer gets the whole request: block header, 'Q', length, the encoded login.
    const std::string wire = pair.recv_exact(req.size() + 6);
    ASSERT_EQ(wire.size(), req.size() + 6);
    EXPECT_EQ(wire.substr(2, 4), std::string("Q") + be24(req.size()));
    EXPECT_EQ(wire.substr(6, 6), hex_bytes("00 00 00 02 04 00"));
    // Only the first 9 bytes are compared, "alice:pw" and its NUL, since the time that follows
    // changes from run to run.
    EXPECT_EQ(server.open(req).substr(0, 9), std::string("alice:pw") + std::string(1, '\0'));
}

TEST_F(SchemeChoice, WorkstationGoesStraightToDiffieHellman) {
    conn.current_connection.host = "&workstation&";
    conn.current_connection.user = "ws";
    zelk_test::LogCapture log;
    ASSERT_EQ(run(server.init()), 0);
    EXPECT_EQ(req.tag, QUV::AUTH_DH);
    // The password login above logs this word when its first scheme fails, so its absence shows
    // that scheme was not tried.
    EXPECT_EQ(log.text().find("Orvik"), std::string::npos);
}

// Unlike a plain password, an access token or a passcode does not fall back to Diffie-Hellman: the
// first error ends the attempt. In the password case both schemes fail, and the text reported is
// that of the second.
TEST_F(SchemeChoice, FailuresEndTheAttemptWithTheBuildersText) {
    struct Case {
        const char* name;
        std::function<void(QUV::ConnectionInfo&)> setup;
        bool spoil_init;
        int code;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"access token", [](QUV::ConnectionInfo& c) { c.oauth_access_token = "a.b.c"; }, false, QUV::RT_E_PROTOCOL,
         "Server sent invalid init msg"},
        // No stored session and no counter file: nothing to authenticate with.
        {"passcode", [](QUV::ConnectionInfo& c) { c.key = "00FF"; }, false, QUV::RT_E_NO_CONN,
         "Failed to read counter file"},
        {"password, unusable init", [](QUV::ConnectionInfo&) {}, true, QUV::RT_E_UNKNOWN,
         "Couldn't build login request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        ConsumerConnection fresh;
        fresh.server_sock = p.give_conn_end();
        fresh.current_connection.host = "h";
        fresh.current_connection.user = "u";
        // The password is set in all cases, so the first two also show that a token or a key takes
        // precedence over it.
        fresh.current_connection.passwd = "pw";
        fresh.current_connection.session_file = "/nonexistent/dir/s-Session.data";
        c.setup(fresh.current_connection);
        RT_Message init = server.init();
        if (c.spoil_init) init.erase(9009);
        bool was_built = false;
        RT_RequestRep r;
        RT_Message msg;
        ConsumerConnection::ConnectionState st = ConsumerConnection::SEND_LOGIN_REQ;
        // The connection, socket pair and outputs are new for each case; only the server and
        // poll_socks come from the fixture.
        EXPECT_EQ(fresh.handle_state_send_login_req(was_built, init, r, &msg, "h", st, poll_socks), c.code);
        EXPECT_FALSE(was_built);
        EXPECT_EQ(msg.get_error(), c.code);
        EXPECT_STREQ(msg.get_error_description(), c.text);
        // A failed attempt gives up the socket, and the empty read below shows that nothing was
        // sent before the failure.
        EXPECT_EQ(fresh.server_sock, -1);
        EXPECT_EQ(p.recv_available(), "");
    }
}

}  // namespace
