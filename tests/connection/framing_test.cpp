// Block framing, message splitting and inflate, driven over a socket pair with bytes written by
// hand. The connection takes its end over as an attached socket, which initialises the inflate
// stream as a real connection attempt does, and starts no thread: the test calls the framing
// operations itself.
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

    std::vector<RT_Message> queued() {
        std::vector<RT_Message> out;
        QUV::QueuedMsgs_t got;
        conn.get_messages(got);
        for (QUV::QueuedMsg& q : got) out.push_back(*q.get());
        return out;
    }

    Pair pair;
    ConsumerConnection conn;
};

// One response: tag 9, key IBM, SEQUENCE "17" and BID_1 "101.5".
std::string ibm_response() {
    return framed('R', message_payload(9, "IBM", Fields().add(2, "17").add(100, "101.5")));
}

void expect_ibm(const RT_Message& m) {
    EXPECT_EQ(m.get_tag(), 9);
    EXPECT_EQ(key_of(m), "IBM");
    EXPECT_EQ(field(m, 2), "17");
    EXPECT_EQ(field(m, 100), "101.5");
}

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
         hex("00 14  51 00 00 10  FF FF FF FF 01 00 00 01 53 00 01 4B 00 00 00 00")},
        // The length counts the payload only; the version word follows it.
        {"two symbols as V", ext,
         hex("00 24  56 00 00 1C 00 00 00 01"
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
    EXPECT_EQ(got.substr(0, 2), hex("07 FF"));
    EXPECT_EQ(got.substr(2049, 2), hex("07 FF"));
    EXPECT_EQ(got.substr(4098, 2), hex("00 06"));
}

TEST_F(Framing, MessageTooLongForItsLengthFieldIsRefused) {
    // Extended layout: 16 bytes plus the key, so these keys give 16,777,215 and 16,777,216.
    RT_RequestRep fits;
    fits.key.assign(16777199, 'A');
    fits.key[1] = ',';
    ASSERT_EQ(fits.size(), 16777215u);
    ASSERT_EQ(conn.deserialize_to_buffer(fits), 0);
    ASSERT_EQ(conn.write_buff.size(), 16777215u + 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(conn.write_buff.data()), 8), hex("56 FF FF FF 00 00 00 01"));
    conn.write_buff.clear();

    RT_RequestRep too_long = fits;
    too_long.key += 'A';
    zelk_test::LogCapture log;
    EXPECT_EQ(conn.write_request(too_long), QUV::RT_E_LIMIT);
    EXPECT_TRUE(conn.write_buff.empty());
    EXPECT_EQ(pair.recv_available(), "");
    EXPECT_NE(log.text().find("RT: Message too long to send"), std::string::npos);
}

