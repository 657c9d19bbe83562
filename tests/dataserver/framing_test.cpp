// The data server's parts without a socket: unframing of client input, framing and deflating of
// output, the credential block, the user table and the market's records.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "control.h"
#include "dataserver_peer.h"
#include "framing.h"
#include "login.h"
#include "market.h"
#include "zelk/RT_Message.h"

using namespace dataserver;
using ds_test::hex_bytes;

namespace {

// One parsed message in a form gtest can compare and print. The payload is copied into a string,
// so a result stays valid after the parser that produced it is gone.
struct Got {
    int type;
    std::string payload;
    unsigned ext_version;
    bool operator==(const Got& o) const {
        return type == o.type && payload == o.payload && ext_version == o.ext_version;
    }
};

// Used by gtest to print a failed comparison. The type is cast to char so that it shows as a
// letter, such as Q, and not as 81.
std::ostream& operator<<(std::ostream& os, const Got& g) {
    return os << "{" << char(g.type) << " " << ds_test::to_hex(g.payload) << " v" << g.ext_version << "}";
}

// Feeds each chunk and collects the messages; "error" when the parser gives up.
std::vector<Got> parse(const std::vector<std::string>& chunks, std::string* error = nullptr) {
    InputParser p;
    std::vector<Got> out;
    for (const std::string& c : chunks) {
        // A feed that fails ends the run, but the messages collected so far are still returned and
        // the error text is still read below.
        if (!p.feed(c.data(), c.size())) break;
        InMessage m;
        int r;
        // A return of 1 hands over one message and a negative one means failure; any other value
        // means the parser needs more bytes. The loop drains the parser before the next chunk
        // because one chunk can hold several messages.
        while ((r = p.next(m)) == 1)
            out.push_back(Got{m.type, std::string(reinterpret_cast<const char*>(m.payload), m.size), m.ext_version});
        // This break leaves the loop over the chunks, so nothing more is fed after an error.
        if (r < 0) break;
    }
    if (error) *error = p.error();
    return out;
}

// Gives one chunk per byte, so that block headers, message headers and payloads are all split
// between calls to feed.
std::vector<std::string> bytewise(const std::string& s) {
    std::vector<std::string> out;
    for (char c : s) out.push_back(std::string(1, c));
    return out;
}

ByteQueue queue_of(const std::string& s) {
    ByteQueue q;
    q.append(s.data(), s.size());
    return q;
}

std::string str(const ByteQueue& q) { return std::string(reinterpret_cast<const char*>(q.data()), q.size()); }

// Splits framed bytes into (header, payload) pairs.
std::vector<std::pair<unsigned, std::string>> blocks_of(const std::string& wire) {
    // Takes the wire format apart without the code under test, so a mistake in BlockWriter cannot
    // cancel itself out here.
    std::vector<std::pair<unsigned, std::string>> out;
    size_t i = 0;
    while (i + 2 <= wire.size()) {
        // The header is two bytes, high byte first. Without the casts a byte such as 0xFF could be
        // sign-extended as a negative char and spoil the upper bits.
        const unsigned h = (static_cast<unsigned char>(wire[i]) << 8) | static_cast<unsigned char>(wire[i + 1]);
        // The low 11 bits are the payload length, so a block holds at most 2047 bytes. A header of
        // 0x0801 is the bit 0x0800 plus a length of 1.
        const size_t len = h & 0x07FF;
        // substr shortens the payload without complaint if the wire ends early. The index then
        // runs past the end, and the check after the loop reports it.
        out.emplace_back(h, wire.substr(i + 2, len));
        i += 2 + len;
    }
    EXPECT_EQ(i, wire.size());
    return out;
}

}  // namespace

