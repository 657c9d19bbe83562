/*
 * Tests a request from construction and text output through wire encoding and decoding to
 * comma-separated bulk keys. Expected values are written as Members and compared with the
 * request's public rep. One table of golden vectors drives both the encoder and the decoder, and a
 * table of malformed inputs drives the reader's failure tests. A key with a comma goes out in the
 * extended layout, which has a tag list and a 32-bit key length; the other keys use the plain
 * layout with a single tag. LogCapture collects what the readers log, so that both silence and
 * exact texts can be checked.
 */
#include "zelk/RT_Request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

using QUV::RT_Request;
using QUV::RT_RequestRep;
using testing::HasSubstr;
using testing::Not;

namespace {

typedef std::vector<unsigned char> Bytes;

// Input copied into a heap block of exactly its size, so that ASan reports any read past it.
class HeapInput {
public:
    // An empty input still yields a non-null pointer, since new[] of size 0 returns one. The
    // reader therefore sees a short input (RT_E_PROTOCOL) and not a null argument (RT_E_INVAL).
    explicit HeapInput(const Bytes& b) : m_buf(new unsigned char[b.size()]), m_len(b.size()) {
        // data() of an empty vector may be null, which memcpy must not be given even for zero
        // bytes.
        if (!b.empty()) memcpy(m_buf.get(), b.data(), b.size());
    }
    const void* data() const { return m_buf.get(); }
    unsigned int size() const { return static_cast<unsigned int>(m_len); }

private:
    std::unique_ptr<unsigned char[]> m_buf;
    size_t m_len;
};

std::string dump(const RT_Request& r) {
    std::ostringstream os;
    os << r;
    return os.str();
}

// Sets rep->key directly because set_key would cut "NYSE::IBM, MSFT" at the double colon and move
// NYSE to the service. The list starts with "stale", so a decode that appended instead of
// replacing would show up.
std::vector<std::string> decoded(const char* key) {
    RT_Request r;
    r.rep->key = key;
    std::vector<std::string> out{"stale"};
    EXPECT_EQ(r.decode_key(out), QUV::RT_NO_ERROR) << key;
    return out;
}

// The members the wire carries, for comparisons.
struct Members {
    // The plain reader fills both tag and tags, the latter with that one tag. The extended reader
    // fills tags and leaves tag as it was.
    int tag;
    std::vector<int> tags;
    int type;
    int symbol_type;
    std::string service, key, options, auth;
};

void expect_members(const RT_RequestRep& r, const Members& m) {
    EXPECT_EQ(r.tag, m.tag);
    EXPECT_EQ(r.tags, m.tags);
    EXPECT_EQ(static_cast<int>(r.type), m.type);
    EXPECT_EQ(static_cast<int>(r.symbol_type), m.symbol_type);
    EXPECT_EQ(r.service, m.service);
    EXPECT_EQ(r.key, m.key);
    EXPECT_EQ(r.options, m.options);
    EXPECT_EQ(r.auth_token, m.auth);
}

// ---- construction, setters, dump ----

TEST(RT_Request, NewRequestHasDefaultsAndDumps) {
    RT_Request r;
    expect_members(*r.rep, Members{-1, {}, 1, 0, "", "", "", ""});
    EXPECT_EQ(r.rep->next, nullptr);
    EXPECT_FALSE(r.bypass_filters());
    EXPECT_EQ(dump(r), "REQ(T:-1 K: S: snap:0)");
}

TEST(RT_Request, ConstructorsTakeServiceFromKey) {
    // A service inside the key wins over the service argument: "S1" with "NYSE::IBM" gives NYSE
    // and IBM, while "S1" with "IBM" keeps S1. Null options and auth become empty texts, and the
    // bool picks snapshot or watch.
    RT_Request a("S1", "NYSE::IBM", true, RT_Request::SYMBOL_TYPE_NATIVE, nullptr, nullptr);
    expect_members(*a.rep, Members{-1, {}, RT_Request::REQUEST_TYPE_SNAP, 1, "NYSE", "IBM", "", ""});
    EXPECT_TRUE(a.is_snapshot());

    RT_Request b("S1", "IBM", false, RT_Request::SYMBOL_TYPE_ISIN, "o", "tok");
    expect_members(*b.rep, Members{-1, {}, RT_Request::REQUEST_TYPE_WATCH, 3, "S1", "IBM", "o", "tok"});

    RT_Request c(RT_Request::REQUEST_TYPE_LOGIN, "S2", "A::B", "opt", "au");
    expect_members(*c.rep, Members{-1, {}, RT_Request::REQUEST_TYPE_LOGIN, 0, "A", "B", "opt", "au"});
}

TEST(RT_Request, SetKeySplitsAtFirstDoubleColon) {
    struct Case {
        const char* text;
        int len;  // -1: the NUL-terminated form
        const char* service;
        const char* key;
    };
    // Without a double colon the service set earlier stays, so "old" shows that no split took
    // place. With a length of 5, "NYSE::IBM" is seen as "NYSE:", which holds one colon and is not
    // split; with 4, "AB::CD" is seen as "AB::" and gives service AB and an empty key.
    const Case cases[] = {
        {"NYSE::IBM", -1, "NYSE", "IBM"},
        {"A::B::C", -1, "A", "B::C"},
        {"::X", -1, "", "X"},
        {"A:B", -1, "old", "A:B"},
        {"X::", -1, "X", ""},
        {"NYSE::IBM", 5, "old", "NYSE:"},  // only the first len bytes are searched
        {"AB::CD", 4, "AB", ""},
        {"AB::CD", 6, "AB", "CD"},
    };
    for (const Case& c : cases) {
        RT_Request r;
        r.set_service("old");
        if (c.len < 0) r.set_key(c.text);
        else r.set_key(c.text, c.len);
        EXPECT_EQ(std::string(r.get_service()), c.service) << c.text << "/" << c.len;
        EXPECT_EQ(std::string(r.get_key()), c.key) << c.text << "/" << c.len;
    }
}

TEST(RT_Request, SettersAndGettersWithLengths) {
    RT_Request r;
    const char blob[] = {'a', '\0', 'b', '\x01'};
    // The lengths cut the texts: 5 bytes of "opt=1,2" leave "opt=1" and 3 of "SVCX" leave "SVC".
    // The blob needs its length, because its second byte is NUL and would end a C string after
    // "a".
    r.set_auth(blob, 4).set_options("opt=1,2", 5).set_service("SVCX", 3).set_symbol_type(RT_Request::SYMBOL_TYPE_SEDOL);
    int len = -1;
    const char* a = r.get_auth(&len);
    EXPECT_EQ(std::string(a, static_cast<size_t>(len)), std::string(blob, 4));
    // The returned buffer has a NUL just past the reported length, even for a blob with a NUL
    // inside.
    EXPECT_EQ(a[len], '\0');
    EXPECT_STREQ(r.get_options(&len), "opt=1");
    EXPECT_EQ(len, 5);
    EXPECT_STREQ(r.get_service(&len), "SVC");
    EXPECT_EQ(len, 3);
    EXPECT_EQ(r.get_symbol_type(), RT_Request::SYMBOL_TYPE_SEDOL);

    // set_snapshot overwrites the type whatever it was, so the cancel set just before is lost and
    // the request becomes a watch.
    r.set_type(RT_Request::REQUEST_TYPE_CANCEL).set_snapshot(false);
    EXPECT_EQ(r.get_type(), RT_Request::REQUEST_TYPE_WATCH);
    r.set_snapshot(true);
    EXPECT_EQ(r.get_type(), RT_Request::REQUEST_TYPE_SNAP);
}

TEST(RT_Request, DumpByTypeShowsAuthOnlyAsItsSize) {
    struct Case {
        int type;
        int tag;
        std::string key, service, options, auth;
        const char* text;
    };
    const std::string secret12 = "SeCrEt-12-by";
    // The type picks the form. Types 1 and 2 print the REQ text and leave out empty options and
    // auth; type 3 prints just the tag; 4 and 5 print service, key, auth size and options, even
    // when these are empty. A code outside these, such as 9, prints as UNKNOWN. The 12 characters
    // of secret12 give sz=12.
    const Case cases[] = {
        {1, 7, "IBM", "S", "o1", secret12, "REQ(T:7 K:IBM S:S snap:0 o:o1 a:AUTH:{OPAQUE sz=12})"},
        {2, 3, "IBM", "S", "", "", "REQ(T:3 K:IBM S:S snap:1)"},
        {3, 9, "IBM", "S", "o", secret12, "CXL(9)"},
        {4, 1, "K", "S", "o", "", "LOGIN(S,K,AUTH:{OPAQUE sz=0},o)"},
        {5, 1, "K", "S", "o", secret12, "LOGOUT(S,K,AUTH:{OPAQUE sz=12},o)"},
        {9, 1, "K", "S", "", secret12, "UNKNOWN(S,K,AUTH:{OPAQUE sz=12},)"},
        // Texts stop at their first NUL; the blob still counts all its bytes.
        {1, 0, std::string("AB\0CD", 5), "S", "", std::string("\0x", 2), "REQ(T:0 K:AB S:S snap:0 a:AUTH:{OPAQUE sz=2})"},
    };
    for (const Case& c : cases) {
        RT_Request r;
        r.rep->type = static_cast<RT_Request::ReqType>(c.type);
        r.rep->tag = c.tag;
        r.rep->key = c.key;
        r.rep->service = c.service;
        r.rep->options = c.options;
        r.rep->auth_token = c.auth;
        const std::string text = dump(r);
        EXPECT_EQ(text, c.text);
        EXPECT_THAT(text, Not(HasSubstr("SeCrEt")));
        // If the stream's hex flag were honoured, the size 12 would print as c.
        std::ostringstream os;
        os << std::hex << *r.rep;  // numbers stay decimal
        EXPECT_EQ(os.str(), text);
    }
}

TEST(RT_Request, CopiesAreDeep) {
    RT_Request a(RT_Request::REQUEST_TYPE_SNAP, "S", "K", "o", "au");
    a.tags() = {1, 2, 3};
    a.rep->tag = 4;
    a.bypass_filters(true);

    RT_Request b(a);
    RT_Request c;
    c = a;
    // The source is changed after both copies were made, so a tag list or body shared with b or c
    // would show the 9 or the key "other".
    a.tags().push_back(9);
    a.set_key("other");
    for (const RT_Request* r : {&b, &c}) {
        expect_members(*r->rep, Members{4, {1, 2, 3}, 2, 0, "S", "K", "o", "au"});
        EXPECT_TRUE(r->bypass_filters());
        EXPECT_NE(r->rep, a.rep);
    }
    const RT_Request& self = c;
    // An assignment that cleared the target before reading the source would lose the tags here.
    c = self;
    EXPECT_EQ(c.tags(), (std::vector<int>{1, 2, 3}));
}

// ---- wire form: golden vectors both ways ----

struct Golden {
    // For a plain entry the members list the tag twice, in tag and in tags, because that is what
    // decoding leaves. An extended entry has -1 in tag, the default of a new request, since that
    // layout does not carry it.
    const char* name;
    Members members;
    bool extended;
    Bytes bytes;
};

// Integers go out high byte first, so tag 258 is 00 00 01 02. Plain is a 4-byte tag, one byte each
// for type and symbol type, then service, key, options and auth, each after a 2-byte length: "S"
// is 00 01 53. Extended starts with a 4-byte tag count and the tags, and gives the key a 4-byte
// length: "A,B" is 00 00 00 03 41 2C 42. Two tags, "S" and "A,B" make 4 + 8 + 2 + 3 + 7 + 2 + 2 =
// 28 bytes.
std::vector<Golden> golden_vectors() {
    return {
        {"plain minimal", {-1, {-1}, 1, 0, "S", "K", "", ""}, false,
         {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x01, 0x53, 0x00, 0x01, 0x4B, 0x00, 0x00, 0x00, 0x00}},
        {"plain full", {258, {258}, 2, 3, "SVC", "XYZ", "o=1", std::string("\x01\x02\x03")}, false,
         {0x00, 0x00, 0x01, 0x02, 0x02, 0x03, 0x00, 0x03, 0x53, 0x56, 0x43, 0x00, 0x03, 0x58, 0x59, 0x5A,
          0x00, 0x03, 0x6F, 0x3D, 0x31, 0x00, 0x03, 0x01, 0x02, 0x03}},
        {"plain empty texts", {0x7F000001, {0x7F000001}, 3, 4, "", "", "", ""}, false,
         {0x7F, 0x00, 0x00, 0x01, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"extended two tags", {-1, {5, 6}, 1, 0, "S", "A,B", "", ""}, true,
         {0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x06, 0x01, 0x00,
          0x00, 0x01, 0x53, 0x00, 0x00, 0x00, 0x03, 0x41, 0x2C, 0x42, 0x00, 0x00, 0x00, 0x00}},
        {"extended with options and auth", {-1, {-2}, 2, 1, "", ",", "x", "\xAB"}, true,
         {0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE, 0x02, 0x01, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x01, 0x78, 0x00, 0x01, 0xAB}},
    };
}

void fill(RT_RequestRep& r, const Members& m, bool extended) {
    // Sets just the member that the layout sends. In a plain request tags stays empty, which
    // proves that the encoder takes the value from tag.
    if (extended) r.tags = m.tags;
    else r.tag = m.tag;
    r.type = static_cast<RT_Request::ReqType>(m.type);
    r.symbol_type = static_cast<RT_Request::SymbolType>(m.symbol_type);
    r.service = m.service;
    r.key = m.key;
    r.options = m.options;
    r.auth_token = m.auth;
}

TEST(RT_RequestWire, EncodesGoldenVectors) {
    for (const Golden& g : golden_vectors()) {
        SCOPED_TRACE(g.name);
        RT_Request r;
        fill(*r.rep, g.members, g.extended);
        r.bypass_filters(true);  // never on the wire
        // The layout is not set anywhere in fill; it follows from the key alone.
        EXPECT_EQ(r.is_extended_req(), g.extended);
        ASSERT_EQ(r.size(), g.bytes.size());
        // The four extra 0xEE bytes must survive, which shows that serialize stops at size().
        Bytes out(g.bytes.size() + 4, 0xEE);
        unsigned int written = 0;
        ASSERT_EQ(r.serialize(out.data(), &written), QUV::RT_NO_ERROR);
        EXPECT_EQ(written, g.bytes.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + g.bytes.size()), g.bytes);
        EXPECT_EQ(Bytes(out.end() - 4, out.end()), Bytes(4, 0xEE));
    }
}

TEST(RT_RequestWire, EncodesExtendedWithEmptyTagList) {
    // The comma makes the request extended even with no tags. The size is 4 for the count, 2 for
    // the types, 2 for the service length, 4 + 1 for the key and 2 + 2 for the empty options and
    // auth, 17 in all.
    RT_Request r;
    r.rep->tag = 77;  // the single tag is not sent in this layout
    r.rep->key = ",";
    const Bytes want = {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x01, 0x2C, 0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(r.size(), want.size());
    Bytes out(want.size());
    // The output length is optional: a null pointer for it is accepted, unlike a null buffer.
    ASSERT_EQ(r.serialize(out.data(), nullptr), QUV::RT_NO_ERROR);
    EXPECT_EQ(out, want);
}

TEST(RT_RequestWire, DecodesGoldenVectors) {
    zelk_test::LogCapture log;
    for (const Golden& g : golden_vectors()) {
        SCOPED_TRACE(g.name);
        HeapInput in(g.bytes);
        RT_Request r;
        // A marker value: the plain reader has to replace it, the extended reader has to leave it.
        r.rep->tag = 99;
        const int rc = g.extended ? r.deserialize_ext(in.data(), in.size(), 1) : r.deserialize(in.data(), in.size());
        ASSERT_EQ(rc, QUV::RT_NO_ERROR);
        Members want = g.members;
        if (g.extended) want.tag = 99;  // left alone by the extended reader
        expect_members(*r.rep, want);

        if (!g.extended) {
            int err = 1;
            // This constructor reads the plain layout and reports through err, as it has no return
            // value.
            RT_Request c(in.data(), static_cast<int>(in.size()), &err);
            EXPECT_EQ(err, QUV::RT_NO_ERROR);
            expect_members(*c.rep, g.members);
        }
    }
    EXPECT_EQ(log.text(), "");
}

TEST(RT_RequestWire, PlainReaderAcceptsInputWithoutTrailingTexts) {
    // Texts are read while a length field remains: an input ending after the options keeps the
    // old blob.
    const Bytes in_bytes = {0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x53, 0x00, 0x01, 0x4B, 0x00, 0x00};
    HeapInput in(in_bytes);
    RT_Request r;
    r.set_auth("keep");
    ASSERT_EQ(r.deserialize(in.data(), in.size()), QUV::RT_NO_ERROR);
    expect_members(*r.rep, Members{1, {1}, 1, 0, "S", "K", "", "keep"});
}

TEST(RT_RequestWire, TextsTooLongForTheirLengthFieldAreRefused) {
    struct Case {
        const char* name;
        size_t service, key, options, auth;
        bool extended;
        int rc;
    };
    // A 2-byte length holds at most 65535, so 65536 is the first size refused. The extended key
    // has a 4-byte length and may be longer, but the extended service is still bound by the 2-byte
    // limit.
    const Case cases[] = {
        {"service", 65536, 1, 0, 0, false, QUV::RT_E_LIMIT},
        {"plain key", 0, 65536, 0, 0, false, QUV::RT_E_LIMIT},
        {"options", 0, 1, 65536, 0, false, QUV::RT_E_LIMIT},
        {"auth", 0, 1, 0, 65536, false, QUV::RT_E_LIMIT},
        {"extended service", 65536, 3, 0, 0, true, QUV::RT_E_LIMIT},
        {"largest texts", 65535, 65535, 65535, 65535, false, QUV::RT_NO_ERROR},
        {"extended key has 32 bits", 0, 70000, 0, 0, true, QUV::RT_NO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RT_Request r;
        r.rep->service.assign(c.service, 's');
        r.rep->key.assign(c.key, 'k');
        // Turns "kkk" into "k,k", which selects the extended layout. The extended cases therefore
        // need a key of at least two characters.
        if (c.extended) r.rep->key[1] = ',';
        r.rep->options.assign(c.options, 'o');
        r.rep->auth_token.assign(c.auth, 'a');
        // The fixed part of plain is 4 for the tag, 2 for the types and four 2-byte lengths, 14 in
        // all. Extended has 4 for the count, 2 for the types, three 2-byte lengths and one of 4
        // bytes, 16 in all with no tags.
        const unsigned int need = (c.extended ? 16 : 14) + c.service + c.key + c.options + c.auth;
        EXPECT_EQ(r.size(), need);  // the true size, also when it cannot be sent
        Bytes out(need, 0xEE);
        // Starts at a value no case produces, so a refused serialize must have set it to 0 itself.
        unsigned int written = 12345;
        ASSERT_EQ(r.serialize(out.data(), &written), c.rc);
        if (c.rc != QUV::RT_NO_ERROR) {
            EXPECT_EQ(written, 0u);
            EXPECT_EQ(out, Bytes(need, 0xEE));  // nothing written
            continue;
        }
        EXPECT_EQ(written, need);
        if (c.extended) {
            // T=0, types, empty service, then the 32-bit key length 70000 = 0x00011170
            EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 12), (Bytes{0x00, 0x01, 0x11, 0x70}));
            RT_Request back;
            // T=0 is refused by the reader, so give it one tag before reading back.
            Bytes with_tag = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08};
            // Skips the old 4-byte count of zero; the new count of 1 and the tag 8 take its place
            // and the rest is unchanged.
            with_tag.insert(with_tag.end(), out.begin() + 4, out.end());
            HeapInput in(with_tag);
            ASSERT_EQ(back.deserialize_ext(in.data(), in.size(), 0), QUV::RT_NO_ERROR);
            EXPECT_EQ(back.rep->key, r.rep->key);
        } else {
            // The service length follows the 4-byte tag and the two type bytes, and 65535 is FF
            // FF.
            EXPECT_EQ(Bytes(out.begin() + 6, out.begin() + 8), (Bytes{0xFF, 0xFF}));
            HeapInput in(out);
            RT_Request back;
            ASSERT_EQ(back.deserialize(in.data(), in.size()), QUV::RT_NO_ERROR);
            EXPECT_EQ(back.rep->auth_token, r.rep->auth_token);
        }
    }
}

