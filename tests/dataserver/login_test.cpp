// The data server's init message and Diffie-Hellman login, spoken by a hand-written client.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <string>
#include <vector>

#include "dataserver_peer.h"

using namespace ds_test;
using QUV::RT_Message;

namespace {

// The 2048-bit MODP group of RFC 3526 (group 14), written out.
const char* const kModp2048 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";

// Collects every value of a field that may occur several times, in the order of the message; the
// list of services arrives this way.
std::vector<std::string> fields_of(const RT_Message& m, int fid) {
    std::vector<std::string> out;
    for (RT_Message::const_iterator it = m.begin(); it != m.end(); ++it)
        if (it->fid == fid) out.push_back(it->data.to_string());
    return out;
}

// Takes over the number and frees it, so a caller can pass a fresh BIGNUM directly. The text from
// BN_bn2hex is allocated by OpenSSL and must go back through OPENSSL_free, after it has been
// copied.
std::string bn_hex(BIGNUM* bn) {
    char* h = BN_bn2hex(bn);
    std::string s(h);
    OPENSSL_free(h);
    BN_free(bn);
    return s;
}

const std::vector<std::string> kUsers = {"--user", "alice:secret-1", "--token", "tok-3141"};

}  // namespace

TEST(DataServerInit, CarriesTheGroupAFreshSaltAndThePublicValue) {
    ServerProcess server(kUsers);
    // Two connections to one server, so that their salts and public values can be compared at the
    // end.
    RawClient a(server.port()), b(server.port());
    WireMessage wa, wb;
    ASSERT_TRUE(a.next(wa));
    ASSERT_TRUE(b.next(wb));

    // Framing by hand: a plain block, an 'R' message, tag 0, flags initial and permissions.
    ASSERT_FALSE(a.blocks().empty());
    EXPECT_EQ(a.blocks()[0].header & 0xF800u, 0u);
    const std::string& first = a.blocks()[0].payload;
    // Makes sure the bytes indexed below exist: type at 0, length at 1 to 3, tag at 4 to 7 and
    // flags at 8.
    ASSERT_GE(first.size(), 10u);
    EXPECT_EQ(first[0], 'R');
    // The length is 24 bits, high byte first; the casts keep bytes above 0x7F from turning
    // negative.
    const unsigned len = (static_cast<unsigned char>(first[1]) << 16) | (static_cast<unsigned char>(first[2]) << 8) |
                         static_cast<unsigned char>(first[3]);
    EXPECT_EQ(len, wa.payload.size());
    EXPECT_EQ(to_hex(first.substr(4, 4)), "00000000");
    // 0x0A is 0x02 and 0x08 together. The mask lets other flags be set without failing the test.
    EXPECT_EQ(static_cast<unsigned char>(first[8]) & 0x0A, 0x0A);

    const RT_Message& m = wa.msg;
    ASSERT_TRUE(a.error.empty()) << a.error;
    EXPECT_EQ(field(m, 9008), "02");
    EXPECT_EQ(field(m, 9009).size(), 32u);
    EXPECT_STREQ(m.get_permissions(), kModp2048);
    // The public value lies strictly between 1 and p - 1.
    BIGNUM *y = nullptr, *p = nullptr;
    // BN_hex2bn returns the number of hex digits it read, so equality with the key's length proves
    // that the whole key is hex. It allocates the number when the pointer is null, which is why
    // both are freed below.
    ASSERT_EQ(BN_hex2bn(&y, m.get_key()), static_cast<int>(strlen(m.get_key())));
    BN_hex2bn(&p, kModp2048);
    // From here on p holds the prime less one. Powers of 1 are all 1, and powers of p - 1 are only
    // 1 or p - 1, so neither value could give a useful shared key.
    BN_sub_word(p, 1);
    EXPECT_GT(BN_cmp(y, BN_value_one()), 0);
    EXPECT_LT(BN_cmp(y, p), 0);
    BN_free(y);
    BN_free(p);

    // Every connection gets its own salt and key pair.
    EXPECT_NE(field(m, 9009), field(wb.msg, 9009));
    EXPECT_STRNE(m.get_key(), wb.msg.get_key());
    EXPECT_EQ(server.stop(), 0);
}

