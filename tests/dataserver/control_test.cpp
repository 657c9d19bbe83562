// The data server's control interface: control messages and lines sent on command, keep-alives,
// stalls, drops, split blocks, floods and compression.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dataserver_peer.h"

using namespace ds_test;
using QUV::RT_Message;

namespace {

// Drives a running server from two sides: commands go through ServerProcess, and their effect is
// read as messages by a RawClient logged in as alice. Each test calls start first, which creates
// both. Messages are then taken strictly in order of arrival, so one left unread would be mistaken
// for the answer to a later command. TearDown stops the server and expects 0 from it, after drops
// and floods too. services_of gathers the repeated 9000 fields of a message in their order.
std::vector<std::string> services_of(const RT_Message& m) {
    std::vector<std::string> out;
    for (RT_Message::const_iterator it = m.begin(); it != m.end(); ++it)
        if (it->fid == 9000) out.push_back(it->data.to_string());
    return out;
}

class DataServerControlTest : public ::testing::Test {
protected:
    // The rate of 0 matters to the tests, which count on the next 'R' message being the one they
    // asked for. The client made here is the first connection, which the commands address as 1.
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--user", "alice:pw", "--rate", "0", "--service", "QUV1", "--service", "ALT2"};
        args.insert(args.end(), extra.begin(), extra.end());
        server.reset(new ServerProcess(args));
        client.reset(new RawClient(server->port()));
        ASSERT_EQ(login(*client, "alice", "pw").get_error(), 0);
    }
    // The server is null if start threw before creating it. The client object still exists here,
    // so the server normally has to stop with a connection open.
    void TearDown() override {
        if (server) {
            EXPECT_EQ(server->stop(), 0);
        }
    }
    // A wrong type is recorded and the message is still returned, but a missing message throws and
    // ends the test. The client's error text is not cleared, so one undecodable message fails
    // every later call too.
    RT_Message next(char expected_type) {
        char type = 0;
        RT_Message m = client->next_msg(&type);
        EXPECT_EQ(type, expected_type);
        EXPECT_TRUE(client->error.empty()) << client->error;
        return m;
    }
    // Opens a stream and takes its complete image off the connection, so that what follows under
    // this tag is an update or a state change.
    void watch(int tag, const char* service, const char* key) {
        ASSERT_TRUE(client->send_message('Q', plain_request(tag, 1, service, key)));
        EXPECT_TRUE(next('R').is_complete());
    }
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<RawClient> client;
};

}  // namespace

