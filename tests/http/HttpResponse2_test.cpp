// HTTP response: text writer and incremental reader with chunked, counted and open bodies.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "zelk/HttpResponse2.h"

using namespace QUV;
using zelk_test::LogCapture;

namespace {

// The buffer has one canary byte past the estimate, which catches a writer that outgrows
// approx_serialize_size(). A refusal must set the length to 0.
int write(const HttpResponse2& r, std::string* out) {
    size_t room = r.approx_serialize_size();
    std::string buf(room + 1, '\x7e');
    size_t n = 99;
    int rc = r.serialize(&buf[0], &n);
    EXPECT_EQ(buf[room], '\x7e') << "wrote past approx_serialize_size()";
    if (rc == 0) {
        EXPECT_EQ(buf[n], '\0');
        *out = buf.substr(0, n);
    } else {
        EXPECT_EQ(n, 0u);
    }
    return rc;
}

// Built from pointer and count, so NUL bytes in the body are kept.
std::string body(const HttpResponse2& r) {
    return std::string(reinterpret_cast<const char*>(r.content()), r.content_size());
}

struct Fed {
    int rc;
    std::string left;  // input not consumed after the last call
};

// Presents `pieces` one after another the way a reader of a socket would: each call gets the
// unconsumed rest of the earlier input followed by the new piece.
Fed feed(HttpResponse2& r, const std::vector<std::string>& pieces, bool parse_body = true) {
    Fed f{1, std::string()};
    for (const std::string& p : pieces) {
        f.left += p;
        // The start value is larger than the inputs used here, so a call that leaves it unset
        // fails the check below.
        size_t consumed = 12345;
        f.rc = r.deserialize(f.left.c_str(), f.left.size(), &consumed, parse_body);
        EXPECT_LE(consumed, f.left.size());
        // After an error the input is kept whole, since there is no sensible point to resume from.
        if (f.rc < 0) return f;
        // Only consumed bytes are dropped; the rest is presented again in front of the next piece.
        f.left.erase(0, consumed);
    }
    return f;
}

}  // namespace

