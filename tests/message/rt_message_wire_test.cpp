// Wire form of messages: golden bytes in both directions, every refusal of the decoder, and
// no read past the given length (inputs sit at the very end of their heap block).
#include <gtest/gtest.h>
#include <sys/time.h>

#include <string>
#include <utility>
#include <vector>

#include "exact_bytes.h"
#include "wire_bytes.h"
#include "test_support.h"
#include "message_test_util.h"
#include "zelk/RT_Message.h"

using QUV::RT_Message;
using zelk_test::encode;
using zelk_test::Fields;
using zelk_test::fields_of;
using zelk_test::ExactBytes;
using zelk_test::hex_bytes;

namespace {


// The block is exactly as long as the input and is freed on return. The decoded message must
// therefore keep its own copies of key, texts and values.
QUV::rt_errno decode(RT_Message& m, const std::string& bytes) {
    ExactBytes in(bytes);
    return m.deserialize(in.data(), in.size());
}

// One message in both forms: build makes it through the setters, bytes is its exact encoding, and
// the remaining members are what the getters must return after those bytes have been decoded.
struct Golden {
    const char* name;
    RT_Message (*build)();
    const char* bytes;
    int tag;
    unsigned flags;
    int error;
    const char* key;
    const char* desc;
    const char* stale;
    const char* perms;
    Fields fields;
};

RT_Message build_empty() { return RT_Message(); }

RT_Message build_update() {
    RT_Message m;
    m.set_tag(7);
    // Response is 0x02 and complete is 0x20, which gives the flags byte 22 in the expected
    // encoding.
    m.set_response_flag(true).set_complete(true);
    m.set_key("XYZ");
    m.append(22, "12.5");
    m.append(258, "");
    return m;
}

RT_Message build_error() {
    RT_Message m;
    // -58 travels as FF C6 in two's complement. The flags become C0 because set_error raises the
    // error bit 80 and the closed bit 40 together.
    m.set_error(QUV::RT_E_PROTOCOL, "x");
    return m;
}

// All three optional blocks: they travel in the order error, stale, permissions.
RT_Message build_all_texts() {
    RT_Message m;
    m.set_tag(-1);
    m.set_key("K");
    m.set_permissions("p");
    m.set_stale(true, "s");
    m.set_error(QUV::RT_E_NOT_FOUND, "e");
    // An id with two different bytes shows the order on the wire: 0x0102 goes out as 02 01, low
    // byte first, whereas lengths and the tag go high byte first.
    m.append(0x0102, "ab");
    return m;
}

// A value replaced in place by a shorter one leaves a gap that must not travel.
RT_Message build_gap() {
    RT_Message m;
    m.append(1, "abcde");
    m.append(2, "z");
    m.append(3, "12345");
    m.set(1, "xy");
    m.set(3, "");
    return m;
}

std::vector<Golden> goldens() {
    // After the tag come flags, the byte 66, the key with its length, the optional texts, then the
    // field area: a 2-byte length, the count, all ids, and all values with a length byte each. The
    // area length does not count itself: for "update" it is 1 + 4 + 5 + 1 = 11, written 00 0B.
    return {
        {"empty", build_empty, "00 00 00 00  00 66  00 00  00 01 00", 0, 0, 0, "", "", "", "", {}},
        {"update",
         build_update,
         "00 00 00 07  22 66  00 03 58 59 5A  00 0B 02  16 00 02 01  04 31 32 2E 35 00",
         7,
         0x22,
         0,
         "XYZ",
         "",
         "",
         "",
         {{22, "12.5"}, {258, ""}}},
        {"error",
         build_error,
         "00 00 00 00  C0 66  00 00  FF C6 00 01 78  00 01 00",
         0,
         0xC0,
         -58,
         "",
         "x",
         "",
         "",
         {}},
        {"all_texts",
         build_all_texts,
         "FF FF FF FF  D8 66  00 01 4B  FF CB 00 01 65  00 01 73  00 01 70  00 06 01  02 01  02 61 62",
         -1,
         0xD8,
         -53,
         "K",
         "e",
         "s",
         "p",
         {{0x0102, "ab"}}},
        {"gap",
         build_gap,
         "00 00 00 00  00 66  00 00  00 0D 03  01 00 02 00 03 00  02 78 79  01 7A  00",
         0,
         0,
         0,
         "",
         "",
         "",
         "",
         {{1, "xy"}, {2, "z"}, {3, ""}}},
    };
}

TEST(MessageWire, EncodesGoldenBytes) {
    for (const Golden& g : goldens()) {
        SCOPED_TRACE(g.name);
        RT_Message m = g.build();
        EXPECT_EQ(encode(m), hex_bytes(g.bytes));
    }
}

TEST(MessageWire, DecodesGoldenBytes) {
    for (const Golden& g : goldens()) {
        SCOPED_TRACE(g.name);
        RT_Message m;
        // Earlier content must not leak into the result.
        m.set_key("OLD").set_permissions("old perms").set_error(QUV::RT_E_LIMIT, "old");
        m.append(5, "old");
        // The originator id is not part of the encoding, so decoding has to empty it; otherwise it
        // would stay from the previous use of the message.
        m.mb_rep->m_originator_id = "feature";
        ASSERT_EQ(decode(m, hex_bytes(g.bytes)), QUV::RT_NO_ERROR);
        EXPECT_EQ(m.get_tag(), g.tag);
        EXPECT_EQ(m.flags, g.flags);
        EXPECT_EQ(m.get_error(), g.error);
        EXPECT_STREQ(m.get_key(), g.key);
        EXPECT_STREQ(m.get_error_description(), g.desc);
        EXPECT_STREQ(m.get_stale_reason(), g.stale);
        EXPECT_STREQ(m.get_permissions(), g.perms);
        EXPECT_EQ(fields_of(m), g.fields);
        EXPECT_TRUE(m.mb_rep->m_originator_id.empty());
        // Comparing the field list checks the order; looking up each id as well checks that the
        // lookup data was rebuilt for the new fields.
        for (const auto& f : g.fields) EXPECT_EQ(m.get(f.first).to_string(), f.second);
        EXPECT_FALSE(m.exists(5));
        EXPECT_EQ(m.size(), hex_bytes(g.bytes).size());
        EXPECT_EQ(encode(m), hex_bytes(g.bytes));
    }
}

// The error flag alone decides whether the error block is present, even with code 0.
// set_error(RT_NO_ERROR) does not raise that flag, so this state is built from bytes.
TEST(MessageWire, ErrorFlagWithCodeZeroTravelsBack) {
    const std::string in = hex_bytes("00 00 00 01  80 66  00 00  00 00 00 00  00 01 00");
    RT_Message m;
    ASSERT_EQ(decode(m, in), QUV::RT_NO_ERROR);
    EXPECT_TRUE(m.is_error());
    EXPECT_EQ(m.get_error(), QUV::RT_NO_ERROR);
    EXPECT_EQ(encode(m), in);
}

TEST(MessageWire, UnknownErrorCodeFromTheServerTravelsBack) {
    // Found by fuzzing: a code outside the library's own set must be storable as it came.
    const std::string in = hex_bytes("00 00 00 01  80 66  00 00  01 70 00 00  00 01 00");
    RT_Message m;
    ASSERT_EQ(decode(m, in), QUV::RT_NO_ERROR);
    // 01 70 is 256 + 112 = 368. The code must pass through unchanged for the message to encode to
    // the same bytes again.
    EXPECT_EQ(static_cast<int>(m.get_error()), 368);
    EXPECT_EQ(encode(m), in);
}

TEST(MessageWire, DecodeStampsReceiveTime) {
    RT_Message m;
    EXPECT_EQ(m.get_msg_time(), 0u);
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    ASSERT_EQ(decode(m, hex_bytes("00 00 00 00 00 66 00 00 00 01 00")), QUV::RT_NO_ERROR);
    gettimeofday(&after, nullptr);
    // The receive time holds seconds in the upper 32 bits and microseconds in the lower 32, so the
    // lower part must stay below 1000000.
    const uint64_t secs = m.get_msg_time() >> 32;
    EXPECT_GE(secs, static_cast<uint64_t>(before.tv_sec));
    EXPECT_LE(secs, static_cast<uint64_t>(after.tv_sec));
    EXPECT_LT(m.get_msg_time() & 0xFFFFFFFFu, 1000000u);
    // Copies carry it; clear() keeps it.
    RT_Message copy(m);
    EXPECT_EQ(copy.get_msg_time(), m.get_msg_time());
    copy.clear();
    EXPECT_EQ(copy.get_msg_time(), m.get_msg_time());
}

TEST(MessageWire, FullMessageRoundTrips) {
    RT_Message m;
    // The expected bytes are built by hand next to the message: tag 256, flag 01, no key, area
    // length FF FD and FE for 254 fields.
    std::string expect = hex_bytes("00 00 01 00  01 66  00 00  FF FD FE");
    std::string ids, vals;
    for (int i = 0; i < QUV::MAX_FIDS_PER_MSG; ++i) {
        const int fid = 1000 + i;
        std::string v(255, static_cast<char>('a' + i % 26));
        ASSERT_EQ(m.append(fid, v.data(), 255), QUV::RT_NO_ERROR);
        // Ids go out low byte first, so 1000, which is 0x03E8, becomes E8 03. Ids and values are
        // collected apart because all ids precede the first value.
        ids.push_back(static_cast<char>(fid & 0xFF));
        ids.push_back(static_cast<char>(fid >> 8));
        vals.push_back('\xFF');
        vals += v;
    }
    m.set_tag(256);
    m.set_aggregated(true);
    // B = 1 + 2 * 254 + 254 * 256 = 65533 = FF FD.
    expect += ids + vals;
    EXPECT_EQ(encode(m), expect);
    RT_Message back;
    ASSERT_EQ(decode(back, expect), QUV::RT_NO_ERROR);
    EXPECT_EQ(fields_of(back), fields_of(m));
}

// Texts that a 16-bit length cannot describe are refused whole.
TEST(MessageWire, OverlongTextIsRefused) {
    const std::string longest(65535, 'k');
    const std::string too_long(65536, 'k');
    // The lambdas capture nothing, which lets them convert to plain function pointers and lets one
    // table cover all four texts.
    struct Case {
        const char* name;
        void (*set)(RT_Message&, const std::string&);
    };
    const Case cases[] = {
        {"key", [](RT_Message& m, const std::string& t) { m.set_key(t.data(), static_cast<int>(t.size())); }},
        {"error", [](RT_Message& m,
                     const std::string& t) { m.set_error(QUV::RT_E_ACCESS, t.data(), static_cast<int>(t.size())); }},
        {"stale", [](RT_Message& m, const std::string& t) { m.set_stale(true, t.data(), static_cast<int>(t.size())); }},
        {"perms", [](RT_Message& m, const std::string& t) { m.set_permissions(t.data(), static_cast<int>(t.size())); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RT_Message ok;
        c.set(ok, longest);
        ok.append(1, "v");
        RT_Message back;
        // 65535 bytes is the largest length that fits. The field after the text is decoded too, so
        // a wrong length would shift everything behind it.
        ASSERT_EQ(decode(back, encode(ok)), QUV::RT_NO_ERROR);
        EXPECT_EQ(back.size(), ok.size());

        RT_Message bad;
        c.set(bad, too_long);
        // The setters accept the long text and only serialize refuses it. The fill byte and the 99
        // in written make any output visible: on refusal the count is 0 and the buffer is
        // untouched, so the lengths must be checked before the first write.
        std::string out(bad.size(), '\xEE');
        unsigned written = 99;
        EXPECT_EQ(bad.serialize(&out[0], &written), QUV::RT_E_LIMIT);
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(out, std::string(bad.size(), '\xEE'));
    }
}

// What the decoder does with each refused input. Before each row the message holds a
// decoded message with key OLD, field 5 = "old", tag 99 and a receive time.
struct Refusal {
    // Names the row in the trace when one of its checks fails.
    const char* name;
    std::string bytes;
    QUV::rt_errno code;
    const char* log;  // "" when nothing may be logged
    const char* level;
    int tag;  // the header afterwards
    unsigned flags;
    int error;
    // True only for input that decodes completely but has bytes left over. Those fields are stored
    // although the call returns an error.
    bool new_body;  // decoded key and fields, else the old ones
};

// Tag 0x63 is 99, flag 04 means not aggregatable, and the area length 7 is 1 for the count, 2 for
// the id and 4 for "old" with its length byte.
const char* const kOld = "00 00 00 63  04 66  00 03 4F 4C 44  00 07 01 05 00 03 6F 6C 64";

// 255 fields, each with id 1 and an empty value. The area length 02 FE is 766 = 1 + 510 + 255 and
// matches the content, so only the field count can be the reason for the refusal.
std::string n255() {
    std::string s = hex_bytes("00 00 00 09  00 66  00 00  02 FE FF");
    for (int i = 0; i < 255; ++i) s += hex_bytes("01 00");
    return s + std::string(255, '\0');
}

std::vector<Refusal> refusals() {
    // In "Parse overflow! 14 > 13" the first number is the offset needed, here 8 + 4 + 2, and the
    // second is the input size. Tag and flags are replaced once 8 bytes are present; the error
    // code changes once the key has been read, to the decoded code or to 0 without an error flag.
    return {
        {"empty input", "", QUV::RT_E_PROTOCOL, "Parse overflow! 8 > 0 Buf: ", "ERROR", 99, 4, -57, false},
        {"short header", hex_bytes("00 00 00 09 00 66 00"), QUV::RT_E_PROTOCOL, "Parse overflow! 8 > 7 Buf: ", "ERROR", 99, 4,
         -57, false},
        {"short key", hex_bytes("00 00 00 09 01 66 00 03 41 42"), QUV::RT_E_PROTOCOL,
         "Parse overflow! 11 > 10 Buf: ", "ERROR", 9, 1, -57, false},
        {"short error block", hex_bytes("00 00 00 09 80 66 00 00 FF C6 00"), QUV::RT_E_PROTOCOL,
         "Parse overflow! 12 > 11 Buf: ", "ERROR", 9, 0x80, -57, false},
        {"short error text", hex_bytes("00 00 00 09 80 66 00 00 FF C6 00 02 78"), QUV::RT_E_PROTOCOL,
         "Parse overflow! 14 > 13 Buf: ", "ERROR", 9, 0x80, -58, false},
        {"short stale length", hex_bytes("00 00 00 09 10 66 00 00 00"), QUV::RT_E_PROTOCOL,
         "Parse overflow! 10 > 9 Buf: ", "ERROR", 9, 0x10, 0, false},
        {"short stale text", hex_bytes("00 00 00 09 10 66 00 00 00 03 61"), QUV::RT_E_PROTOCOL,
         "Parse overflow! 13 > 11 Buf: ", "ERROR", 9, 0x10, 0, false},
        {"short permissions", hex_bytes("00 00 00 09 08 66 00 00 00 01"), QUV::RT_E_PROTOCOL,
         "Parse overflow! 11 > 10 Buf: ", "ERROR", 9, 0x08, 0, false},
        {"no area length", hex_bytes("00 00 00 09 00 66 00 00 00"), QUV::RT_E_PROTOCOL,
         "Parse overflow! 10 > 9 Buf: ", "ERROR", 9, 0, 0, false},
        {"no field count", hex_bytes("00 00 00 09 00 66 00 00 00 01"), QUV::RT_E_PROTOCOL,
         "Parse overflow! 11 > 10 Buf: ", "ERROR", 9, 0, 0, false},
        {"short ids", hex_bytes("00 00 00 09 00 66 00 00 00 05 02 01 00 02"), QUV::RT_E_PROTOCOL,
         "Parse overflow! 15 > 14 Buf: ", "ERROR", 9, 0, 0, false},
        {"short values", hex_bytes("00 00 00 09 00 66 00 00 00 06 01 01 00 02 41"), QUV::RT_E_PROTOCOL,
         "Parse overflow! 16 > 15 Buf: ", "ERROR", 9, 0, 0, false},
        {"area length zero", hex_bytes("00 00 00 09 00 66 00 00 00 00"), QUV::RT_E_PROTOCOL,
         "msg deserialzation data_len == 0 for msg: ", "ERROR", 9, 0, 0, false},
        {"area shorter than ids", hex_bytes("00 00 00 09 00 66 00 00 00 02 01 01 00"), QUV::RT_E_PROTOCOL,
         "msg deserialization data_len 2 too short for 1 fids: ", "ERROR", 9, 0, 0, false},
        {"255 fields", n255(), QUV::RT_E_PROTOCOL, "", "", 9, 0, 0, false},
        {"fewer values", hex_bytes("00 00 00 09 00 66 00 00 00 07 02 01 00 02 00 01 41"), QUV::RT_E_PROTOCOL, "", "", 9, 0, 0,
         false},
        {"more values", hex_bytes("00 00 00 09 00 66 00 00 00 05 01 01 00 00 00"), QUV::RT_E_PROTOCOL, "", "", 9, 0, 0,
         false},
        {"value past area", hex_bytes("00 00 00 09 00 66 00 00 00 06 01 01 00 05 41 42"), QUV::RT_E_PROTOCOL, "", "", 9, 0, 0,
         false},
        {"no values for ids", hex_bytes("00 00 00 09 00 66 00 00 00 03 01 01 00"), QUV::RT_E_PROTOCOL, "", "", 9, 0, 0,
         false},
        {"trailing byte", hex_bytes("00 00 00 09 00 66 00 01 41 00 04 01 01 00 00 FF"), QUV::RT_E_PROTOCOL,
         "Parse underflow! 15 < 16 Buf: ", "WARN", 9, 0, 0, true},
    };
}

TEST(MessageWire, RefusalsKeepTheOldBody) {
    for (const Refusal& r : refusals()) {
        SCOPED_TRACE(r.name);
        RT_Message m;
        ASSERT_EQ(decode(m, hex_bytes(kOld)), QUV::RT_NO_ERROR);
        ASSERT_NE(m.get_msg_time(), 0u);
        // -57 differs from what a row can decode, so the error column shows whether the decoder
        // got as far as replacing the code.
        m.error = QUV::RT_E_LIMIT;
        zelk_test::LogCapture log;
        EXPECT_EQ(decode(m, r.bytes), r.code);
        EXPECT_EQ(m.get_tag(), r.tag);
        EXPECT_EQ(m.flags, r.flags);
        EXPECT_EQ(m.get_error(), r.error);
        // Every refusal in the table resets the receive time, even where the old key and fields
        // stay. A zero time therefore marks a message whose last decode failed.
        EXPECT_EQ(m.get_msg_time(), 0u);
        if (r.new_body) {
            EXPECT_STREQ(m.get_key(), "A");
            EXPECT_EQ(fields_of(m), (Fields{{1, ""}}));
        } else {
            EXPECT_STREQ(m.get_key(), "OLD");
            EXPECT_EQ(fields_of(m), (Fields{{5, "old"}}));
            // The lookup by id must still work as well, so a refused input must not disturb the
            // data that belongs to the old fields.
            EXPECT_EQ(m.get(5).to_string(), "old");
        }
        const std::string text = log.text();
        if (!*r.log) {
            // These rows pass the bounds checks but have values that do not match the count or the
            // area. They are refused with the same code and without a log record.
            EXPECT_EQ(text, "");
            continue;
        }
        // The record breaks the line right after "Buf: ", or after the colon in the area length
        // records; the dump of the input follows on its own lines.
        EXPECT_NE(text.find(std::string(r.log) + "\n"), std::string::npos) << text;
        EXPECT_EQ(text.compare(0, strlen(r.level), r.level), 0) << text;
        EXPECT_NE(text.find("zelk_RT_Message"), std::string::npos) << text;
    }
}

TEST(MessageWire, RefusalRecordsDumpTheWholeInput) {
    zelk_test::LogCapture log;
    RT_Message m;
    // 17 bytes: the dump takes two lines, from address 0.
    const std::string in = hex_bytes("00 00 00 09 00 66 00 01 41 00 04 01 01 00 00 FF 7A");
    EXPECT_EQ(decode(m, in), QUV::RT_E_PROTOCOL);
    const std::string text = log.text();
    EXPECT_NE(text.find("WARN"), std::string::npos) << text;
    // Each dump line shows 16 bytes in two groups of eight, then their characters, with a dot for
    // bytes such as 00 and ff. The second line starts at 0010, which is 16, and holds the one
    // remaining byte.
    EXPECT_NE(text.find("Parse underflow! 15 < 17 Buf: \n"
                        "0000    00 00 00 09 00 66 00 01  41 00 04 01 01 00 00 ff   |.....f..A.......|\n"
                        "0010    7a                                                 |z               |\n"),
              std::string::npos)
        << text;
}

TEST(MessageWire, UnderflowKeepsDecodedContent) {
    zelk_test::LogCapture log;
    RT_Message m;
    // The message itself takes 18 bytes: 8 for the header, 2 for the key, 2 for the area length
    // and 6 for the area. The 19th byte causes the error, so readable content does not mean that
    // the call succeeded.
    EXPECT_EQ(decode(m, hex_bytes("00 00 00 02 02 66 00 02 41 42 00 06 01 16 00 02 31 32 00")), QUV::RT_E_PROTOCOL);
    EXPECT_STREQ(m.get_key(), "AB");
    EXPECT_EQ(m.get(22).to_int(), 12);
    EXPECT_TRUE(m.is_response());
    EXPECT_EQ(m.get_msg_time(), 0u);
}

TEST(MessageWire, NullInputChangesNothing) {
    RT_Message m;
    ASSERT_EQ(decode(m, hex_bytes(kOld)), QUV::RT_NO_ERROR);
    const uint64_t t = m.get_msg_time();
    zelk_test::LogCapture log;
    // A null pointer is refused before anything is changed. Unlike the refusals above, this one
    // keeps the receive time and has its own code, RT_E_INVAL.
    EXPECT_EQ(m.deserialize(nullptr, 20), QUV::RT_E_INVAL);
    EXPECT_EQ(m.get_tag(), 99);
    EXPECT_STREQ(m.get_key(), "OLD");
    EXPECT_EQ(m.get_msg_time(), t);
    EXPECT_EQ(log.text(), "");
}

// Every prefix of a valid encoding is refused without reading past its end.
TEST(MessageWire, EveryTruncationIsRefused) {
    const std::string full =
        hex_bytes("00 00 00 07  D8 66  00 03 58 59 5A  FF CB 00 01 65  00 01 73  00 01 70"
            "  00 0B 02  16 00 02 01  04 31 32 2E 35 00");
    RT_Message m;
    // The full input has to decode first, so that each refusal below is due to the cut and not to
    // a mistake in the bytes.
    ASSERT_EQ(decode(m, full), QUV::RT_NO_ERROR);
    zelk_test::LogCapture log;
    // The encoding has 35 bytes, so n runs from 0 to 34 and cuts once inside or at the edge of
    // each part, including the empty input.
    for (size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE(n);
        RT_Message t;
        EXPECT_EQ(decode(t, full.substr(0, n)), QUV::RT_E_PROTOCOL);
        // Fields become visible only after the whole area has been checked, so a cut in the last
        // value leaves none behind, not even the first one that was complete.
        EXPECT_EQ(t.count(), 0);
    }
}

}  // namespace
