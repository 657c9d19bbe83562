// Header fields: case-insensitive lookup, running size, text form and its incremental reader.
#include <gtest/gtest.h>
#include <stdint.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "zelk/HttpHeader2.h"

using QUV::HttpHeader2;
using zelk_test::LogCapture;

namespace {

// Keeps order and spelling, so one comparison checks the sequence, the names as stored and the
// values together.
typedef std::vector<std::pair<std::string, std::string>> Fields;

Fields fields(const HttpHeader2& h) {
    return Fields(h.begin(), h.end());
}

// The buffer holds exactly serialize_size() bytes, and that size counts the closing NUL, so the
// reported length must be one less. The 0x7f fill and the starting 99 ensure that the NUL and the
// length checked here were really written by serialize().
std::string text(const HttpHeader2& h) {
    std::string buf(h.serialize_size(), '\x7f');
    size_t n = 99;
    EXPECT_EQ(h.serialize(&buf[0], &n), 0);
    EXPECT_EQ(n + 1, h.serialize_size());
    EXPECT_EQ(buf[n], '\0');
    return buf.substr(0, n);
}

}  // namespace

TEST(HttpHeader2, EmptySetWritesOnlyTheNul) {
    HttpHeader2 h;
    EXPECT_EQ(h.serialize_size(), 1u);
    char buf[1] = {'x'};
    EXPECT_EQ(h.serialize(buf, nullptr), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(text(h), "");
}

// A field costs name + 2 + value + 2 bytes, and the set as a whole one more for the NUL: "Host:
// h\r\n" is 9, so the size is 10. Replacing, joining and erasing must all adjust this sum, because
// callers such as text() allocate by it.
TEST(HttpHeader2, SetAppendEraseKeepTheSizeExact) {
    HttpHeader2 h;
    EXPECT_EQ(h.set("Host", "h"), 0);
    EXPECT_EQ(h.serialize_size(), 10u);
    EXPECT_EQ(text(h), "Host: h\r\n");

    EXPECT_EQ(h.set("content-type", "a"), 0);
    EXPECT_EQ(h.set("Content-Type", "bb"), 0);  // replaces; the first spelling of the name stays
    EXPECT_EQ(h.append("Accept", std::string("a")), 0);
    size_t before = h.serialize_size();
    // Appending to a name already present joins the values with a comma, so "b" adds two bytes
    // rather than a whole line.
    EXPECT_EQ(h.append("ACCEPT", "b"), 0);
    EXPECT_EQ(h.serialize_size(), before + 2);
    EXPECT_EQ(h.set("Count", 12), 0);
    EXPECT_EQ(fields(h), (Fields{{"Host", "h"}, {"content-type", "bb"}, {"Accept", "a,b"}, {"Count", "12"}}));
    EXPECT_EQ(text(h), "Host: h\r\ncontent-type: bb\r\nAccept: a,b\r\nCount: 12\r\n");

    before = h.serialize_size();
    // Erasing an unknown name must not subtract anything from the running size.
    h.erase("absent");
    EXPECT_EQ(h.serialize_size(), before);
    h.erase("CONTENT-type");
    EXPECT_EQ(h.serialize_size(), before - std::string("content-type: bb\r\n").size());
    EXPECT_FALSE(h.exists("Content-Type"));
    EXPECT_EQ(text(h), "Host: h\r\nAccept: a,b\r\nCount: 12\r\n");

    h.clear();
    EXPECT_EQ(h.serialize_size(), 1u);
    EXPECT_EQ(h.begin(), h.end());
}

// The pointer forms report presence by their result and leave the target alone when the name is
// missing. The form with a default returns it only for a missing name.
TEST(HttpHeader2, GetForms) {
    HttpHeader2 h;
    h.set("Content-Length", "42");
    h.set("Words", "two words");
    std::string s = "untouched";
    EXPECT_FALSE(h.get("nope", &s));
    EXPECT_EQ(s, "untouched");
    EXPECT_TRUE(h.get("words", &s));
    EXPECT_EQ(s, "two words");
    EXPECT_EQ(h.get<std::string>("nope"), "");
    uint64_t n = 7;
    EXPECT_TRUE(h.get("content-length", &n));
    EXPECT_EQ(n, 42u);
    EXPECT_EQ(h.get("Content-Length", 0), 42);
    EXPECT_EQ(h.get("nope", -3), -3);
    EXPECT_EQ(h.get("Words", 5), 0);  // a value that does not read as a number gives 0
}

TEST(HttpHeader2, CopiesAreIndependent) {
    HttpHeader2 a;
    a.set("A", "1");
    a.set("B", "2");
    HttpHeader2 b(a);
    b.set("a", "changed");
    b.erase("B");
    EXPECT_EQ(fields(a), (Fields{{"A", "1"}, {"B", "2"}}));
    EXPECT_EQ(fields(b), (Fields{{"A", "changed"}}));
    EXPECT_TRUE(b.exists("A"));  // the index follows the copied list

    HttpHeader2 c;
    c = a;
    a.clear();
    EXPECT_EQ(fields(c), (Fields{{"A", "1"}, {"B", "2"}}));
    // One byte for the NUL, and six for each of "A: 1\r\n" and "B: 2\r\n".
    EXPECT_EQ(c.serialize_size(), 1u + 6u + 6u);
    HttpHeader2& self = c;
    // Self-assignment must keep both the fields and the lookup by name, hence the search for "b"
    // below.
    c = self;
    EXPECT_EQ(fields(c), (Fields{{"A", "1"}, {"B", "2"}}));
    EXPECT_EQ(c.get<std::string>("b"), "2");
}

TEST(HttpHeader2, LineBreaksAndNulAreRefused) {
    // The explicit length is needed because construction from the bare literal would stop at the
    // NUL.
    const std::string nul("a\0b", 3);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"X-User", "u\r\nX-Admin: yes"}, {"X-User", "u\nX: y"}, {"X-User", "u\rX: y"}, {"X-User", nul},
        {"X\r\nY", "v"},               {"X\n", "v"},          {nul, "v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + " / " + c.second);
        HttpHeader2 h;
        h.set("Host", "h");
        LogCapture cap;
        EXPECT_EQ(h.set(c.first, c.second), -1);
        EXPECT_EQ(h.append(c.first, c.second), -1);
        // Joining both halves puts the forbidden byte into the value whichever half held it, so
        // this append is refused for each case, and the existing Host field must stay as it was.
        EXPECT_EQ(h.append("Host", c.second + c.first), -1);
        EXPECT_EQ(fields(h), (Fields{{"Host", "h"}}));
        EXPECT_EQ(h.serialize_size(), 10u);
        std::string log = cap.text();
        EXPECT_NE(log.find("Cannot set HttpHeader2 field. Name or value contains CR, LF or NUL.\n"), std::string::npos);
        EXPECT_EQ(log.find("X-Admin"), std::string::npos);  // the refused text is not logged
    }
}

