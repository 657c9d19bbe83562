// The send side of the server framing, over a socket pair with bytes checked by hand: typed
// messages, 2047-byte blocks, the bytes-written count, the socket dump that hides credentials and
// the answer to a keep-alive request. The connection takes its end over as an attached socket and
// starts no thread: the test calls the framing operations itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection_test_util.h"
#include "test_support.h"
#include "zelk/ConsumerConnection.h"
#include "zelk/Logger.h"

using namespace conn_test;
using QUV::ConsumerConnection;
using QUV::RT_Message;
using QUV::RT_RequestRep;

namespace {

class Framing : public ::testing::Test {
protected:
    void SetUp() override {
        attach(conn, pair.give_conn_end());
        RT_Message auth;
        ASSERT_EQ(conn.connect(&auth), 0);
        ASSERT_EQ(key_of(auth), "CONNECTED");
    }

    Pair pair;
    ConsumerConnection conn;
};

TEST_F(Framing, RequestsGoOutInTheirTypedFrames) {
    struct Case {
        const char* name;
        RT_RequestRep req;
        std::string wire;
    };
    RT_RequestRep plain;
    plain.service = "S";
    plain.key = "K";
    RT_RequestRep ext;
    ext.tags = {5, 6};
    ext.service = "S";
    ext.key = "A,B";
    const std::vector<Case> cases = {
        {"plain key as Q", plain,
         hex_bytes("00 14  51 00 00 10  FF FF FF FF 01 00 00 01 53 00 01 4B 00 00 00 00")},
        // The length counts the payload only; the version word follows it.
        {"two symbols as V", ext,
         hex_bytes("00 24  56 00 00 1C 00 00 00 01"
             "  00 00 00 02 00 00 00 05 00 00 00 06 01 00 00 01 53 00 00 00 03 41 2C 42 00 00 00 00")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(conn.write_request(c.req), 0);
        EXPECT_EQ(pair.recv_exact(c.wire.size()), c.wire);
    }
    EXPECT_EQ(conn.server_bytes_written, 22u + 38u);
}

TEST_F(Framing, WriteBufferIsCutInto2047ByteBlocks) {
    struct Case {
        size_t bytes;
        std::vector<size_t> blocks;
    };
    const std::vector<Case> cases = {{4100, {2047, 2047, 6}}, {2047, {2047}}, {2048, {2047, 1}}, {1, {1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string data;
        for (size_t i = 0; i < c.bytes; ++i) data.push_back(static_cast<char>(i * 7));
        conn.write_buff.append(data.data(), data.size());
        ASSERT_EQ(conn.write_socket(), 0);
        EXPECT_TRUE(conn.write_buff.empty());
        std::string expected;
        size_t off = 0;
        for (size_t len : c.blocks) {
            expected += be16(len) + data.substr(off, len);
            off += len;
        }
        EXPECT_EQ(pair.recv_exact(expected.size()), expected);
    }
    EXPECT_EQ(pair.recv_available(), "");
}

TEST_F(Framing, HeadersOf4100QueuedBytesAre07FF07FF0006) {
    conn.write_buff.append(std::string(4100, 'x').data(), 4100);
    ASSERT_EQ(conn.write_socket(), 0);
    const std::string got = pair.recv_exact(4106);
    ASSERT_EQ(got.size(), 4106u);
    EXPECT_EQ(got.substr(0, 2), hex_bytes("07 FF"));
    EXPECT_EQ(got.substr(2049, 2), hex_bytes("07 FF"));
    EXPECT_EQ(got.substr(4098, 2), hex_bytes("00 06"));
}

TEST_F(Framing, MessageTooLongForItsLengthFieldIsRefused) {
    // Extended layout: 16 bytes plus the key, so these keys give 16,777,215 and 16,777,216.
    RT_RequestRep fits;
    fits.key.assign(16777199, 'A');
    fits.key[1] = ',';
    ASSERT_EQ(fits.size(), 16777215u);
    ASSERT_EQ(conn.deserialize_to_buffer(fits), 0);
    ASSERT_EQ(conn.write_buff.size(), 16777215u + 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(conn.write_buff.data()), 8), hex_bytes("56 FF FF FF 00 00 00 01"));
    conn.write_buff.clear();

    RT_RequestRep too_long = fits;
    too_long.key += 'A';
    zelk_test::LogCapture log;
    EXPECT_EQ(conn.write_request(too_long), QUV::RT_E_LIMIT);
    EXPECT_TRUE(conn.write_buff.empty());
    EXPECT_EQ(pair.recv_available(), "");
    EXPECT_NE(log.text().find("RT: Message too long to send"), std::string::npos);
}

TEST_F(Framing, KeepAliveRequestCarriesUserAndHost) {
    conn.current_connection.user = "u";
    conn.current_connection.host = "h:7000";
    ASSERT_EQ(conn.write_keepalive_request(), 0);
    const std::string expected =
        hex_bytes("00 1F 43 00 00 1B 00 00 00 00 08 66 00 06") + "KA_REQ" + hex_bytes("00 08") + "u:h:7000" + hex_bytes("00 01 00");
    EXPECT_EQ(pair.recv_exact(expected.size()), expected);
}

TEST_F(Framing, SocketDumpHidesTheLoginCredentials) {
    zelk_test::LogCapture log;
    QUV::Logger::log_level(QUV::ZELK_LOG_ALL);
    QUV::Logger::set_debug(QUV::DEB_SOCKET_OUT, std::to_string(conn.server_sock));
    RT_RequestRep login;
    login.tag = QUV::AUTH_DH;
    login.type = QUV::RT_Request::REQUEST_TYPE_LOGIN;
    login.service = "LOGIN";
    login.key = "0BEEF";
    // Long enough to span block headers; no other byte of the request is A7.
    login.auth_token.assign(3000, static_cast<char>(0xA7));
    ASSERT_EQ(conn.write_request(login), 0);
    const std::string wire = pair.recv_exact(login.size() + 4 + 2 * 2);
    EXPECT_NE(wire.find(login.auth_token.substr(0, 2000)), std::string::npos);
    const std::string text = log.text();
    EXPECT_NE(text.find("wrote: 3032 data: "), std::string::npos) << text;
    EXPECT_NE(text.find("2a 2a 2a 2a"), std::string::npos);  // the blob, masked
    EXPECT_EQ(text.find(" a7"), std::string::npos);
    QUV::Logger::clear_debug();
}

TEST_F(Framing, KeepAliveRequestIsAnsweredDuringTheLogin) {
    const std::string perms = "ds:1";
    RT_Message msg;
    msg.set_key("BEFORE");
    bool complete = true;
    ASSERT_TRUE(pair.send(blocks(framed('C', message_payload(0, "KA_REQ", Fields(), &perms)))));
    ASSERT_EQ(conn.read_single_message(&msg, &complete), 0);
    EXPECT_FALSE(complete);
    EXPECT_EQ(key_of(msg), "BEFORE");
    // KA_RESP: tag 0, permissions flag, key, the permissions copied, no fields.
    const std::string ka_resp = hex_bytes("00 1C 43 00 00 18 00 00 00 00 08 66 00 07") + "KA_RESP" + hex_bytes("00 04") + "ds:1" +
                                hex_bytes("00 01 00");
    EXPECT_EQ(pair.recv_exact(ka_resp.size()), ka_resp);

    // A line and the reply in one read: both are taken in the same call.
    ASSERT_TRUE(pair.send(blocks(framed('C', message_payload(0, "KA_REQ", Fields(), &perms)) +
                                 framed('R', message_payload(0, "INIT", Fields().add(9008, "02"))))));
    ASSERT_EQ(conn.read_single_message(&msg, &complete), 0);
    EXPECT_TRUE(complete);
    EXPECT_EQ(key_of(msg), "INIT");
    EXPECT_EQ(pair.recv_exact(ka_resp.size()), ka_resp);
}

// Reading the socket feeds the same unframing as bytes given by the caller.
TEST_F(Framing, SocketReadDrivesTheUnframing) {
    const std::string msg = framed('R', message_payload(9, "IBM", Fields().add(2, "17")));
    ASSERT_TRUE(pair.send(blocks(msg.substr(0, 5)) + blocks(msg.substr(5))));
    ASSERT_EQ(conn.read_messages(), 0);
    QUV::QueuedMsgs_t got;
    conn.get_messages(got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(key_of(*got.front().get()), "IBM");
    EXPECT_EQ(conn.get_bytes_read_count(), msg.size() + 4);
    EXPECT_NE(got.front().get()->get_msg_time(), 0u);
}

}  // namespace
