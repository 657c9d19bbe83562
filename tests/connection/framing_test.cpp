// Unframing, inflate and message splitting over bytes written by hand and fed straight in: to a
// connection without a socket (its inflate stream started as a connection attempt does), and to
// the framing core with a sink of the test's own. What goes out is in send_framing_test.cpp.
// First, so that nothing else can have brought zlib in: the public header keeps it out.
#include "zelk/ConsumerConnection.h"
#ifdef ZLIB_H
#error "zelk/ConsumerConnection.h must not include zlib.h"
#endif

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection_test_util.h"
#include "test_support.h"
#include "zelk/Logger.h"
#include "zelk/private/FrameReader.h"

using namespace conn_test;
using QUV::ConsumerConnection;
using QUV::RT_Message;

namespace {

class Framing : public ::testing::Test {
protected:
    void SetUp() override { conn.begin_inflate(); }

    // One read that brought `bytes`, in the data phase.
    int read(const std::string& bytes) { return conn.read_messages(bytes.data(), bytes.size()); }

    std::vector<RT_Message> queued() {
        std::vector<RT_Message> out;
        QUV::QueuedMsgs_t got;
        conn.get_messages(got);
        for (QUV::QueuedMsg& q : got) out.push_back(*q.get());
        return out;
    }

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

TEST_F(Framing, MessagesReassembleAcrossBlocksAndReads) {
    const std::string msg = ibm_response();
    struct Case {
        const char* name;
        std::vector<std::string> writes;  // each taken as one read
    };
    const std::vector<Case> cases = {
        {"one block", {blocks(msg)}},
        {"two blocks in one write", {blocks(msg.substr(0, 5)) + blocks(msg.substr(5))}},
        {"two blocks in two writes", {blocks(msg.substr(0, 3)), blocks(msg.substr(3))}},
        {"header split from its block", {blocks(msg).substr(0, 1), blocks(msg).substr(1)}},
        {"empty block first", {hex_bytes("00 00") + blocks(msg)}},
        // Bits 12 to 15 of a header carry nothing.
        {"high header bits set", {be16(0xF000 | msg.size()) + msg}},
        {"empty compressed block", {hex_bytes("08 00") + blocks(msg)}},
    };
    uint64_t bytes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& w : c.writes) {
            ASSERT_EQ(read(w), 0);
            bytes += w.size();
        }
        std::vector<RT_Message> got = queued();
        ASSERT_EQ(got.size(), 1u);
        expect_ibm(got[0]);
        EXPECT_NE(got[0].get_msg_time(), 0u);
        EXPECT_TRUE(conn.read_buff.empty());
        EXPECT_TRUE(conn.sock_in_buff.empty());
    }
    EXPECT_EQ(conn.get_bytes_read_count(), bytes);
}

TEST_F(Framing, CompressedStreamSpansBlocksAndWrites) {
    Deflater z;
    const std::string second = framed('R', message_payload(10, "MSFT", Fields().add(2, "1")));
    const std::string stream = ibm_response() + second;
    // The first message is cut inside its payload; the blocks come in separate reads.
    ASSERT_EQ(read(zblock(z.compress(stream.substr(0, 12)))), 0);
    EXPECT_TRUE(queued().empty());
    ASSERT_EQ(read(zblock(z.compress(stream.substr(12)))), 0);
    std::vector<RT_Message> got = queued();
    ASSERT_EQ(got.size(), 2u);
    expect_ibm(got[0]);
    EXPECT_EQ(key_of(got[1]), "MSFT");
    // Plain blocks may follow compressed ones in the same stream.
    ASSERT_EQ(read(blocks(second)), 0);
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
        {"not deflate data", Z_SYNC_FLUSH, hex_bytes("FF FF FF FF"), Z_DATA_ERROR, "inflate failed; e: -3, desc: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsumerConnection fresh;
        fresh.begin_inflate();
        Deflater z;
        const std::string payload = c.garbage.empty() ? z.compress(ibm_response(), c.flush) : c.garbage;
        zelk_test::LogCapture log;
        const std::string bytes = zblock(payload) + blocks(ibm_response());
        EXPECT_EQ(fresh.read_messages(bytes.data(), bytes.size()), c.code);
        const std::string text = log.text();
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        EXPECT_NE(text.find("zlib_inflate failed; e: " + std::to_string(c.code)), std::string::npos);
        EXPECT_NE(text.find("RT: Read Server e:" + std::to_string(c.code)), std::string::npos);
        // The failed block and what follows it stay unread.
        EXPECT_EQ(fresh.sock_in_buff.size(), bytes.size());
    }
}