TEST(HttpResponse2Serialize, Forms) {
    struct Case {
        const char* name;
        std::function<void(HttpResponse2&)> setup;
        std::string want;
    };
    // A new response already carries HTTP/1.1, 200 and "OK", so these cases set only what differs.
    // The writer adds Content-Length after the caller's fields, unless one is set or Connection is
    // "close", where the end of the connection marks the end of the body. The value is compared
    // with case, so "Close" still gets a length.
    const std::vector<Case> cases = {
        {"new with body", [](HttpResponse2& r) { r.set_content("hi", 2); }, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"},
        {"connection close",
         [](HttpResponse2& r) {
             r.header().set("Connection", "close");
             r.set_content("hi", 2);
         },
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhi"},
        {"connection Close",
         [](HttpResponse2& r) { r.header().set("Connection", "Close"); },
         "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n"},
        {"own length, 1.0, any status",
         [](HttpResponse2& r) {
             // The status need not be a named enumerator; the number and the reason are written as
             // given.
             r.version(HTTPVERSION_10).status(static_cast<HttpStatus>(599)).reason("Odd Thing");
             r.header().set("Content-Length", 3);
             r.set_content("abc", 3);
         },
         "HTTP/1.0 599 Odd Thing\r\nContent-Length: 3\r\n\r\nabc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse2 r;
        c.setup(r);
        std::string out;
        ASSERT_EQ(write(r, &out), 0);
        EXPECT_EQ(out, c.want);
    }
}

TEST(HttpResponse2Serialize, RefusesIncompleteResponses) {
    struct Case {
        std::function<void(HttpResponse2&)> setup;
        std::string message;
    };
    // A new response has defaults for the status line, so clear() is needed to reach the first two
    // checks. The version is checked before the status, as the first case lacks both.
    const std::vector<Case> cases = {
        {[](HttpResponse2& r) { r.clear(); }, "Version has not been set."},
        {[](HttpResponse2& r) { r.clear(); r.version(HTTPVERSION_11); }, "Status has not been set."},
        {[](HttpResponse2& r) { r.reason(""); }, "Reason has not been set."},
        {[](HttpResponse2& r) {
             r.header().set("Content-Length", "5");
             r.set_content("abcd", 4);
         },
         "Content-Length does not equal given content size. Content-Length = 5, given content size = 4"},
        {[](HttpResponse2& r) { r.reason("OK\r\nSet-Cookie: x"); }, "Reason contains CR, LF or NUL."},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        HttpResponse2 r;
        cases[i].setup(r);
        LogCapture cap;
        std::string out;
        EXPECT_EQ(write(r, &out), -1);
        EXPECT_NE(cap.text().find("Cannot serialize HttpResponse2. " + cases[i].message + "\n"), std::string::npos)
            << cap.text();
    }
}

TEST(HttpResponse2Deserialize, StatusLines) {
    struct Case {
        std::string line;
        bool cleared;
        int rc;
        int status;
        HttpVersion version;
        std::string reason;
    };
    // A status must lie between 100 and 999. A line without a reason phrase leaves the reason as
    // it was: "OK" in a new response, empty after clear(). Spaces at the end of a phrase are kept,
    // and "HTTP/1" counts as 1.0 just as for requests.
    const std::vector<Case> cases = {
        {"HTTP/1.1 404 Not Found  ", false, 0, 404, HTTPVERSION_11, "Not Found  "},
        {"HTTP/1.0 100 Go", false, 0, 100, HTTPVERSION_10, "Go"},
        {"HTTP/1.1 999 x", false, 0, 999, HTTPVERSION_11, "x"},
        {"HTTP/1.1 200", false, 0, 200, HTTPVERSION_11, "OK"},
        {"HTTP/1.1 201", true, 0, 201, HTTPVERSION_11, ""},
        {"HTTP/1.1 200 ", false, 0, 200, HTTPVERSION_11, "OK"},  // an empty reason phrase is valid
        {"HTTP/1 302 Found", false, 0, 302, HTTPVERSION_10, "Found"},
        {"HTTP/1.1 99 Low", false, -1, 200, HTTPVERSION_11, "OK"},
        {"HTTP/1.1 1000 High", false, -1, 200, HTTPVERSION_11, "OK"},
        {"HTTP/1.1 abc", false, -1, 200, HTTPVERSION_11, "OK"},
        {"HTTP/1.2 200 OK", false, -1, 200, HTTPVERSION_11, "OK"},
        {"HTTP/1.10 200 OK", false, -1, 200, HTTPVERSION_11, "OK"},
        {"ICY 200 OK", false, -1, 200, HTTPVERSION_11, "OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture cap;
        HttpResponse2 r;
        if (c.cleared) r.clear();
        // The zero length lets a good status line end with 0; without it the body would be open
        // and the result would stay 1.
        std::string in = c.line + "\r\nContent-Length: 0\r\n\r\n";
        size_t consumed = 99;
        EXPECT_EQ(r.deserialize(in.c_str(), in.size(), &consumed, true), c.rc);
        EXPECT_EQ(consumed, c.rc == 0 ? in.size() : 0u);
        // The || binds tighter than the ?:, so 0 is expected only for a response that was cleared
        // and then failed. Otherwise a failed read leaves the earlier status in place.
        EXPECT_EQ(static_cast<int>(r.status()), c.rc == 0 || !c.cleared ? c.status : 0);
        EXPECT_EQ(r.version(), c.version);
        EXPECT_EQ(r.reason(), c.reason);
        if (c.rc == -1) {
            std::string log = cap.text();
            EXPECT_TRUE(log.find("Cannot deserialize HttpResponse2. Bad Status code.\n") != std::string::npos ||
                        log.find("Cannot deserialize HttpResponse2. Version not recognized.\n") != std::string::npos)
                << log;
        }
    }
}

TEST(HttpResponse2Deserialize, BodylessStatusesAndHeaderOnlyReads) {
    // These statuses never have a body, so the declared length of 3 is ignored and "abc" is left
    // for whatever comes next.
    for (int status : {100, 101, 204, 304}) {
        SCOPED_TRACE(status);
        HttpResponse2 r;
        std::string in = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 3\r\n\r\nabc";
        size_t consumed = 0;
        EXPECT_EQ(r.deserialize(in.c_str(), in.size(), &consumed, true), 0);
        EXPECT_EQ(in.substr(consumed), "abc");
        EXPECT_EQ(r.content_size(), 0u);
    }
    HttpResponse2 r;
    std::string in = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello";
    size_t consumed = 0;
    // With parse_body false the read is complete at the blank line, and the chunks stay in the
    // input untouched.
    EXPECT_EQ(r.deserialize(in.c_str(), in.size(), &consumed, false), 0);
    EXPECT_EQ(in.substr(consumed), "5\r\nhello");
}

TEST(HttpResponse2Deserialize, ChunkedBodySplitAnywhere) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Sizes are hexadecimal, so "A" announces 10 bytes, and the text after the semicolon is
    // ignored. The zero chunk may be followed by trailer fields, which are consumed up to the
    // blank line but not added to the header.
    const std::string chunks = "5\r\nhello\r\nA;ext=1\r\n0123456789\r\n0\r\nTrailer: t\r\n\r\nNEXT";
    const std::string all = head + chunks;
    // Every cut leaves at least the last LF of the message for later, so the first feed must ask
    // for more wherever it falls: in the header, a size line, the data or the trailer.
    for (size_t cut = 0; cut < all.size() - 4; ++cut) {
        SCOPED_TRACE(cut);
        HttpResponse2 r;
        Fed f = feed(r, {all.substr(0, cut)});
        ASSERT_GT(f.rc, 0);
        f = feed(r, {f.left, all.substr(cut)});
        // The first call presents only the left-over; the second the rest of the input.
        EXPECT_EQ(f.rc, 0);
        EXPECT_EQ(f.left, "NEXT");
        EXPECT_EQ(body(r), "hello0123456789");
        EXPECT_FALSE(r.header().exists("Trailer"));
    }
}

TEST(HttpResponse2Deserialize, ChunkedResultsWhileWaiting) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string body;
        int rc;
        std::string left;
        std::string content;
    };
    // A positive result asks for more input, and is the count of missing data bytes where that is
    // known. A chunk is consumed only as a whole, size line and closing CR LF included; until then
    // its bytes stay in the input and out of the content. The largest size is 0x7fffffff, which
    // with one byte present leaves 0x7ffffffe missing.
    const std::vector<Case> cases = {
        {"", 1, "", ""},
        {"5\r\nhel", 2, "5\r\nhel", ""},           // data missing: its count
        {"5\r\nhello", 1, "5\r\nhello", ""},       // data there, its CR LF not yet
        {"5\r\nhello\r", 1, "5\r\nhello\r", ""},
        {"5\r\nhello\r\n", 1, "", "hello"},
        {"5\r\nhello\r\n0\r\n", 1, "0\r\n", "hello"},
        {"0\r\n\r\n", 0, "", ""},
        {"7fffffff\r\nx", 0x7ffffffe, "7fffffff\r\nx", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        HttpResponse2 r;
        Fed f = feed(r, {head + c.body});
        EXPECT_EQ(f.rc, c.rc);
        EXPECT_EQ(f.left, c.left);
        EXPECT_EQ(body(r), c.content);
    }
    // A negative size, one past the signed 32-bit range and a nine-digit one must all fail, the
    // last even after a good chunk.
    for (const std::string bad : {"-5\r\nhello\r\n", "80000000\r\n", "2\r\nab\r\nfffffffff\r\n"}) {
        SCOPED_TRACE(bad);
        LogCapture cap;
        HttpResponse2 r;
        std::string in = head + bad;
        size_t consumed = 0;
        EXPECT_LT(r.deserialize(in.c_str(), in.size(), &consumed, true), 0);
        // Unlike a malformed header, a bad chunk size is reported by the result without an ERROR
        // entry in the log.
        EXPECT_EQ(cap.text().find("ERROR"), std::string::npos);
    }
}

TEST(HttpResponse2Deserialize, CountedAndOpenBodies) {
    {
        HttpResponse2 r;
        Fed f = feed(r, {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n012"});
        // Three of the ten bytes are there, so 7 are missing. They have been consumed, which is
        // why the second feed passes only new input.
        EXPECT_EQ(f.rc, 7);
        f = feed(r, {"3456789XYZ"});
        EXPECT_EQ(f.rc, 0);
        EXPECT_EQ(f.left, "XYZ");
        EXPECT_EQ(body(r), "0123456789");
    }
    {
        HttpResponse2 r;
        // With neither a length nor chunks, nothing in the input marks the end of the body. Each
        // call takes all it is given and still returns 1, so the caller has to treat the closing
        // of the connection as the end.
        Fed f = feed(r, {"HTTP/1.0 200 OK\r\nX: a\r\nx: b\r\n\r\nsome", " more"});
        EXPECT_EQ(f.rc, 1);
        EXPECT_EQ(f.left, "");
        EXPECT_EQ(body(r), "some more");
        EXPECT_EQ(r.header().get<std::string>("X"), "a,b");
    }
}

TEST(HttpResponse2Deserialize, HeaderLimitAndBadHeader) {
    // Pads the header to exactly len bytes; the fixed start takes 20 of them.
    auto block = [](size_t len) {
        std::string s = "HTTP/1.1 200 OK\r\nX: ";
        return s + std::string(len - s.size(), 'x');
    };
    {
        HttpResponse2 r;
        // Without a call to set it, the limit is 4096 bytes, not counting the CR LF CR LF at the
        // end.
        std::string in = block(4096) + "\r\n\r\n";
        size_t consumed = 0;
        EXPECT_EQ(r.deserialize(in.c_str(), in.size(), &consumed, false), 0);
    }
    // One byte over the limit is refused whether or not the end of the header has arrived, with
    // the same message in both cases.
    for (const std::string& in : {block(4097) + "\r\n\r\n", block(4097)}) {
        LogCapture cap;
        HttpResponse2 r;
        size_t consumed = 0;
        EXPECT_EQ(r.deserialize(in.c_str(), in.size(), &consumed, true), -1);
        EXPECT_NE(cap.text().find("Cannot deserialize HttpResponse2. Header is too long.\n"), std::string::npos);
    }
    {
        HttpResponse2 r;
        std::string in = block(4096);
        size_t consumed = 9;
        // Exactly at the limit the end may still follow, so the reader waits and consumes nothing.
        EXPECT_EQ(r.deserialize(in.c_str(), in.size(), &consumed, true), 1);
        EXPECT_EQ(consumed, 0u);
    }
    LogCapture cap;
    HttpResponse2 r;
    std::string in = "HTTP/1.1 500 Oops\r\nA: 1\r\nnot a field\r\n\r\n";
    size_t consumed = 0;
    EXPECT_EQ(r.deserialize(in.c_str(), in.size(), &consumed, true), -1);
    EXPECT_NE(cap.text().find("Cannot deserialize HttpResponse2. Bad Header.\n"), std::string::npos);
    // The status line was valid, yet 500 and "Oops" are not taken over when a later line is bad.
    // The fields read before that line do stay in the header.
    EXPECT_EQ(r.status(), HTTPSTATUS_OK);
    EXPECT_EQ(r.reason(), "OK");
    EXPECT_EQ(r.header().get<std::string>("A"), "1");
}

TEST(HttpResponse2, ClearAndDump) {
    HttpResponse2 r;
    r.header().set("A", "1");
    r.set_content("hi", 2);
    std::ostringstream os;
    os << r;
    // The first 22 characters run up to the blank line: 16 for the status line, 5 for the field
    // and 1 for the LF.
    EXPECT_EQ(os.str().substr(0, 22), "HTTP/1.1 200 OK\nA: 1\n\n");
    r.clear();
    std::ostringstream os2;
    os2 << r;
    // A cleared response has no version, status 0 and an empty reason, which leaves the space
    // before the line end.
    EXPECT_EQ(os2.str(), "NO VERSION 0 \n\n");
    EXPECT_EQ(r.content_size(), 0u);
}