// Each group size gives its AES key size: 1024 bits AES-128, 1536 AES-192, 2048 AES-256.
TEST(DataServerInit, EachGroupSizeLogsIn) {
    struct Case {
        const char* bits;
        // Called with null, these OpenSSL functions allocate a new number, which bn_hex then
        // frees.
        BIGNUM* (*prime)(BIGNUM*);
        size_t key_bytes;
    };
    const Case cases[] = {
        {"1024", BN_get_rfc2409_prime_1024, 16},
        {"1536", BN_get_rfc3526_prime_1536, 24},
        {"2048", BN_get_rfc3526_prime_2048, 32},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.bits);
        std::vector<std::string> args = kUsers;
        args.push_back("--dh-bits");
        args.push_back(k.bits);
        // The group size is a command-line option, so each case needs its own server process.
        ServerProcess server(args);
        RawClient c(server.port());
        const RT_Message init = c.next_msg();
        EXPECT_EQ(std::string(init.get_permissions()), bn_hex(k.prime(nullptr)));
        DhClient dh(init);
        // The key must be agreed before anything is encrypted, since the credential block is sent
        // under it.
        ASSERT_TRUE(dh.agree());
        EXPECT_EQ(dh.key.size(), k.key_bytes);
        c.send_message('Q', plain_request(2, 4, "LOGIN", dh.client_public_hex, "",
                                          dh.encrypt(dh.credential_block("alice", "", "secret-1", 1))));
        const RT_Message reply = c.next_msg();
        EXPECT_EQ(reply.get_error(), 0) << reply.get_error_description();
        EXPECT_STREQ(reply.get_key(), "CONNECTED");
        EXPECT_EQ(server.stop(), 0);
    }
}