TEST(DataServerFraming, UnframesClientInput) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<Got> want;
        const char* error;
    };
    // A message is a type byte, a three-byte length with the high byte first, and the payload.
    // This one takes 1 + 3 + 3 = 7 bytes, hence the block header 0007 in the cases below.
    const std::string q = hex_bytes("51 000003 0A0B0C");  // 'Q', 3 bytes
    // Block lengths and message lengths are independent. 000C is 12 = 7 + 5 bytes, two whole
    // messages. In 0002 5100 0005 the first block ends inside the message's length field. The
    // extended request has block length 10 = 1 + 3 + 4 + 2, while its own length of 2 counts AABB
    // alone. 0x100001 is 1048577, one more than 1024 * 1024. A message cut short is no error; it
    // yields nothing yet.
    const Case cases[] = {
        {"one message in one block", {hex_bytes("0007") + q}, {{'Q', hex_bytes("0A0B0C"), 0}}, ""},
        {"bits 12 to 15 ignored", {hex_bytes("F007") + q}, {{'Q', hex_bytes("0A0B0C"), 0}}, ""},
        {"empty block first", {hex_bytes("0000 0007") + q}, {{'Q', hex_bytes("0A0B0C"), 0}}, ""},
        {"message over two blocks", {hex_bytes("0002 5100 0005 0003 0A0B0C")}, {{'Q', hex_bytes("0A0B0C"), 0}}, ""},
        {"byte by byte", bytewise(hex_bytes("0002 5100 0005 0003 0A0B0C")), {{'Q', hex_bytes("0A0B0C"), 0}}, ""},
        {"two messages in one block",
         {hex_bytes("000C") + q + hex_bytes("43 000001 FF")},
         {{'Q', hex_bytes("0A0B0C"), 0}, {'C', hex_bytes("FF"), 0}},
         ""},
        {"extended request: the version word is not payload",
         {hex_bytes("000A 56 000002 00000001 AABB")},
         {{'V', hex_bytes("AABB"), 1}},
         ""},
        {"empty message", {hex_bytes("0004 43 000000")}, {{'C', "", 0}}, ""},
        {"compressed block", {hex_bytes("0801 00")}, {}, "compressed block from a client"},
        {"message over the limit", {hex_bytes("0004 51 100001")}, {}, "message of 1048577 bytes"},
        {"incomplete stays pending", {hex_bytes("0005 51 000003 0A")}, {}, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string error;
        EXPECT_EQ(parse(k.chunks, &error), k.want);
        // Compared in every case, so a good input must also leave the error text empty.
        EXPECT_EQ(error, k.error);
    }
}