// The inflate step on its own: output goes to the end of the buffer, however much larger than
// the input it is; a failure is logged with zlib's code and text and leaves the buffer as it was.
TEST(ZlibInflate, InflatesIntoTheEndOfTheBufferAndLogsFailures) {
    const std::string big(100000, 'a');  // inflates to far more than eight times its deflated size
    struct Case {
        const char* name;
        std::string input;  // deflated by the case's own stream, or taken as it is
        bool deflate;
        int flush;
        int code;
        const char* logged;  // nullptr: nothing logged
    };
    const std::vector<Case> cases = {
        {"sync-flushed text", "IBM 101.5", true, Z_SYNC_FLUSH, 0, nullptr},
        {"output beyond eight times the input", big, true, Z_SYNC_FLUSH, 0, nullptr},
        {"no input", "", false, 0, 0, nullptr},
        {"end of the compressed stream", "IBM", true, Z_FINISH, Z_STREAM_END, "inflate failed; e: 1, desc: \n"},
        {"not deflate data", hex_bytes("FF FF FF FF"), false, 0, Z_DATA_ERROR, "inflate failed; e: -3, desc: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Deflater z;
        const std::string in = c.deflate ? z.compress(c.input, c.flush) : c.input;
        z_stream strm;
        memset(&strm, 0, sizeof strm);
        ASSERT_EQ(inflateInit(&strm), Z_OK);
        QUV::DynBuffer out;
        out.append("x", 1);
        zelk_test::LogCapture log;
        EXPECT_EQ(QUV::zlib_inflate(&strm, in.data(), static_cast<unsigned>(in.size()), out), c.code);
        const std::string got(reinterpret_cast<const char*>(out.data()), out.size());
        if (c.code == 0) {
            EXPECT_EQ(got, "x" + (c.deflate ? c.input : std::string()));
            EXPECT_EQ(log.text().find("inflate failed"), std::string::npos);
        } else {
            EXPECT_EQ(got, "x");
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        }
        inflateEnd(&strm);
    }
}

TEST_F(Framing, DataPhaseSkipsUnknownTypesAndStopsAtBadResponses) {
    const std::string unknown = framed('Q', hex_bytes("FF FF FF FF 01 00 00 01 53 00 01 4B 00 00 00 00"));
    zelk_test::LogCapture log;
    EXPECT_EQ(read(blocks(unknown + ibm_response())), 0);
    std::vector<RT_Message> got = queued();
    ASSERT_EQ(got.size(), 1u);
    expect_ibm(got[0]);
    EXPECT_NE(log.text().find("RT: Bad Protocol; Dropping Msg. mtype: Q"), std::string::npos);

    // A response that does not decode stops the walk and fails the read.
    EXPECT_EQ(read(blocks(framed('R', hex_bytes("00 00 00 01 00 66")) + ibm_response())), QUV::RT_E_PROTOCOL);
    EXPECT_TRUE(queued().empty());
    EXPECT_NE(log.text().find("RT: Msg Deserialization e:-58 Sz: 6 Msg->"), std::string::npos);
}

// A header that claims more than the longest message (327,691 bytes) fails the read as soon as
// it is there, as a payload that does not decode; one at the limit waits for its payload.
TEST_F(Framing, HeaderLongerThanAnyMessageFailsTheReadAtOnce) {
    struct Case {
        const char* name;
        std::string bytes;
        int result;
        size_t queued;
        const char* logged;  // nullptr: nothing at ERROR
    };
    const std::vector<Case> cases = {
        {"alone", blocks(hex_bytes("52 FF FF FF")), QUV::RT_E_PROTOCOL, 0,
         "RT: Msg Deserialization e:-58 Sz: 16777215 Msg->"},
        {"behind a response, with a little payload", blocks(ibm_response() + hex_bytes("43 05 00 0E 00 00 00 07")),
         QUV::RT_E_PROTOCOL, 1, "RT: Msg Deserialization e:-58 Sz: 327694 Msg->"},
        {"of a type that is skipped", blocks(hex_bytes("51 80 00 00")), QUV::RT_E_PROTOCOL, 0,
         "RT: Msg Deserialization e:-58 Sz: 8388608 Msg->"},
        {"one byte over the longest message", blocks(hex_bytes("52 05 00 0C 00 00 00 07")), QUV::RT_E_PROTOCOL, 0,
         "RT: Msg Deserialization e:-58 Sz: 327692 Msg->"},
        {"two bytes over, a control line", blocks(hex_bytes("43 05 00 0D")), QUV::RT_E_PROTOCOL, 0,
         "RT: Msg Deserialization e:-58 Sz: 327693 Msg->"},
        {"the longest message, its payload still to come", blocks(hex_bytes("52 05 00 0B 00 00 00 07")), 0, 0,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsumerConnection fresh;
        fresh.begin_inflate();
        zelk_test::LogCapture log;
        EXPECT_EQ(fresh.read_messages(c.bytes.data(), c.bytes.size()), c.result);
        QUV::QueuedMsgs_t got;
        fresh.get_messages(got);
        EXPECT_EQ(got.size(), c.queued);
        const std::string text = log.text();
        if (c.logged)
            EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        else
            EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
    }

    // During the login too.
    RT_Message msg;
    bool complete = true;
    const std::string bytes = blocks(hex_bytes("43 FF FF FF"));
    zelk_test::LogCapture log;
    EXPECT_EQ(conn.read_single_message(&msg, &complete, bytes.data(), bytes.size()), QUV::RT_E_PROTOCOL);
    EXPECT_FALSE(complete);
    EXPECT_NE(log.text().find("RT: Msg Deserialization e:-58 Sz: 16777215 Msg->"), std::string::npos);
}

// The longest message a server can send, every text and field at its limit, arrives whole over
// blocks, and so does the line behind it.
TEST_F(Framing, LongestMessageIsTakenWhole) {
    const std::string longest = zelk_test::largest_message_payload(9, QUV::RT_Message::MSG_INITIAL);
    ASSERT_EQ(longest.size(), 327691u);
    const std::string stream = blocks(framed('R', longest) + ibm_response());
    zelk_test::LogCapture log;
    // In reads of 2049 bytes, as the socket gives them.
    for (size_t at = 0; at < stream.size(); at += 2049) {
        const std::string part = stream.substr(at, 2049);
        ASSERT_EQ(read(part), 0) << "at " << at;
    }
    std::vector<RT_Message> got = queued();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 327691u);
    EXPECT_EQ(got[0].count(), 254);
    EXPECT_EQ(key_of(got[0]), std::string(65535, 'k'));
    EXPECT_EQ(got[0].get_error(), QUV::RT_E_NOT_FOUND);
    expect_ibm(got[1]);
    EXPECT_EQ(log.text().find("Deserialization"), std::string::npos) << log.text().substr(0, 2000);
    EXPECT_EQ(log.text().find("Parse"), std::string::npos) << log.text().substr(0, 2000);
}

TEST_F(Framing, LoginPhaseTakesControlLinesAndTheReplyFromOneRead) {
    RT_Message msg;
    msg.set_key("BEFORE");
    bool complete = true;
    auto login_read = [&](const std::string& bytes) {
        return conn.read_single_message(&msg, &complete, bytes.data(), bytes.size());
    };

    // A control line alone is handled; the caller's message stays as it was.
    const std::string line = framed('C', message_payload(0, "KA_RESP"));
    ASSERT_EQ(login_read(blocks(line)), 0);
    EXPECT_FALSE(complete);
    EXPECT_EQ(key_of(msg), "BEFORE");
    EXPECT_TRUE(conn.read_buff.empty());

    // A line and the reply in one read: both are taken in the same call.
    ASSERT_EQ(login_read(blocks(line + framed('R', message_payload(0, "INIT", Fields().add(9008, "02"))))), 0);
    EXPECT_TRUE(complete);
    EXPECT_EQ(key_of(msg), "INIT");
    EXPECT_EQ(field(msg, 9008), "02");
    EXPECT_TRUE(conn.read_buff.empty());

    // An unknown type ends the login.
    zelk_test::LogCapture log;
    EXPECT_EQ(login_read(blocks(framed('Z', ""))), QUV::RT_E_PROTOCOL);
    EXPECT_NE(log.text().find("RT: Bad Protocol, Closing connection.  Msg type: Z"), std::string::npos);
}

// In the data phase a control line that asks for something stops the walk where it stands: the
// responses before it are queued, the connection acts on it, and only then is what follows
// taken. Without a socket a keep-alive answer fails, and that stops the read.
TEST_F(Framing, ControlLinesAreActedOnWhereTheyStand) {
    const std::string a = framed('R', message_payload(1, "A"));
    const std::string b = framed('R', message_payload(2, "B"));
    const std::string perms = "srv";
    struct Case {
        const char* name;
        std::string line;
        int result;
        std::vector<std::string> queued;
        std::vector<std::string> logged;  // in this order
        size_t left;                      // bytes of the stream not taken
        int retry_after;
    };
    const std::string ka_req = framed('C', message_payload(0, "KA_REQ", Fields(), &perms));
    const std::string reconnect = framed('C', message_payload(0, "RECONNECT", Fields(), nullptr, 30, "later"));
    const std::vector<Case> cases = {
        {"keep-alive response", framed('C', message_payload(0, "KA_RESP")), 0, {"A", "B"}, {}, 0, 15},
        {"unknown key", framed('C', message_payload(0, "HELLO")), 0, {"A", "B"},
         {"Unknown control message type: HELLO; Ignoring."}, 0, 15},
        {"keep-alive request, answer fails", ka_req, 9, {"A"},
         {"RT: Write to Server e:9", "CC: Writing keepalive response; err:9", "RT: Handle Line Ctrl Msg e:9 Sz: 22 Msg->"},
         ka_req.size() + b.size(), 15},
        {"reconnect", reconnect, QUV::RT_E_NO_CONN, {"A", "RECONNECTING"},
         {"Received a Reconnect request", "RT: Handle Line Ctrl Msg e:-61 Sz: 29 Msg->"}, reconnect.size() + b.size(),
         30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsumerConnection fresh;
        fresh.begin_inflate();
        zelk_test::LogCapture log;
        const std::string bytes = blocks(a + c.line + b);
        EXPECT_EQ(fresh.read_messages(bytes.data(), bytes.size()), c.result);
        QUV::QueuedMsgs_t got;
        fresh.get_messages(got);
        std::vector<std::string> keys;
        for (const QUV::QueuedMsg& q : got) keys.push_back(key_of(*q.get()));
        EXPECT_EQ(keys, c.queued);
        const std::string text = log.text();
        size_t at = 0;
        for (const std::string& l : c.logged) {
            at = text.find(l, at);
            ASSERT_NE(at, std::string::npos) << l << " in order in:\n" << text;
        }
        EXPECT_EQ(fresh.read_buff.size(), c.left);
        EXPECT_EQ(fresh.connect_retry_timer_curr, c.retry_after);
    }
}

// A kill line in a read ends the process, after the responses before it were handed over.
TEST_F(Framing, KillLineEndsTheProcessAfterWhatCameBefore) {
    zelk_test::ChildResult r = zelk_test::run_in_child([this] {
        conn.set_notify_function([](void*) { fputs("queued\n", stderr); }, nullptr, nullptr, nullptr, nullptr);
        const std::string bytes = blocks(framed('R', message_payload(1, "A")) + framed('C', message_payload(0, "KILL")) +
                                         framed('R', message_payload(2, "B")));
        read(bytes);
        return 3;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    const size_t queued = r.err.find("queued");
    const size_t kill = r.err.find("Received a KILL message");
    ASSERT_NE(queued, std::string::npos) << r.err;
    ASSERT_NE(kill, std::string::npos) << r.err;
    EXPECT_LT(queued, kill);
    EXPECT_NE(r.err.find("Exiting", kill), std::string::npos) << r.err;
}

// The core on its own: every line reaches the sink undecided (a kill line ends nothing), in
// stream order with the responses, all stamped with the time the caller gave.
class Recorder : public QUV::detail::MessageSink {
public:
    RT_Message* response_slot() override {
        if (refuse_after == 0) return nullptr;
        --refuse_after;
        slots.emplace_back();
        return &slots.back();
    }
    void response_done(bool decoded) override {
        if (decoded)
            order.push_back("R:" + key_of(slots.back()));
        else
            slots.pop_back();
    }
    bool control_line(const RT_Message& line) override {
        order.push_back("C:" + key_of(line));
        stamps.push_back(line.get_msg_time());
        return !hold;
    }
    void bad_payload(const char* what, int code, const unsigned char*, unsigned n) override {
        order.push_back(std::string(what) + std::to_string(code) + "/" + std::to_string(n));
    }
    void unknown_type(unsigned char type, const unsigned char*, unsigned, bool fatal) override {
        order.push_back(std::string(fatal ? "fatal:" : "skip:") + static_cast<char>(type));
    }
    void oversized(unsigned char type, unsigned len, const unsigned char*, size_t n) override {
        order.push_back(std::string("oversized:") + static_cast<char>(type) + std::to_string(len) + "/" +
                        std::to_string(n));
    }

    std::vector<RT_Message> slots = std::vector<RT_Message>();
    std::vector<std::string> order;
    std::vector<uint64_t> stamps;
    size_t refuse_after = SIZE_MAX;
    bool hold = false;
};

TEST(FramingCore, SplitsInStreamOrderWithTheGivenStamp) {
    const uint64_t stamp = 0x5F000000000007ULL;
    const std::string stream = framed('R', message_payload(1, "A")) + framed('C', message_payload(0, "KILL")) +
                               framed('Q', "") + framed('R', message_payload(2, "B")) + framed('R', "");
    struct Case {
        const char* name;
        size_t refuse_after;
        bool hold;
        int result;
        std::vector<std::string> order;
        size_t left;  // bytes of the stream not taken
    };
    const size_t tail = 4;  // the empty response
    const size_t b_and_tail = framed('R', message_payload(2, "B")).size() + tail;
    const size_t from_line = stream.size() - framed('R', message_payload(1, "A")).size();
    const std::vector<Case> cases = {
        {"all taken up to a bad response", SIZE_MAX, false, QUV::RT_E_PROTOCOL,
         {"R:A", "C:KILL", "skip:Q", "R:B", "RT: Msg Deserialization e:-58/0"}, tail},
        {"no room for the second response", 1, false, 0, {"R:A", "C:KILL", "skip:Q"}, b_and_tail},
        {"line held", SIZE_MAX, true, 0, {"R:A", "C:KILL"}, from_line},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QUV::DynBuffer buf;
        buf.append(stream.data(), stream.size());
        Recorder sink;
        sink.slots.reserve(8);
        sink.refuse_after = c.refuse_after;
        sink.hold = c.hold;
        EXPECT_EQ(QUV::detail::walk_data_messages(buf, stamp, sink), c.result);
        EXPECT_EQ(sink.order, c.order);
        EXPECT_EQ(buf.size(), c.left);
        for (const RT_Message& m : sink.slots) EXPECT_EQ(m.get_msg_time(), stamp);
        EXPECT_EQ(sink.stamps, std::vector<uint64_t>(1, stamp));
    }
}

TEST(FramingCore, LoginTakesLinesUpToTheFirstResponse) {
    const std::string stream = framed('C', message_payload(0, "KILL")) + framed('R', message_payload(3, "INIT")) +
                               framed('R', message_payload(4, "NEXT"));
    QUV::DynBuffer buf;
    buf.append(stream.data(), stream.size());
    Recorder sink;
    RT_Message msg;
    bool complete = false;
    EXPECT_EQ(QUV::detail::walk_login_messages(buf, 42, &msg, &complete, sink), 0);
    EXPECT_TRUE(complete);
    EXPECT_EQ(key_of(msg), "INIT");
    EXPECT_EQ(msg.get_msg_time(), 42u);
    EXPECT_EQ(sink.order, std::vector<std::string>{"C:KILL"});
    EXPECT_EQ(buf.size(), framed('R', message_payload(4, "NEXT")).size());
}

// An oversized header stops either walk where it stands, once its four bytes are there; what
// came before it is taken.
TEST(FramingCore, OversizedHeaderStopsTheWalk) {
    const std::string before = framed('R', message_payload(1, "A"));
    const std::string bad = hex_bytes("52 05 00 0C 00 01");
    for (bool login : {false, true}) {
        SCOPED_TRACE(login ? "login" : "data");
        const std::string stream = (login ? framed('C', message_payload(0, "KA_RESP")) : before) + bad;
        for (size_t cut : {bad.size() - 3, bad.size()}) {
            QUV::DynBuffer buf;
            buf.append(stream.data(), stream.size() - bad.size() + cut);
            Recorder sink;
            sink.slots.reserve(4);
            RT_Message msg;
            bool complete = false;
            const int rc = login ? QUV::detail::walk_login_messages(buf, 42, &msg, &complete, sink)
                                 : QUV::detail::walk_data_messages(buf, 42, sink);
            const std::string first = login ? "C:KA_RESP" : "R:A";
            if (cut < 4) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(sink.order, std::vector<std::string>{first});
            } else {
                EXPECT_EQ(rc, QUV::RT_E_PROTOCOL);
                EXPECT_EQ(sink.order, (std::vector<std::string>{first, "oversized:R327692/2"}));
            }
            EXPECT_FALSE(complete);
            EXPECT_EQ(buf.size(), cut);
        }
    }
}

// A line the sink holds stays, and so does one that does not decode, and the reply behind
// either.
TEST(FramingCore, LoginKeepsAHeldLineAndOneThatDoesNotDecode) {
    const std::string reply = framed('R', message_payload(3, "INIT"));
    const std::string bad_line = framed('C', hex_bytes("00 00 00 01 00 66"));
    struct Case {
        const char* name;
        std::string line;
        bool hold;
        int result;
        std::vector<std::string> order;
        size_t left;
    };
    const std::vector<Case> cases = {
        {"held", framed('C', message_payload(0, "KILL")), true, 0, {"C:KILL"},
         framed('C', message_payload(0, "KILL")).size() + reply.size()},
        {"does not decode", bad_line, false, QUV::RT_E_PROTOCOL, {"RT: Msg Deserialization e:-58/6"},
         bad_line.size() + reply.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = c.line + reply;
        QUV::DynBuffer buf;
        buf.append(stream.data(), stream.size());
        Recorder sink;
        sink.hold = c.hold;
        RT_Message msg;
        msg.set_key("BEFORE");
        bool complete = true;
        EXPECT_EQ(QUV::detail::walk_login_messages(buf, 42, &msg, &complete, sink), c.result);
        EXPECT_FALSE(complete);
        EXPECT_EQ(key_of(msg), "BEFORE");
        EXPECT_EQ(sink.order, c.order);
        EXPECT_EQ(buf.size(), c.left);
    }
}

}  // namespace