TEST_F(Framing, MessagesReassembleAcrossBlocksAndReads) {
    const std::string msg = ibm_response();
    struct Case {
        const char* name;
        std::vector<std::string> writes;  // each followed by one read
    };
    const std::vector<Case> cases = {
        {"one block", {blocks(msg)}},
        {"two blocks in one write", {blocks(msg.substr(0, 5)) + blocks(msg.substr(5))}},
        {"two blocks in two writes", {blocks(msg.substr(0, 3)), blocks(msg.substr(3))}},
        {"header split from its block", {blocks(msg).substr(0, 1), blocks(msg).substr(1)}},
        {"empty block first", {hex("00 00") + blocks(msg)}},
        // Bits 12 to 15 of a header carry nothing.
        {"high header bits set", {be16(0xF000 | msg.size()) + msg}},
        {"empty compressed block", {hex("08 00") + blocks(msg)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& w : c.writes) {
            ASSERT_TRUE(pair.send(w));
            ASSERT_EQ(conn.read_messages(), 0);
        }
        std::vector<RT_Message> got = queued();
        ASSERT_EQ(got.size(), 1u);
        expect_ibm(got[0]);
        EXPECT_TRUE(conn.read_buff.empty());
        EXPECT_TRUE(conn.sock_in_buff.empty());
    }
}

TEST_F(Framing, CompressedStreamSpansBlocksAndWrites) {
    Deflater z;
    const std::string second = framed('R', message_payload(10, "MSFT", Fields().add(2, "1")));
    const std::string stream = ibm_response() + second;
    // The first message is cut inside its payload; the blocks leave in separate writes.
    ASSERT_TRUE(pair.send(zblock(z.compress(stream.substr(0, 12)))));
    ASSERT_EQ(conn.read_messages(), 0);
    EXPECT_TRUE(queued().empty());
    ASSERT_TRUE(pair.send(zblock(z.compress(stream.substr(12)))));
    ASSERT_EQ(conn.read_messages(), 0);
    std::vector<RT_Message> got = queued();
    ASSERT_EQ(got.size(), 2u);
    expect_ibm(got[0]);
    EXPECT_EQ(key_of(got[1]), "MSFT");
    // Plain blocks may follow compressed ones in the same stream.
    ASSERT_TRUE(pair.send(blocks(second)));
    ASSERT_EQ(conn.read_messages(), 0);
    EXPECT_EQ(queued().size(), 1u);
}

TEST_F(Framing, InflateFailuresFailTheRead) {
    struct Case {
        const char* name;
        int flush;
        std::string garbage;  // used instead of deflate output when not empty
        int code;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"end of the compressed stream", Z_FINISH, "", Z_STREAM_END, "inflate failed; e: 1, desc: "},
        {"not deflate data", Z_SYNC_FLUSH, hex("FF FF FF FF"), Z_DATA_ERROR, "inflate failed; e: -3, desc: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        ConsumerConnection fresh;
        attach(fresh, p.give_conn_end());
        RT_Message auth;
        ASSERT_EQ(fresh.connect(&auth), 0);
        Deflater z;
        const std::string payload = c.garbage.empty() ? z.compress(ibm_response(), c.flush) : c.garbage;
        zelk_test::LogCapture log;
        ASSERT_TRUE(p.send(zblock(payload)));
        EXPECT_EQ(fresh.read_messages(), c.code);
        const std::string text = log.text();
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        EXPECT_NE(text.find("zlib_inflate failed; e: " + std::to_string(c.code)), std::string::npos);
        EXPECT_NE(text.find("RT: Read Server e:" + std::to_string(c.code)), std::string::npos);
    }
}

TEST_F(Framing, DataPhaseSkipsUnknownTypesAndStopsAtBadResponses) {
    RT_RequestRep req;
    req.service = "S";
    req.key = "K";
    const std::string unknown = framed('Q', hex("FF FF FF FF 01 00 00 01 53 00 01 4B 00 00 00 00"));
    zelk_test::LogCapture log;
    ASSERT_TRUE(pair.send(blocks(unknown + ibm_response())));
    EXPECT_EQ(conn.read_messages(), 0);
    std::vector<RT_Message> got = queued();
    ASSERT_EQ(got.size(), 1u);
    expect_ibm(got[0]);
    EXPECT_NE(log.text().find("RT: Bad Protocol; Dropping Msg. mtype: Q"), std::string::npos);

    // A response that does not decode stops the walk and fails the read.
    ASSERT_TRUE(pair.send(blocks(framed('R', hex("00 00 00 01 00 66")) + ibm_response())));
    EXPECT_EQ(conn.read_messages(), QUV::RT_E_PROTOCOL);
    EXPECT_TRUE(queued().empty());
    EXPECT_NE(log.text().find("RT: Msg Deserialization e:-58 Sz: 6 Msg->"), std::string::npos);
}

TEST_F(Framing, LoginPhaseTakesControlLinesAndTheReplyFromOneRead) {
    const std::string perms = "ds:1";
    RT_Message msg;
    msg.set_key("BEFORE");
    bool complete = true;

    // A keep-alive request alone is answered; the caller's message stays as it was.
    ASSERT_TRUE(pair.send(blocks(framed('C', message_payload(0, "KA_REQ", Fields(), &perms)))));
    ASSERT_EQ(conn.read_single_message(&msg, &complete), 0);
    EXPECT_FALSE(complete);
    EXPECT_EQ(key_of(msg), "BEFORE");
    // KA_RESP: tag 0, permissions flag, key, the permissions copied, no fields.
    const std::string ka_resp = hex("00 1C 43 00 00 18 00 00 00 00 08 66 00 07") + "KA_RESP" + hex("00 04") + "ds:1" +
                                hex("00 01 00");
    EXPECT_EQ(pair.recv_exact(ka_resp.size()), ka_resp);

    // A line and the reply in one read: both are taken in the same call.
    ASSERT_TRUE(pair.send(blocks(framed('C', message_payload(0, "KA_REQ", Fields(), &perms)) +
                                 framed('R', message_payload(0, "INIT", Fields().add(9008, "02"))))));
    ASSERT_EQ(conn.read_single_message(&msg, &complete), 0);
    EXPECT_TRUE(complete);
    EXPECT_EQ(key_of(msg), "INIT");
    EXPECT_EQ(field(msg, 9008), "02");
    EXPECT_EQ(pair.recv_exact(ka_resp.size()), ka_resp);

    // An unknown type ends the login.
    ASSERT_TRUE(pair.send(blocks(framed('Z', ""))));
    EXPECT_EQ(conn.read_single_message(&msg, &complete), QUV::RT_E_PROTOCOL);
}

TEST_F(Framing, KeepAliveRequestCarriesUserAndHost) {
    conn.current_connection.user = "u";
    conn.current_connection.host = "h:7000";
    ASSERT_EQ(conn.write_keepalive_request(), 0);
    const std::string expected =
        hex("00 1F 43 00 00 1B 00 00 00 00 08 66 00 06") + "KA_REQ" + hex("00 08") + "u:h:7000" + hex("00 01 00");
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

}  // namespace