TEST(DataServerLogin, AcceptsKnownUsersAndRefusesOthers) {
    zelk_test::TempDir dir;
    // The file has a comment, a blank line and a line ending in CR LF. Bob's login below succeeds
    // only if the reader skips the first two, drops the CR and splits at the first colon alone.
    zelk_test::write_file(dir.file("users"), "# team\n\nbob:b0b's pw:with colon\r\n");
    ServerProcess server({"--user", "alice:secret-1", "--users-file", dir.file("users"), "--service", "QUV1",
                          "--service", "ALT2", "--default-service", "ALT2"});
    struct Case {
        const char* name;
        const char* user;
        const char* serial;
        const char* password;
        // The error code expected in the reply: 0 for a login, -64 for a refusal. A wrong password
        // and an unknown user get the same code.
        int code;
    };
    const Case cases[] = {
        {"password", "alice", "", "secret-1", 0},
        {"serial", "alice", "7781", "secret-1", 0},
        {"user from file, ':' in the password", "bob", "", "b0b's pw:with colon", 0},
        {"wrong password", "alice", "", "secret-2", -64},
        {"empty password", "alice", "", "", -64},
        {"unknown user", "carol", "", "secret-1", -64},
        {"name prefix", "ali", "", "secret-1", -64},
        {"longer name", "alicea", "", "secret-1", -64},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RawClient c(server.port());
        const RT_Message reply = login(c, k.user, k.password, k.serial);
        EXPECT_EQ(reply.get_error(), k.code) << reply.get_error_description();
        if (k.code == 0) {
            EXPECT_STREQ(reply.get_key(), "CONNECTED");
            EXPECT_EQ(reply.get_tag(), 0);
            // Field 9000 is repeated once per service, in the order of the command line, while
            // field 9010 names the default one.
            EXPECT_EQ(fields_of(reply, 9000), (std::vector<std::string>{"QUV1", "ALT2"}));
            EXPECT_EQ(field(reply, 9010), "ALT2");
        } else {
            EXPECT_STREQ(reply.get_key(), "DISCONNECTED");
            EXPECT_TRUE(reply.is_error() && reply.is_closed());
            EXPECT_TRUE(c.closed_by_peer());
        }
    }
    const std::string log = server.log();
    // The log is first shown to have recorded both outcomes, so the search for secrets that
    // follows is not made in an empty text.
    EXPECT_NE(log.find("logged in as alice"), std::string::npos);
    EXPECT_NE(log.find("login refused"), std::string::npos);
    // Neither the right passwords nor the wrong one that was tried may appear in the log.
    for (const char* secret : {"secret-1", "secret-2", "b0b's pw"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(server.stop(), 0);
}

// Requests that are no proper login get a refusal with a code, then the connection closes.
TEST(DataServerLogin, RefusesMalformedLogins) {
    ServerProcess server(kUsers);
    struct Case {
        const char* name;
        // Builds the first request from the init message's values.
        std::string (*request)(DhClient&);
        int code;
    };
    // The code tells two kinds of refusal apart: -58 for a request that does not have the form of
    // a login, -64 for a login whose contents fail. The first number of a login request selects
    // the scheme: 2 is the key agreement, 3 the token, and 9 is unknown.
    const Case cases[] = {
        {"watch before login", [](DhClient&) { return plain_request(5, 1, "QUV1", "SYM1"); }, -58},
        {"service not LOGIN",
         [](DhClient& d) {
             // The credentials are valid here, so the service name alone must cause the refusal.
             return plain_request(2, 4, "QUV1", d.client_public_hex, "",
                                  d.encrypt(d.credential_block("alice", "", "secret-1", 1)));
         },
         -58},
        {"unknown scheme", [](DhClient&) { return plain_request(9, 4, "LOGIN", "", "", "x"); }, -58},
        {"public value not hex",
         [](DhClient& d) {
             // The text starts with two hex digits, so a parser that stops at the first bad
             // character would take it for 0x12. The whole text must be hex.
             return plain_request(2, 4, "LOGIN", "12XZ", "", d.encrypt(d.credential_block("alice", "", "secret-1", 1)));
         },
         -64},
        {"public value 1", [](DhClient& d) {
             // With a public value of 1 the shared secret would be 1 whatever the server's private
             // value.
             return plain_request(2, 4, "LOGIN", "1", "", d.encrypt(d.credential_block("alice", "", "secret-1", 1)));
         },
         -64},
        {"cipher text not whole blocks",
         [](DhClient& d) {
             // One byte more than a multiple of 16 cannot be AES blocks.
             return plain_request(2, 4, "LOGIN", d.client_public_hex, "",
                                  d.encrypt(d.credential_block("alice", "", "secret-1", 1)) + "x");
         },
         -64},
        {"cipher text altered",
         [](DhClient& d) {
             std::string c = d.encrypt(d.credential_block("alice", "", "secret-1", 1));
             // Flipping one bit leaves the length a whole number of blocks, so the refusal has to
             // come from the decrypted contents.
             c[c.size() - 1] ^= 1;
             return plain_request(2, 4, "LOGIN", d.client_public_hex, "", c);
         },
         -64},
        {"no cipher text", [](DhClient& d) { return plain_request(2, 4, "LOGIN", d.client_public_hex); }, -64},
        {"token refused", [](DhClient&) { return plain_request(3, 4, "LOGIN", "", "", "tok-2718"); }, -64},
        // Refused before the decoder sees it: its refusal would dump the token into the log.
        {"token login with a byte too many",
         [](DhClient&) { return plain_request(3, 4, "LOGIN", "", "", "tok-3141") + "!"; }, -58},
        {"token login cut short",
         [](DhClient&) { return plain_request(3, 4, "LOGIN", "", "", "tok-3141").substr(0, 20); }, -58},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RawClient c(server.port());
        DhClient dh(c.next_msg());
        // Done for every case, including those that ignore the key, so that all of them start from
        // the same state.
        ASSERT_TRUE(dh.agree());
        c.send_message('Q', k.request(dh));
        const RT_Message reply = c.next_msg();
        EXPECT_EQ(reply.get_error(), k.code) << reply.get_error_description();
        EXPECT_STREQ(reply.get_key(), "DISCONNECTED");
        EXPECT_TRUE(c.closed_by_peer());
    }
    // No request was dumped into the log under this type name, which is how a token could have got
    // there.
    EXPECT_EQ(server.log().find("RT_Request"), std::string::npos);
    // The server is still serving.
    RawClient ok(server.port());
    EXPECT_EQ(login(ok, "alice", "secret-1").get_error(), 0);
    EXPECT_EQ(server.stop(), 0);
}

TEST(DataServerLogin, TokenLoginAndAuthHost) {
    std::vector<std::string> args = kUsers;
    args.push_back("--auth-host");
    args.push_back("auth.example.test");
    ServerProcess server(args);
    RawClient c(server.port());
    const RT_Message init = c.next_msg();
    // The one option fills both fields, 8998 and 8999.
    EXPECT_EQ(field(init, 8998), "auth.example.test");
    EXPECT_EQ(field(init, 8999), "auth.example.test");
    // For a token login the token is the fourth text. No key agreement is needed, so the public
    // value stays empty.
    c.send_message('Q', plain_request(3, 4, "LOGIN", "", "label", "tok-3141"));
    const RT_Message reply = c.next_msg();
    EXPECT_EQ(reply.get_error(), 0);
    EXPECT_STREQ(reply.get_key(), "CONNECTED");
    // The request carried 3 in the place of the tag, yet the answer comes under tag 0, as with the
    // other login.
    EXPECT_EQ(reply.get_tag(), 0);
    EXPECT_EQ(server.log().find("tok-3141"), std::string::npos);
    EXPECT_EQ(server.stop(), 0);
}

// A keep-alive request before the login is answered with its permissions, and the login goes on.
TEST(DataServerLogin, KeepAliveBeforeLogin) {
    ServerProcess server(kUsers);
    RawClient c(server.port());
    const RT_Message init = c.next_msg();
    // The server has to return this text unchanged, so any recognisable value will do.
    const std::string perms = "alice:127.0.0.1:6681";
    c.send_message('C', control_payload("KA_REQ", &perms));
    char type = 0;
    const RT_Message resp = c.next_msg(&type);
    EXPECT_EQ(type, 'C');
    EXPECT_STREQ(resp.get_key(), "KA_RESP");
    EXPECT_EQ(std::string(resp.get_permissions()), perms);
    // Built from the init message received before the keep-alive. The login succeeds only if the
    // server kept its salt and key pair in between.
    DhClient dh(init);
    ASSERT_TRUE(dh.agree());
    c.send_message('Q', plain_request(2, 4, "LOGIN", dh.client_public_hex, "",
                                      dh.encrypt(dh.credential_block("alice", "", "secret-1", 7))));
    EXPECT_EQ(c.next_msg().get_error(), 0);
    EXPECT_EQ(server.stop(), 0);
}