TEST(DataServerFraming, CutsTheStreamIntoBlocks) {
    struct Case {
        const char* name;
        size_t bytes;
        // With all set, the short tail is written as a block of its own; without it, only full
        // blocks are written and the rest stays in the stream, where left counts it.
        bool all;
        size_t cap;
        std::vector<size_t> sizes;
        size_t left;
    };
    // 4100 = 2047 + 2047 + 6, so the tail of 6 is either a third block or the remainder. With a
    // cap of 5, 12 bytes become 5 + 5 + 2.
    const Case cases[] = {
        {"4100 bytes", 4100, true, 2047, {2047, 2047, 6}, 0},
        {"exactly one block", 2047, true, 2047, {2047}, 0},
        {"whole blocks only", 4100, false, 2047, {2047, 2047}, 6},
        {"capped blocks", 12, true, 5, {5, 5, 2}, 0},
        {"nothing", 0, true, 2047, {}, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string data(k.bytes, '\0');
        // Since 7 is odd, the pattern repeats only after 256 bytes, so a lost, doubled or moved
        // byte shows up in the comparison.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
        ByteQueue stream = queue_of(data), wire;
        BlockWriter w(false);
        std::vector<size_t> cuts;
        // The last argument receives the offset in wire at which each block ends.
        ASSERT_EQ(w.frame(stream, wire, k.all, k.cap, &cuts), 0);
        std::vector<size_t> sizes;
        std::string joined;
        size_t end = 0;
        std::vector<size_t> want_cuts;
        for (const auto& b : blocks_of(str(wire))) {
            EXPECT_EQ(b.first, b.second.size());  // plain: the header is the length alone
            sizes.push_back(b.second.size());
            joined += b.second;
            // Each block takes two header bytes besides its payload. For 4100 bytes the ends are
            // 2049, 4098 and 4106.
            end += 2 + b.second.size();
            want_cuts.push_back(end);
        }
        EXPECT_EQ(sizes, k.sizes);
        EXPECT_EQ(cuts, want_cuts);
        EXPECT_EQ(stream.size(), k.left);
        // What was sent plus what was kept must be the input again, in order, including when a
        // tail is held back.
        EXPECT_EQ(joined + str(stream), data);
    }
}

// Every compressed block fits, ends on a sync flush, and inflates (in order, through one
// stream) to exactly the input, whether the input compresses or not.
TEST(DataServerFraming, DeflatesBlockBySyncFlush) {
    // The fixed seed gives the same bytes on every run. Random bytes hardly compress, so they test
    // that a block still fits when deflating does not shrink it.
    std::mt19937 rng(7);
    std::string random(20000, '\0');
    for (char& c : random) c = static_cast<char>(rng());
    std::string text;
    while (text.size() < 20000) text += "R\x00\x00\x20 BID 101.25 ASK 101.27 SEQ " + std::to_string(text.size());
    for (const std::string* input : {&random, &text}) {
        ByteQueue stream = queue_of(*input), wire;
        BlockWriter w(true);
        ASSERT_TRUE(w.ready());
        // In two steps, the first keeping its tail.
        ASSERT_EQ(w.frame(stream, wire, false), 0);
        // Without the flag for the tail, the writer may hold back some input, but always less than
        // MAX_DEFLATE_INPUT.
        EXPECT_LT(stream.size(), MAX_DEFLATE_INPUT);
        ASSERT_EQ(w.frame(stream, wire, true), 0);
        EXPECT_TRUE(stream.empty());
        z_stream z;
        // zlib reads the allocator and input members in inflateInit, so they must be set before
        // it; null allocators select its defaults.
        memset(&z, 0, sizeof z);
        ASSERT_EQ(inflateInit(&z), Z_OK);
        std::string out;
        const auto blocks = blocks_of(str(wire));
        // One inflate stream runs over all blocks. The zlib header comes only once, at the start,
        // and later blocks may refer back to earlier data, so a fresh stream for each block would
        // fail.
        for (const auto& b : blocks) {
            // The mask takes the five bits above the length. The compressed bit must be set and
            // the other four clear.
            ASSERT_EQ(b.first & 0xF800u, 0x0800u);
            ASSERT_LE(b.second.size(), 2047u);
            // A sync flush ends with an empty stored block, whose last four bytes are 00 00 FF FF.
            // The length is passed explicitly because the literal begins with a zero byte and
            // would otherwise give an empty string.
            ASSERT_EQ(b.second.substr(b.second.size() - 4), std::string("\x00\x00\xFF\xFF", 4));
            // zlib declares next_in without const by default, hence the cast; inflate only reads
            // the input.
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.second.data()));
            z.avail_in = static_cast<uInt>(b.second.size());
            char buf[65536];
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            ASSERT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_OK);
            // No input may be left over: each block must decode completely by itself, without
            // waiting for the next one.
            EXPECT_EQ(z.avail_in, 0u);
            out.append(buf, sizeof buf - z.avail_out);
        }
        inflateEnd(&z);
        EXPECT_EQ(out, *input);
        // Only the text has to shrink, here to less than half; the random input cannot.
        if (input == &text) {
            EXPECT_LT(wire.size(), input->size() / 2);
        }
    }
}

TEST(DataServerFraming, ChecksThePlainRequestLayout) {
    // The smallest request is 14 bytes: four of tag, two single bytes, and four texts of which
    // only the two-byte lengths are present. The case of 13 bytes is one short of that.
    const std::string minimal = hex_bytes("00000002 04 00 0000 0000 0000 0000");
    // The texts are S, KK, an empty one and three raw bytes, so the request takes 6 + 3 + 4 + 2 +
    // 5 = 20 bytes. The lengths must account for the input exactly, so one byte fewer or more is
    // refused.
    const std::string full = hex_bytes("00000002 04 00 0001 53 0002 4B4B 0000 0003 010203");
    struct Case {
        const char* name;
        std::string bytes;
        bool fits;
    };
    const Case cases[] = {
        {"four empty texts", minimal, true},
        {"texts", full, true},
        {"one byte short", full.substr(0, full.size() - 1), false},
        {"one byte too many", full + "x", false},
        {"13 bytes", minimal.substr(0, 13), false},
        {"text longer than the input", hex_bytes("00000002 04 00 FFFF 0000 0000 0000"), false},
        {"nothing", "", false},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(plain_request_fits(reinterpret_cast<const unsigned char*>(k.bytes.data()), k.bytes.size()), k.fits)
            << k.name;
    }
}