TEST(RT_RequestWire, NullArgumentsAreRefusedWithoutALog) {
    zelk_test::LogCapture log;
    RT_Request r;
    // Nonzero beforehand, to show that serialize clears the length even when it refuses the
    // buffer.
    unsigned int written = 5;
    EXPECT_EQ(r.serialize(nullptr, &written), QUV::RT_E_INVAL);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(r.deserialize(nullptr, 20), QUV::RT_E_INVAL);
    EXPECT_EQ(r.deserialize_ext(nullptr, 20, 0), QUV::RT_E_INVAL);
    int err = 0;
    RT_Request a(nullptr, 20, &err);
    EXPECT_EQ(err, QUV::RT_E_INVAL);
    const unsigned char bytes[16] = {};
    // The constructor takes a signed length and refuses a negative one; as an unsigned size, -1
    // would be about four billion bytes.
    RT_Request b(bytes, -1, &err);
    EXPECT_EQ(err, QUV::RT_E_INVAL);
    // The error pointer may be null, in which case the caller learns nothing of the failure.
    RT_Request c(bytes, -1, nullptr);
    expect_members(*b.rep, Members{-1, {}, 1, 0, "", "", "", ""});
    EXPECT_EQ(log.text(), "");
}

// ---- wire form: reader failures ----

