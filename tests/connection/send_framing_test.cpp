// The send side of the server framing over buffers, with bytes checked by hand: typed messages
// that a connection without a socket encodes, 2047-byte blocks, and where the login credentials
// land among the blocks so that a socket dump can hide them. What the connection writes to its
// socket is in ConsumerConnection_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection_test_util.h"
#include "test_support.h"
#include "zelk/ConsumerConnection.h"
#include "zelk/private/FrameWriter.h"

using namespace conn_test;
using QUV::ConsumerConnection;
using QUV::RT_RequestRep;

namespace {

std::string text(const QUV::DynBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Cuts `messages` into blocks as the connection does before it flushes them.
std::string frame_all(QUV::DynBuffer& messages) {
    QUV::detail::FrameWriter writer;
    QUV::DynBuffer out;
    writer.frame(messages, out);
    return text(out);
}

TEST(SendFraming, RequestsGoOutInTheirTypedFrames) {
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
        ConsumerConnection conn;
        ASSERT_EQ(conn.deserialize_to_buffer(c.req), 0);
        EXPECT_EQ(frame_all(conn.write_buff), c.wire);
        EXPECT_TRUE(conn.write_buff.empty());
    }
}

TEST(SendFraming, WriteBufferIsCutInto2047ByteBlocks) {
    struct Case {
        size_t bytes;
        std::vector<size_t> blocks;
    };
    const std::vector<Case> cases = {{4100, {2047, 2047, 6}}, {2047, {2047}}, {2048, {2047, 1}}, {1, {1}}, {0, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string data;
        for (size_t i = 0; i < c.bytes; ++i) data.push_back(static_cast<char>(i * 7));
        QUV::DynBuffer messages;
        messages.append(data.data(), data.size());
        std::string expected;
        size_t off = 0;
        for (size_t len : c.blocks) {
            expected += be16(len) + data.substr(off, len);
            off += len;
        }
        EXPECT_EQ(frame_all(messages), expected);
        EXPECT_TRUE(messages.empty());
    }
}

// New blocks go behind those still waiting to be written.
TEST(SendFraming, HeadersOf4100QueuedBytesAre07FF07FF0006) {
    QUV::detail::FrameWriter writer;
    QUV::DynBuffer waiting;
    waiting.append(hex_bytes("00 01 7A").data(), 3);
    QUV::DynBuffer messages;
    messages.append(std::string(4100, 'x').data(), 4100);
    writer.frame(messages, waiting);
    const std::string got = text(waiting);
    ASSERT_EQ(got.size(), 3u + 4106u);
    EXPECT_EQ(got.substr(0, 3), hex_bytes("00 01 7A"));
    EXPECT_EQ(got.substr(3, 2), hex_bytes("07 FF"));
    EXPECT_EQ(got.substr(3 + 2049, 2), hex_bytes("07 FF"));
    EXPECT_EQ(got.substr(3 + 4098, 2), hex_bytes("00 06"));
}

TEST(SendFraming, MessageTooLongForItsLengthFieldIsRefused) {
    // No socket: a refused message must not get as far as a write.
    ConsumerConnection conn;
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
    EXPECT_TRUE(conn.sock_out_buff.empty());
    EXPECT_NE(log.text().find("RT: Message too long to send"), std::string::npos);
    EXPECT_EQ(log.text().find("RT: Write to Server"), std::string::npos);
}

// The secret's bytes are found wherever the block headers push them, behind framed bytes still
// waiting, and stay masked until they are written; the header inside them is masked with them.
TEST(SendFraming, SecretIsMaskedWhereverTheBlocksPutIt) {
    QUV::detail::FrameWriter writer;
    QUV::DynBuffer blocks;
    blocks.append(hex_bytes("00 01 7A").data(), 3);
    // 3000 bytes with the secret at 2040 to 2059, across the end of the first block (2047).
    std::string data(3000, 'm');
    data.replace(2040, 20, std::string(20, 'S'));
    QUV::DynBuffer messages;
    messages.append(data.data(), data.size());
    writer.hide(2040, 2060);
    writer.frame(messages, blocks);
    // Bytes waiting, the first header, then 2040 bytes; the second header after byte 2046.
    const size_t begin = 3 + 2 + 2040;
    const size_t end = 3 + 2 + 2047 + 2 + (2060 - 2047);
    const std::string framed = text(blocks);
    ASSERT_EQ(framed.size(), 3u + 2 + 2047 + 2 + 953);
    EXPECT_EQ(framed.substr(begin - 1, 2), "mS");
    EXPECT_EQ(framed.substr(end - 1, 2), "Sm");

    std::string expected = framed;
    expected.replace(begin, end - begin, std::string(end - begin, '*'));
    EXPECT_EQ(writer.shown(blocks.data(), blocks.size()), expected);

    // Framing more without a new secret keeps the one still waiting to be written.
    messages.append("n", 1);
    writer.frame(messages, blocks);
    EXPECT_EQ(writer.shown(blocks.data(), blocks.size()).substr(0, expected.size()), expected);

    // A write that ends inside the secret leaves the rest of it masked at the front.
    const size_t cut = begin + 5;
    blocks.erase(cut);
    writer.drop(cut);
    EXPECT_EQ(writer.shown(blocks.data(), 30), std::string(end - cut, '*') + framed.substr(end, 30 - (end - cut)));

    // Once it is written, nothing is masked any more.
    blocks.erase(end - cut);
    writer.drop(end - cut);
    EXPECT_EQ(writer.shown(blocks.data(), blocks.size()), text(blocks));
}

}  // namespace