TEST_F(DataServerControlTest, SendsControlMessagesAndLines) {
    start();
    struct Case {
        const char* command;
        char type;
        const char* key;
        int error;
        const char* text;
        std::vector<std::string> services;
    };
    // With one client, "1", "last" and "all" reach the same connection. Text after the number
    // keeps its inner spaces, as "Going down  now" shows. A reconnect with 30 or -2 gets the text
    // "Reconnect", while 0 leaves it empty.
    const Case cases[] = {
        {"service-enable 1 ALT2 NEW3", 'R', "SERVICE_ENABLE", 0, "", {"ALT2", "NEW3"}},
        {"service-disable last ALT2", 'R', "SERVICE_DISABLE", 0, "", {"ALT2"}},
        {"service-disconnect all QUV1", 'R', "SERVICE_DISCONNECT", 0, "", {"QUV1"}},
        {"terminate 1", 'R', "TERMINATE", 0, "", {}},
        {"terminate 1 -63 Going down  now", 'R', "TERMINATE", -63, "Going down  now", {}},
        {"reconnect 1 30", 'C', "RECONNECT", 30, "Reconnect", {}},
        {"reconnect 1 -2", 'C', "RECONNECT", -2, "Reconnect", {}},
        {"reconnect 1 0", 'C', "RECONNECT", 0, "", {}},
        {"kill 1", 'C', "KILL", 0, "", {}},
        {"kill 1 7 maintenance", 'C', "KILL", 7, "maintenance", {}},
        {"ka-resp 1 x:y", 'C', "KA_RESP", 0, "", {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.command);
        EXPECT_EQ(server->command(k.command), "OK");
        const RT_Message m = next(k.type);
        EXPECT_EQ(m.get_tag(), 0);
        EXPECT_STREQ(m.get_key(), k.key);
        EXPECT_EQ(m.get_error(), k.error);
        EXPECT_STREQ(m.get_error_description(), k.text);
        EXPECT_EQ(services_of(m), k.services);
    }
    // Refusals of the interface itself.
    for (const char* bad : {"bogus", "reconnect 1", "reconnect 1 x", "reconnect 1 40000", "kill 9", "kill x",
                            "terminate 1 abc", "close 1 0", "split 1 3000", "flood 1 5", "raw 1 0", "raw 1 zz"})
        EXPECT_EQ(server->command(bad).compare(0, 4, "ERR "), 0) << bad;
}

TEST_F(DataServerControlTest, ServiceStateFollowsTheControlMessages) {
    start();
    watch(1, "QUV1", "SYM1");
    watch(2, "ALT2", "SYM1");
    EXPECT_EQ(server->command("service-disable 1 ALT2"), "OK");
    // The SERVICE_DISABLE message has to be taken here, or it would be read in place of the update
    // below.
    next('R');
    // Disabled: open streams go on, new requests are refused.
    EXPECT_EQ(server->command("update ALT2 SYM1"), "OK 1");
    EXPECT_EQ(next('R').get_tag(), 2);
    client->send_message('Q', plain_request(3, 1, "ALT2", "SYM2"));
    EXPECT_EQ(next('R').get_error(), -52);
    // Disconnected: streams are forgotten too.
    EXPECT_EQ(server->command("service-disconnect 1 QUV1"), "OK");
    next('R');
    EXPECT_EQ(server->command("update QUV1 SYM1"), "OK 0");
    // The last number counts open streams: tag 3 was refused and tag 1 went with its service,
    // which leaves only tag 2 on ALT2.
    EXPECT_EQ(server->command("clients"), "OK 1:ready:alice:1");
    // Enabled again: served.
    EXPECT_EQ(server->command("service-enable 1 QUV1 ALT2"), "OK");
    next('R');
    watch(4, "QUV1", "SYM1");
    watch(5, "ALT2", "SYM2");
}

TEST_F(DataServerControlTest, KeepAlives) {
    start({"--keepalive", "1"});
    // The client asks: the answer carries its permissions.
    const std::string perms = "alice:127.0.0.1";
    client->send_message('C', control_payload("KA_REQ", &perms));
    RT_Message m = next('C');
    EXPECT_STREQ(m.get_key(), "KA_RESP");
    EXPECT_EQ(std::string(m.get_permissions()), perms);
    // The server asks on command; an answer with its permissions counts, another does not.
    EXPECT_EQ(server->command("ka-req 1 probe:42"), "OK");
    m = next('C');
    while (std::string(m.get_permissions()) != "probe:42") m = next('C');  // a timed KA_REQ may come first
    EXPECT_STREQ(m.get_key(), "KA_REQ");
    // Differs from the right answer in the last character only, so comparing just the beginning
    // would not be enough to reject it.
    const std::string wrong = "probe:43";
    client->send_message('C', control_payload("KA_RESP", &wrong));
    const std::string right = "probe:42";
    client->send_message('C', control_payload("KA_RESP", &right));
    // The answers travel on the client's connection and the command on the control socket, so
    // their order is not fixed; polling waits until both answers are counted.
    const std::string st = server->poll_command(
        "stats 1", [](const std::string& r) { return r.find("ka_resp_in=2") != std::string::npos; });
    EXPECT_NE(st.find("ka_req_in=1 ka_resp_in=2 ka_resp_ok=1"), std::string::npos) << st;
    EXPECT_TRUE(server->log_has("KA_RESP does not carry the permissions"));
    // With --keepalive the server asks by itself.
    m = next('C');
    EXPECT_STREQ(m.get_key(), "KA_REQ");
    EXPECT_EQ(std::string(m.get_permissions()).compare(0, 11, "dataserver:"), 0);
}

TEST_F(DataServerControlTest, StallResumeAndDrop) {
    start();
    watch(1, "QUV1", "SYM1");
    EXPECT_EQ(server->command("stall 1"), "OK");
    // What commands send while stalled is kept and leaves on resume, in order.
    EXPECT_EQ(server->command("ka-req 1 held"), "OK");
    // The reply counts the receiving stream even though nothing leaves yet. Using a 'C' and then
    // an 'R' message makes the order visible after the resume.
    EXPECT_EQ(server->command("stale QUV1 SYM1 held too"), "OK 1");
    EXPECT_NE(server->command("stats 1").find("stalled=1"), std::string::npos);
    EXPECT_EQ(server->command("resume 1"), "OK");
    EXPECT_EQ(std::string(next('C').get_permissions()), "held");
    EXPECT_STREQ(next('R').get_stale_reason(), "held too");
    EXPECT_EQ(server->command("drop 1"), "OK");
    EXPECT_TRUE(client->closed_by_peer());
    EXPECT_EQ(server->command("clients"), "OK");

    // New connections held back: not even the init message leaves until resumed.
    EXPECT_EQ(server->command("stall-new on"), "OK");
    RawClient late(server->port());
    // A connect can return before the server has accepted the connection, hence the poll. The new
    // client is number 2, as the dropped client's number is not used again.
    const std::string c = server->poll_command("clients", [](const std::string& r) { return r != "OK"; });
    EXPECT_EQ(c, "OK 2:login:-:0");
    EXPECT_NE(server->command("stats 2").find("stalled=1"), std::string::npos);
    EXPECT_EQ(late.buffered(), 0u);
    EXPECT_EQ(server->command("stall-new off"), "OK");
    EXPECT_EQ(server->command("resume last"), "OK");
    // login first reads the init message, so it can succeed only once the resume has let that
    // message out.
    EXPECT_EQ(login(late, "alice", "pw").get_error(), 0);
}

TEST_F(DataServerControlTest, SplitCloseRawAndInject) {
    start();
    EXPECT_EQ(server->command("split 1 5"), "OK");
    const size_t before = client->blocks().size();
    client->send_message('Q', plain_request(9, 1, "QUV1", "SYM2"));
    const RT_Message img = next('R');
    EXPECT_EQ(img.get_tag(), 9);
    EXPECT_TRUE(img.is_complete());
    // Blocks of at most 5 bytes make more than 20 of them for one image, and the client joins them
    // again before decoding. Counting from `before` leaves out the login, which was sent unsplit.
    ASSERT_GT(client->blocks().size(), before + 20);
    for (size_t i = before; i < client->blocks().size(); ++i) EXPECT_LE(client->blocks()[i].payload.size(), 5u);
    EXPECT_EQ(server->command("split 1 off"), "OK");

    EXPECT_EQ(server->command("close 1 9 -53 gone away"), "OK");
    const RT_Message closed = next('R');
    EXPECT_EQ(closed.get_tag(), 9);
    EXPECT_TRUE(closed.is_closed() && closed.is_error());
    EXPECT_EQ(closed.get_error(), -53);
    EXPECT_STREQ(closed.get_error_description(), "gone away");
    // The first close ended the stream, so tag 9 is no longer there to be closed.
    EXPECT_EQ(server->command("close 1 9").compare(0, 4, "ERR "), 0);

    // inject: message-stream bytes, framed by the server; raw: socket bytes as they are.
    const std::string payload = control_payload("HELLO");
    EXPECT_EQ(server->command("inject 1 " + to_hex(framed('C', payload))), "OK");
    EXPECT_STREQ(next('C').get_key(), "HELLO");
    // The bytes are an empty block (00 00), then a block of length 4 (00 04) holding type 43,
    // which is 'C', and a three-byte message length of 0.
    EXPECT_EQ(server->command("raw 1 00 00 0004 43 00 00 00"), "OK");
    WireMessage w;
    // Read directly from the client, because the fixture's next would also demand that the empty
    // payload decodes.
    ASSERT_TRUE(client->next(w));
    EXPECT_EQ(w.type, 'C');
    EXPECT_EQ(w.payload.size(), 0u);
    EXPECT_EQ(client->blocks().back().header, 4u);
}

TEST_F(DataServerControlTest, FloodFillsWholeBlocks) {
    start();
    watch(1, "QUV1", "SYM1");
    watch(2, "QUV1", "SYM2");
    watch(3, "ALT2", "SYM1");
    const size_t before = client->blocks().size();
    const int count = 20000;
    EXPECT_EQ(server->command("flood 1 " + std::to_string(count)), "OK");
    std::set<int> tags;
    for (int i = 0; i < count; ++i) {
        const RT_Message u = next('R');
        ASSERT_FALSE(u.is_complete());
        // A set drops repeats, so this shows that the flood reaches all three streams, not how
        // evenly.
        tags.insert(u.get_tag());
    }
    EXPECT_EQ(tags, (std::set<int>{1, 2, 3}));
    const std::vector<Block>& b = client->blocks();
    ASSERT_GT(b.size(), before + 10);
    // 2047 is 0x07FF, the largest length the 11-bit field of a block header holds. Messages
    // therefore run across block borders, and only the last block may be shorter.
    for (size_t i = before; i + 1 < b.size(); ++i) ASSERT_EQ(b[i].payload.size(), 2047u) << i;
    EXPECT_NE(server->command("stats 1").find("flood_left=0"), std::string::npos);
    EXPECT_EQ(server->command("flood 1 stop"), "OK");
}

TEST_F(DataServerControlTest, CompressedBlocksEachEndWithASyncFlush) {
    start({"--compress"});
    watch(1, "QUV1", "SYM1");
    watch(2, "QUV1", "SYM2");
    // The 3 asks for three updates, while the reply counts the one stream that receives them.
    EXPECT_EQ(server->command("update QUV1 SYM1 3"), "OK 1");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(next('R').get_tag(), 1);
    EXPECT_EQ(server->command("flood 1 5000"), "OK");
    for (int i = 0; i < 5000; ++i) ASSERT_FALSE(next('R').is_complete());
    // The explicit length is needed because the text starts with a zero byte and would otherwise
    // be taken as empty.
    const std::string sync_marker("\x00\x00\xFF\xFF", 4);
    size_t raw = 0;
    for (const Block& b : client->blocks()) {
        // The mask keeps the five bits above the length, of which only the compression flag may be
        // set: a full block has header 0x0FFF, which gives 0x0800. The loop starts at the first
        // block, so the init message and login reply are covered too.
        ASSERT_EQ(b.header & 0xF800u, 0x0800u);
        ASSERT_GE(b.payload.size(), 4u);
        ASSERT_EQ(b.payload.substr(b.payload.size() - 4), sync_marker);
        raw += b.payload.size();
    }
    // Updates compress: fewer bytes on the wire than 5000 updates of at least 30 bytes.
    EXPECT_LT(raw, 5000u * 30u);
}
