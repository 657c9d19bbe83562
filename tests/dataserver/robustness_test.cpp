// Malformed client input: the server drops that client with a log line and goes on serving.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dataserver_peer.h"

using namespace ds_test;

namespace {

// One row of the malformed-input table. after_login picks the state the connection is in when the
// bytes go out, and name only labels a failing row in the test trace.
struct Case {
    const char* name;
    bool after_login;
    std::string bytes;  // raw socket bytes
    const char* log;    // expected in the drop's log line
};

std::vector<Case> cases() {
    const std::string watch = plain_request(5, 1, "QUV1", "SYM1");
    // The type byte shows up in the log as hex ASCII: 'X' is 0x58 and 'R' is 0x52. In the
    // oversized message the three 0xFF bytes after 'Q' form the length 0xFFFFFF, which is
    // 16777215.
    return {
        {"compressed block", true, "\x08\x02" "ab", "compressed block from a client"},
        {"unknown message type", true, block(framed('X', "abc")), "unexpected message type 0x58"},
        {"response from the client", true, block(framed('R', control_payload("K"))),
         "unexpected message type 0x52"},
        {"request too short", true, block(framed('Q', "\x00\x00\x00\x05\x01")), "request does not decode"},
        {"request with a byte too many", true, block(framed('Q', watch + "!")), "request does not decode"},
        {"extended request without tags", true, block(framed('V', ext_request({}, 1, "QUV1", "A,B"))),
         "request does not decode"},
        {"extended request claiming more tags", true,
         block(framed('V', be32(1000) + be32(1) + std::string{1, 0})), "request does not decode"},
        {"control line that does not decode", true, block(framed('C', "\x00\x01")),
         "control line does not decode"},
        {"message over the limit", true, block(std::string("Q\xFF\xFF\xFF", 4)), "message of 16777215 bytes"},
        {"extended request before login", false, block(framed('V', ext_request({1}, 4, "LOGIN", "a,b"))),
         "expected a login request"},
        {"garbage before login", false, block(framed('Z', "")), "expected a login request"},
    };
}

}  // namespace

TEST(DataServerInput, MalformedInputDropsOnlyThatClient) {
    // One server serves the whole table, so its log keeps growing and log_has can match a line
    // left by an earlier row; "request does not decode" is expected by four of them. The drop
    // count after the loop is what ties one drop to each row.
    ServerProcess server({"--user", "alice:pw", "--rate", "50"});
    RawClient bystander(server.port());
    ASSERT_EQ(login(bystander, "alice", "pw").get_error(), 0);
    bystander.send_message('Q', plain_request(1, 1, "QUV1", "SYM1"));
    ASSERT_TRUE(bystander.next_msg().is_complete());
    for (const Case& k : cases()) {
        SCOPED_TRACE(k.name);
        RawClient c(server.port());
        if (k.after_login) {
            ASSERT_EQ(login(c, "alice", "pw").get_error(), 0);
        } else {
            c.next_msg();
        }
        ASSERT_TRUE(c.send_bytes(k.bytes));
        EXPECT_TRUE(c.closed_by_peer());
        EXPECT_TRUE(server.log_has(k.log)) << server.log();
    }
    size_t drops = 0;
    const std::string log = server.log();
    // ++at steps past the start of the last hit, so find moves on instead of returning the same
    // place. The count is taken before the next client connects, so it covers the table alone.
    for (size_t at = 0; (at = log.find(" dropped: ", at)) != std::string::npos; ++at) ++drops;
    EXPECT_EQ(drops, cases().size());
    // A client that goes away in the middle of a message costs nothing either.
    {
        RawClient c(server.port());
        ASSERT_EQ(login(c, "alice", "pw").get_error(), 0);
        // The explicit length 6 keeps the leading zero byte, which would end a plain C string. The
        // client then goes out of scope with its message unfinished.
        c.send_bytes(std::string("\x00\x10Q\x00\x00\x20", 6));
    }
    // The bystander still gets its updates.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bystander.next_msg().get_tag(), 1);
    EXPECT_EQ(server.stop(), 0);
}

// Random bytes, before and after login, never bring the server down.
TEST(DataServerInput, RandomBytes) {
    ServerProcess server({"--user", "alice:pw", "--rate", "0"});
    // A fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 40; ++round) {
        RawClient c(server.port());
        // Rounds go in fours: 0 sends a block before login, 1 a block after login, 2 raw bytes
        // before login, 3 raw bytes after login.
        if (round % 2) {
            ASSERT_EQ(login(c, "alice", "pw").get_error(), 0);
        }
        // The length runs from 1 to 300, so there is at least one byte to send.
        std::string junk(1 + rng() % 300, '\0');
        for (char& ch : junk) ch = static_cast<char>(rng());
        // Mostly well-formed block headers, so that the bytes reach the message layer.
        if (round % 4 < 2) junk = block(junk.substr(0, 2047));
        c.send_bytes(junk);
    }
    RawClient c(server.port());
    ASSERT_EQ(login(c, "alice", "pw").get_error(), 0);
    EXPECT_EQ(server.stop(), 0);
}