const char* const kShort = "RT_Request. Request shorter than its fixed header!!";
const char* const kProto = "RT_Request. Protocol error!!";
const char* const kTags = "Number of tags contained in the extended request should not be less than or equal to zero";

struct BadInput {
    const char* name;
    bool extended;
    Bytes bytes;
    const char* text;
    // When set, the tag list the request had before must still be there afterwards.
    bool header_refused;  // refused before any member is read
};

std::vector<BadInput> bad_inputs() {
    // The shortest plain input that can be read: tag 1, type 1 and four empty texts. One byte less
    // is too short for both layouts, and one byte more is refused because the input has to be used
    // up exactly.
    const Bytes plain14 = {0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes plain15 = plain14;
    plain15.push_back(0x5A);
    Bytes plain13(plain14.begin(), plain14.end() - 1);
    // One stray byte where the blob's length belongs is an error, while an input that ends right
    // there is accepted. The three-tag case has 12 bytes after its count, enough for the tags but
    // not for the types and texts, so it fails before the list is touched. The key cut short
    // claims 6 bytes with 5 left. A key length of 2^32-1 would wrap a 32-bit sum of offset and
    // length and could then seem to fit.
    return {
        {"plain 13 bytes", false, plain13, kShort, true},
        {"extended 13 bytes", true, plain13, kShort, true},
        {"plain empty", false, {}, kShort, true},
        {"plain one byte more", false, plain15, kProto, false},
        {"plain one byte where the blob length goes", false,
         {0, 0, 0, 1, 1, 0, 0, 2, 'A', 'B', 0, 0, 0, 0, 0x5A}, kProto, false},
        {"plain service overruns", false, {0, 0, 0, 1, 1, 0, 0xFF, 0xFF, 'A', 'B', 'C', 'D', 'E', 'F'}, kProto, false},
        {"plain auth overruns", false, {0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 9, 'x', 'y'}, kProto, false},
        {"extended zero tags", true, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kTags, true},
        {"extended negative tags", true, {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kTags, true},
        {"extended tags beyond input", true, {0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 1, 0, 0, 0}, kProto, true},
        // 4 + 4 * 0x40000000 wraps to 4 in 32 bits.
        {"extended huge tag count", true, {0x40, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kProto, true},
        {"extended key length 2^32-1", true,
         {0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'K', 0, 0, 0, 0}, kProto, false},
        {"extended key cut short", true, {0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 6, 'K', 0, 0, 0, 0}, kProto, false},
        {"extended one byte more", true,
         {0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x5A}, kProto, false},
    };
}

TEST(RT_RequestWire, ReaderFailuresLogTheirTextAndADump) {
    for (const BadInput& b : bad_inputs()) {
        SCOPED_TRACE(b.name);
        zelk_test::LogCapture log;
        HeapInput in(b.bytes);
        RT_Request r;
        // A value found in none of the inputs, so a list that was replaced can be told from one
        // left alone.
        r.tags() = {42};
        const int rc = b.extended ? r.deserialize_ext(in.data(), in.size(), 0) : r.deserialize(in.data(), in.size());
        EXPECT_EQ(rc, QUV::RT_E_PROTOCOL);
        if (b.header_refused) {
            EXPECT_EQ(r.tags(), std::vector<int>{42});
        }
        const std::string text = log.text();
        EXPECT_THAT(text, HasSubstr("ERROR"));
        EXPECT_THAT(text, HasSubstr("zelk_RT_Request"));
        // The dump starts on its own line; an empty input dumps nothing after that.
        const std::string after = b.bytes.empty() ? "\n\n" : "\n0000    ";
        EXPECT_THAT(text, HasSubstr(std::string(b.text) + after));
    }
}

TEST(RT_RequestWire, ShortInputLeavesTheRequestAlone) {
    zelk_test::LogCapture log;
    // Type 2 and symbol type 3 differ from those of the request below, so reading even the first
    // fields would show. In the dump expected at the end, the three bytes missing from the row
    // take three columns each, and two more stand before the bar: 11 spaces.
    const Bytes bytes = {0, 0, 0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0};
    HeapInput in(bytes);
    for (bool ext : {false, true}) {
        RT_Request r(RT_Request::REQUEST_TYPE_LOGIN, "S", "K", "o", "a");
        r.tags() = {4};
        const int rc = ext ? r.deserialize_ext(in.data(), in.size(), 0) : r.deserialize(in.data(), in.size());
        EXPECT_EQ(rc, QUV::RT_E_PROTOCOL);
        expect_members(*r.rep, Members{-1, {4}, 4, 0, "S", "K", "o", "a"});
    }
    // The whole input, dumped on its own line.
    EXPECT_THAT(log.text(), HasSubstr(std::string(kShort) +
                                      "\n0000    00 00 00 01 02 03 00 00  00 00 00 00 00 " +
                                      std::string(11, ' ') + "|.............   |\n"));
}

// A failed read is not rolled back: fields read before the error keep their new values, so a
// caller who needs the old request has to keep a copy.
TEST(RT_RequestWire, FailedReadKeepsWhatWasRead) {
    zelk_test::LogCapture log;
    // Plain: tag 2, snapshot, service "S", then one byte more than the layout.
    const Bytes plain = {0, 0, 0, 2, 2, 1, 0, 1, 'S', 0, 0, 0, 0, 0, 0, 0x5A};
    HeapInput pin(plain);
    RT_Request p;
    p.set_options("old");
    EXPECT_EQ(p.deserialize(pin.data(), pin.size()), QUV::RT_E_PROTOCOL);
    // The old options are gone, because their empty replacement was read before the extra byte was
    // found.
    expect_members(*p.rep, Members{2, {2}, 2, 1, "S", "", "", ""});

    // Extended: the tag list is replaced, the key that overruns is left alone.
    const Bytes ext = {0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 8, 3, 0, 0, 1, 'T', 0, 0, 0, 9, 'K'};
    HeapInput ein(ext);
    RT_Request e;
    // The key claims 9 bytes and one is left, so "keep" stays, while the tags, type and service
    // before it are already replaced.
    e.set_key("keep");
    e.tags() = {1, 2, 3};
    EXPECT_EQ(e.deserialize_ext(ein.data(), ein.size(), 0), QUV::RT_E_PROTOCOL);
    expect_members(*e.rep, Members{-1, {7, 8}, 3, 0, "T", "keep", "", ""});
}

TEST(RT_RequestWire, LoggedDumpHidesTheAuthBlob) {
    struct Case {
        const char* name;
        bool extended;
        Bytes bytes;
        const char* dump_line;  // the dump's first line as logged
    };
    // Masked bytes print as 2a, an asterisk, and the length before them stays readable. In the
    // plain layout with empty texts the blob starts at offset 14, so two masked bytes end the
    // first row. In the extended one with a single tag it starts at 4 + 4 + 2 + 2 + 4 + 2 + 2 =
    // 20, in the second row.
    const Case cases[] = {
        // Blob read, then a stray byte: the blob's six bytes are masked, the stray byte shows.
        {"plain blob then extra byte", false,
         {0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 6, 'S', 'E', 'C', 'R', 'E', 'T', 0x5A},
         "0000    00 00 00 01 01 00 00 00  00 00 00 00 00 06 2a 2a   |..............**|\n"
         "0010    2a 2a 2a 2a 5a "},
        // Blob length overruns: everything after that length field is masked.
        {"plain blob overruns", false,
         {0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 9, 'S', 'E', 'C', 'R', 'E', 'T'},
         "0000    00 00 00 01 01 00 00 00  00 00 00 00 00 09 2a 2a   |..............**|\n"
         "0010    2a 2a 2a 2a "},
        {"extended blob then extra byte", true,
         {0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 'S', 'E', 'C', 'R', 0x5A},
         "0000    00 00 00 01 00 00 00 01  01 00 00 00 00 00 00 00   |................|\n"
         "0010    00 00 00 04 2a 2a 2a 2a  5a "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelk_test::LogCapture log;
        HeapInput in(c.bytes);
        RT_Request r;
        const int rc = c.extended ? r.deserialize_ext(in.data(), in.size(), 0) : r.deserialize(in.data(), in.size());
        EXPECT_EQ(rc, QUV::RT_E_PROTOCOL);
        const std::string text = log.text();
        EXPECT_THAT(text, HasSubstr(std::string(kProto) + "\n" + c.dump_line));
        EXPECT_THAT(text, Not(HasSubstr("SEC")));
        // The dump shows each byte twice, as hex and as a character, so both forms of "SEC" are
        // searched for.
        EXPECT_THAT(text, Not(HasSubstr("53 45 43")));
    }
}

// ---- bulk keys ----

TEST(RT_RequestKeys, DecodeKeyTrimsAndDropsEmptySymbols) {
    struct Case {
        const char* key;
        std::vector<std::string> symbols;
    };
    // Blanks, tabs and newlines go from both ends of a symbol but stay inside it, as in "a b". A
    // key of nothing but commas or blanks succeeds with an empty list; just the empty key is an
    // error. A service prefix is left in the symbol.
    const Case cases[] = {
        {" A , ,B ,", {"A", "B"}},
        {",,", {}},
        {"IBM", {"IBM"}},
        {"\tX \n", {"X"}},
        {"NYSE::IBM, MSFT ,a b", {"NYSE::IBM", "MSFT", "a b"}},
        {" ", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(decoded(c.key), c.symbols) << "'" << c.key << "'";

    // The body offers the same operation.
    RT_RequestRep rep;
    rep.key = "P,Q";
    std::vector<std::string> out;
    EXPECT_EQ(rep.decode_key(out), QUV::RT_NO_ERROR);
    EXPECT_EQ(out, (std::vector<std::string>{"P", "Q"}));
}

TEST(RT_RequestKeys, EmptyKeyOrListIsRefusedWithAWarning) {
    zelk_test::LogCapture log;
    RT_Request r;
    std::vector<std::string> out{"x"};
    // The list is emptied even though the call fails, so old symbols cannot be taken for a result.
    EXPECT_EQ(r.decode_key(out), QUV::RT_E_PROTOCOL);
    EXPECT_TRUE(out.empty());

    r.set_key("old");
    // The refused call also clears the key, so "old" is gone.
    EXPECT_EQ(r.encode_key({}), QUV::RT_E_PROTOCOL);
    EXPECT_STREQ(r.get_key(), "");

    std::vector<RT_Request> reqs(2);
    // No keys is not an error for split: it returns 0, empties the list it was given and logs a
    // warning.
    EXPECT_EQ(r.split({}, reqs), 0);
    EXPECT_TRUE(reqs.empty());

    // Returns 0 and logs the last of the warnings checked below.
    EXPECT_EQ(RT_RequestRep::rep_freelist_total_size(true), 0u);

    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("WARN"));
    EXPECT_THAT(text, HasSubstr("RT_Request. Trying to decode empty key\n"));
    EXPECT_THAT(text, HasSubstr("RT_Request. Trying to encode empty vector\n"));
    EXPECT_THAT(text, HasSubstr("No valid symbols to create requests.\n"));
    EXPECT_THAT(text, HasSubstr("RT_Request freeList is not maintained on Linux or when a replacement heap is enabled\n"));
}

TEST(RT_RequestKeys, EncodeKeyJoinsSymbolsUnchanged) {
    struct Case {
        std::vector<std::string> symbols;
        const char* key;
    };
    // Encoding is a bare join, so decoding need not give the same list back: "A,,B" decodes to A
    // and B, and the blanks around "a" would be trimmed. The "S::" in a symbol stays in the key
    // and does not change the service.
    const Case cases[] = {
        {{"A", "", "B"}, "A,,B"},
        {{"X"}, "X"},
        {{" a ", "S::b"}, " a ,S::b"},
    };
    for (const Case& c : cases) {
        RT_Request r;
        r.set_service("S");
        ASSERT_EQ(r.encode_key(c.symbols), QUV::RT_NO_ERROR);
        EXPECT_STREQ(r.get_key(), c.key);
        EXPECT_STREQ(r.get_service(), "S");
    }
}

TEST(RT_RequestKeys, SplitMakesOneRequestPerKey) {
    const std::string blob("t\0k", 3);
    RT_Request base("S", "ignored", true, RT_Request::SYMBOL_TYPE_ISIN, "opt", nullptr);
    // Set with a length because the blob holds a NUL, which has to reach each new request.
    base.set_auth(blob.data(), 3);
    base.rep->tag = 55;

    std::vector<RT_Request> reqs;
    ASSERT_EQ(base.split({"NYSE::IBM", "MSFT"}, reqs), 0);
    ASSERT_EQ(reqs.size(), 2u);
    // Type, options and auth come from the base, but its symbol type (3 for ISIN), its key and its
    // tag 55 do not. A service in the key replaces the base's service for that request alone.
    expect_members(*reqs[0].rep, Members{-1, {}, 2, 0, "NYSE", "IBM", "opt", blob});
    expect_members(*reqs[1].rep, Members{-1, {}, 2, 0, "S", "MSFT", "opt", blob});

    // Tags are handed out by position. With one tag for two keys the second request gets -1; with
    // three tags for one key, the last two are not used. The list from the call before is
    // replaced, not extended.
    base.tags() = {10};
    ASSERT_EQ(base.split({"NYSE::IBM", "MSFT"}, reqs), 0);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].get_tag(), 10);
    EXPECT_EQ(reqs[1].get_tag(), -1);

    base.tags() = {1, 2, 3};
    ASSERT_EQ(base.rep->split({"A"}, reqs), 0);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].get_tag(), 1);
}

}  // namespace