TEST(HttpHeader2, Deserialize) {
    struct Case {
        std::string in;
        int rc;
        size_t consumed;
        Fields want;
    };
    // The result is 0 once the blank line is reached, 1 when more input is needed and -1 for a
    // line that is not a field. The consumed count covers whole accepted lines even on failure:
    // "A: 1\r\nB\r\n..." stops at 6 with A stored. Blanks after the colon are dropped, while those
    // before it or at the end of the value are kept.
    const std::vector<Case> cases = {
        {"", 1, 0, {}},
        {"A: 1\r\n", 1, 6, {{"A", "1"}}},
        {"A: 1\r\n\r\n", 0, 8, {{"A", "1"}}},
        {"\r\n", 0, 2, {}},
        {"\r\nA: 1\r\n", 0, 2, {}},
        {"A:\r\n\r\n", 0, 6, {{"A", ""}}},
        {"A :\t x \r\n\r\n", 0, 11, {{"A ", "x "}}},
        {"X: 1\r\nx: 2\r\n\r\n", 0, 14, {{"X", "1,2"}}},
        {"A: b:c\r\n\r\n", 0, 10, {{"A", "b:c"}}},
        {": v\r\n\r\n", 0, 7, {{"", "v"}}},
        {"A: 1\r\nB: 2", 1, 6, {{"A", "1"}}},
        {"A\r\n", -1, 0, {}},
        {"A: 1\r\nB\r\nC: d\r\n", -1, 6, {{"A", "1"}}},
        {"A: 1\r\n  folded\r\n\r\n", -1, 6, {{"A", "1"}}},
        {"A\r\nB: c\r\n", -1, 0, {}},
        {"A: x\ny\r\n\r\n", -1, 0, {}},  // a bare LF would start a line of its own when written out
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        LogCapture cap;
        HttpHeader2 h;
        size_t consumed = 99;
        EXPECT_EQ(h.deserialize(c.in.c_str(), &consumed), c.rc);
        EXPECT_EQ(consumed, c.consumed);
        EXPECT_EQ(fields(h), c.want);
        bool logged = cap.text().find("Cannot deserialize HttpHeader2. Malformed header.\n") != std::string::npos;
        EXPECT_EQ(logged, c.rc == -1);
    }
}

TEST(HttpHeader2, DeserializeInPieces) {
    const std::string all = "Host: h\r\nAccept: a\r\naccept: b\r\n\r\nBODY";
    // The last cut still leaves the final LF for the second call, so the first call can never
    // finish.
    for (size_t cut = 0; cut < all.size() - 4; ++cut) {
        SCOPED_TRACE(cut);
        HttpHeader2 h;
        std::string pending = all.substr(0, cut);
        size_t consumed = 0;
        int rc = h.deserialize(pending.c_str(), &consumed);
        ASSERT_EQ(rc, 1);
        // Fields already stored must not be presented again, or they would be appended twice. With
        // a cut at 12, "Host: h\r\n" takes 9 bytes and only "Acc" is carried over.
        pending = pending.substr(consumed) + all.substr(cut);
        ASSERT_EQ(h.deserialize(pending.c_str(), &consumed), 0);
        EXPECT_EQ(pending.substr(consumed), "BODY");
        EXPECT_EQ(fields(h), (Fields{{"Host", "h"}, {"Accept", "a,b"}}));
    }
}

TEST(HttpHeader2, Dump) {
    HttpHeader2 h;
    h.set("A", "1");
    h.set("B", "");
    std::ostringstream os;
    os << h;
    // The dump ends lines with a bare LF and adds no closing blank line, unlike the wire form.
    EXPECT_EQ(os.str(), "A: 1\nB: \n");
}