TEST(DataServerFraming, AppendsTypedMessages) {
    QUV::RT_Message m;
    m.set_tag(1);
    m.set_key("K");
    // The two bytes of this id differ, so the expected dump shows their order: 0x0102 is written
    // as 0201, while the lengths around it have the high byte first.
    m.append(0x0102, "v");
    ByteQueue q;
    ASSERT_EQ(append_message(q, TYPE_RESPONSE, m), 0);
    // 'R', length 16, then tag 1, flags 0, 0x66, key, field area of one id (little-endian) and value.
    EXPECT_EQ(ds_test::to_hex(str(q)), "52000010" "00000001" "00" "66" "0001" "4B" "0005" "01" "0201" "01" "76");
}

TEST(DataServerLogin, ParsesTheCredentialBlock) {
    // Every byte of the vector is different, so padding taken from the wrong position cannot match
    // by chance.
    const std::string iv = hex_bytes("000102030405060708090A0B0C0D0E0F");
    struct Case {
        const char* name;
        // The decrypted form: ident, colon, password, a zero byte, four bytes of time, then
        // padding copied from the start of the vector. The padding is 1 to 16 bytes long and fills
        // the last block of 16.
        std::string block;
        bool ok;
        const char* ident;
        const char* password;
    };
    const std::string t = hex_bytes("5F5E1000");
    // The refused blocks are whole multiples of 16 bytes, so their length alone is not the cause.
    // The padding that is too long makes 9 + 7 + 16 = 32 bytes, which is 23 of padding where at
    // most 16 are allowed. The block without a colon has 3 + 1 + 4 + 8 = 16. A password may hold
    // colons, as the first one ends the ident.
    const Case cases[] = {
        // 4 + 1 + 4 = 9 bytes before padding: 7 bytes of the vector.
        {"short", std::string("u:pw") + '\0' + t + iv.substr(0, 7), true, "u", "pw"},
        // 11 + 5 = 16: a whole vector of padding.
        {"whole block before padding", std::string("user:passwd") + '\0' + t + iv, true, "user", "passwd"},
        // 10 + 5 = 15: one byte of padding.
        {"one byte of padding", std::string("use:passwd") + '\0' + t + iv.substr(0, 1), true, "use", "passwd"},
        {"serial and ':' in the password", std::string("ann-77:a:b") + '\0' + t + iv.substr(0, 1), true, "ann-77",
         "a:b"},
        {"empty password", std::string("ann:") + '\0' + t + iv.substr(0, 7), true, "ann", ""},
        {"padding differs", std::string("u:pw") + '\0' + t + iv.substr(1, 7), false, "", ""},
        {"padding too long", std::string("u:pw") + '\0' + t + iv.substr(0, 7) + iv, false, "", ""},
        {"no terminator", std::string("u:pwxxxxxxxxxxxx"), false, "", ""},
        {"no colon", std::string("upw") + '\0' + t + iv.substr(0, 8), false, "", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Credentials c;
        std::string why;
        const bool ok = parse_credential_block(reinterpret_cast<const unsigned char*>(k.block.data()), k.block.size(),
                                               reinterpret_cast<const unsigned char*>(iv.data()), c, why);
        EXPECT_EQ(ok, k.ok) << why;
        if (ok) {
            EXPECT_EQ(c.ident, k.ident);
            EXPECT_EQ(c.password, k.password);
            // The time is read with the high byte first.
            EXPECT_EQ(c.time, 0x5F5E1000u);
        } else {
            // A refusal must come with a reason for the caller to report.
            EXPECT_FALSE(why.empty());
        }
    }
}

TEST(DataServerLogin, UserTable) {
    UserTable t;
    t.add(UserEntry{"ann", "pw1"});
    // This name can also be read as user ann with the serial x, so the password decides which
    // entry matches.
    t.add(UserEntry{"ann-x", "pw2"});
    t.add_token("tok");
    struct Case {
        const char* ident;
        const char* password;
        const char* user;
    };
    // check returns the name of the matching user, without the serial, or an empty string for a
    // refusal. A dash with nothing after it is no serial, and neither a shorter nor a longer name
    // matches. Empty credentials match nobody.
    const Case cases[] = {
        {"ann", "pw1", "ann"},   {"ann-9", "pw1", "ann"},  {"ann-x", "pw2", "ann-x"}, {"ann-x", "pw1", "ann"},
        {"ann", "pw2", ""},      {"ann-", "pw1", ""},      {"an", "pw1", ""},         {"anna", "pw1", ""},
        {"ann", "pw1 ", ""},     {"", "", ""},
    };
    for (const Case& k : cases) EXPECT_EQ(t.check(k.ident, k.password), k.user) << k.ident << " " << k.password;
    EXPECT_TRUE(t.check_token("tok"));
    EXPECT_FALSE(t.check_token("to"));
    EXPECT_FALSE(t.check_token(""));
}

TEST(DataServerControl, ParsesHex) {
    std::string out;
    EXPECT_TRUE(parse_hex("00 ff A0\t1b", out));
    EXPECT_EQ(out, hex_bytes("00FFA01B"));
    // The string still holds four bytes from the call before, so the parser must replace its
    // contents and not append to them.
    EXPECT_TRUE(parse_hex("", out));
    EXPECT_TRUE(out.empty());
    // Three digits do not make whole bytes, and in the next call g is no hex digit.
    EXPECT_FALSE(parse_hex("abc", out));
    EXPECT_FALSE(parse_hex("0g", out));
}

TEST(DataServerMarket, KnowsItsRecordsAndKeepsThemConsistent) {
    Options o;
    o.services = {"S1", "S2"};
    o.symbols = {"IBX"};
    // Adds the generated keys SYM0 to SYM99 to the listed symbol IBX, for each service.
    o.symbol_count = 100;
    Market mk(o);
    struct Case {
        const char* service;
        const char* key;
        bool known;
    };
    // A generated key has exactly one spelling: SYM00 and sym1 are refused, so two names cannot
    // lead to one record. The long number does not fit in 32 bits and must not wrap round to a
    // valid index.
    const Case cases[] = {{"S1", "SYM0", true},  {"S2", "SYM99", true}, {"S1", "SYM100", false}, {"S1", "SYM00", false},
                          {"S1", "SYM", false},  {"S1", "SYM-1", false}, {"S1", "IBX", true},    {"S3", "IBX", false},
                          {"S1", "sym1", false}, {"S1", "SYM99999999999", false}};
    for (const Case& k : cases) EXPECT_EQ(mk.find(k.service, k.key) != nullptr, k.known) << k.service << k.key;
    // Repeated lookups must give the same object, because a record carries state such as its
    // sequence number and its subscribers. Each service has its own record for a key.
    EXPECT_EQ(mk.find("S1", "SYM5"), mk.find("S1", "SYM5"));
    EXPECT_NE(mk.find("S1", "SYM5"), mk.find("S2", "SYM5"));

    // This reference is used again after later lookups, and its address is compared at the end, so
    // a record must not move when others are found.
    Record& r = *mk.find("S1", "SYM5");
    QUV::RT_Message m;
    for (int i = 0; i < 20000; ++i) {
        // The same message object is used for every step, so next_update must replace the former
        // contents; otherwise field 2 would not follow the sequence number.
        mk.next_update(r, m, 0);
        ASSERT_LT(r.bid, r.ask);
        ASSERT_GT(r.bid, 0);
        ASSERT_GE(r.high, r.last);
        ASSERT_LE(r.low, r.last);
        ASSERT_EQ(ds_test::field(m, 2), std::to_string(r.seq));
    }
    // The time passed is 0, which the image shows as midnight in field 102.
    mk.image(r, m, 0);
    EXPECT_TRUE(m.is_complete());
    EXPECT_EQ(ds_test::field(m, 102), "00:00:00.000");

    // Subscribers make a record active; the last one leaving makes it inactive again.
    Record& a = *mk.find("S2", "SYM1");
    mk.subscribe(a, 1, 10);
    mk.subscribe(r, 1, 11);
    // A second subscription to the same record. The active list holds records and not
    // subscriptions, so its size is 2 and not 3.
    mk.subscribe(a, 2, 10);
    EXPECT_EQ(mk.active().size(), 2u);
    mk.unsubscribe(a, 1, 10);
    EXPECT_EQ(mk.active().size(), 2u);
    mk.unsubscribe(a, 2, 10);
    ASSERT_EQ(mk.active().size(), 1u);
    // The record left over must be the other one, which shows that the right entry was removed.
    EXPECT_EQ(mk.active()[0], &r);
    mk.unsubscribe(r, 1, 11);
    EXPECT_TRUE(mk.active().empty());
}
