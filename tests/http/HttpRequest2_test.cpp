// HTTP request: text writer (server and proxy forms) and incremental reader.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "zelk/HttpRequest2.h"

using namespace QUV;
using zelk_test::LogCapture;

namespace {

// Serialises into a buffer of exactly approx_serialize_size() bytes guarded by a canary.
int write(const HttpRequest2& r, std::string* out, bool for_proxy = false) {
    // One byte beyond the estimate holds the canary, so an estimate that is too small shows up as
    // a changed byte at index room.
    size_t room = r.approx_serialize_size();
    std::string buf(room + 1, '\x7e');
    size_t n = 99;
    int rc = r.serialize(&buf[0], &n, for_proxy);
    EXPECT_EQ(buf[room], '\x7e') << "wrote past approx_serialize_size()";
    if (rc == 0) {
        // Strictly less, because the closing NUL must also fit within the estimate.
        EXPECT_LT(n, room);
        EXPECT_EQ(buf[n], '\0');
        *out = buf.substr(0, n);
    } else {
        // A refused request must reset the length, so the starting 99 may not survive.
        EXPECT_EQ(n, 0u);
    }
    return rc;
}

HttpRequest2 get_request(HttpVersion v) {
    HttpRequest2 r;
    r.method(HTTPMETHOD_GET).version(v);
    r.url().protocol("https").host("h").path("/a");
    return r;
}

}  // namespace

TEST(HttpRequest2Serialize, RefusesIncompleteRequests) {
    struct Case {
        std::function<void(HttpRequest2&)> setup;
        bool for_proxy;
        std::string message;
    };
    // Each case supplies just enough to get past the checks before the one it aims at. The proxy
    // case has no version either, yet the missing URL is what it must report. The host is demanded
    // for HTTP/1.1, so the last two cases use 1.0 to get by without one.
    const std::vector<Case> cases = {
        {[](HttpRequest2&) {}, false, "Cannot serialize HttpRequest2. Method has not been set.\n"},
        {[](HttpRequest2& r) { r.method(HTTPMETHOD_GET); }, false, "Cannot serialize HttpRequest2. Version has not been set.\n"},
        {[](HttpRequest2& r) { r.method(HTTPMETHOD_GET); }, true,
         "Cannot serialize HttpRequest2 for proxy. Full url not given\n"},
        {[](HttpRequest2& r) { r.method(HTTPMETHOD_GET).version(HTTPVERSION_11); }, false,
         "Cannot serialize HttpRequest2. No host info provided.\n"},
        {[](HttpRequest2& r) {
             r.method(HTTPMETHOD_POST).version(HTTPVERSION_10);
             r.header().set("Content-Length", "5");
             r.set_content("abcd", 4);
         },
         false,
         "Cannot serialize HttpRequest2. Content-Length does not equal given content size. Content-Length = 5, given content "
         "size = 4\n"},
        {[](HttpRequest2& r) {
             r.method(HTTPMETHOD_GET).version(HTTPVERSION_10);
             // The path setter takes this text as it is; the line breaks are caught when the
             // request is written, before they could start a header line of their own.
             r.url().path("/a HTTP/1.0\r\nX-Injected: 1\r\n");
         },
         false, "Cannot serialize HttpRequest2. URL contains CR, LF or NUL.\n"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        HttpRequest2 r;
        cases[i].setup(r);
        LogCapture cap;
        std::string out;
        EXPECT_EQ(write(r, &out, cases[i].for_proxy), -1);
        EXPECT_NE(cap.text().find(cases[i].message), std::string::npos) << cap.text();
    }
}

TEST(HttpRequest2Serialize, Forms) {
    struct Case {
        const char* name;
        std::function<HttpRequest2()> make;
        bool for_proxy;
        std::string want;
    };
    // Own fields come first in the order they were set, then the writer adds what is missing: Host
    // for HTTP/1.1 and Content-Length. The for_proxy flag changes only the target in the request
    // line, from "/a" to the full URL.
    const std::vector<Case> cases = {
        {"get 1.1", [] { return get_request(HTTPVERSION_11); }, false,
         "GET /a HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
        {"get 1.1 for proxy", [] { return get_request(HTTPVERSION_11); }, true,
         "GET https://h/a HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
        {"get 1.0", [] { return get_request(HTTPVERSION_10); }, false, "GET /a HTTP/1.0\r\nContent-Length: 0\r\n\r\n"},
        {"own host field",
         [] {
             HttpRequest2 r = get_request(HTTPVERSION_11);
             // The search for an existing Host ignores case, so this field suppresses the
             // automatic one and keeps its spelling and value.
             r.header().set("hOsT", "other");
             return r;
         },
         false, "GET /a HTTP/1.1\r\nhOsT: other\r\nContent-Length: 0\r\n\r\n"},
        {"post moves the query into the body",
         [] {
             HttpRequest2 r = get_request(HTTPVERSION_11);
             r.method(HTTPMETHOD_POST);
             // With no content and no Content-Length set, the query of a POST becomes the body:
             // "q=1" leaves the target and gives a length of 3. The fragment stays in the target.
             r.url().query("q=1").fragment("f");
             return r;
         },
         false, "POST /a#f HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nq=1"},
        {"post with its own length keeps the query",
         [] {
             HttpRequest2 r = get_request(HTTPVERSION_11);
             r.method(HTTPMETHOD_POST);
             r.url().query("q=1");
             // An explicit length, even 0, stops the query from being moved. Host now follows
             // Content-Length because it is added after the caller's own fields.
             r.header().set("Content-Length", 0);
             return r;
         },
         false, "POST /a?q=1 HTTP/1.1\r\nContent-Length: 0\r\nHost: h\r\n\r\n"},
        {"put with body and matching length",
         [] {
             HttpRequest2 r = get_request(HTTPVERSION_11);
             r.method(HTTPMETHOD_PUT);
             r.url().query("v=2");
             r.header().set("Content-Length", "4");
             r.header().set("X-A", "b");
             r.set_content("da", 2);
             // Appended bytes count towards the content size, so 2 + 2 matches the declared 4. A
             // set_content() alone would be refused as a mismatch.
             r.append_content("ta", 2);
             return r;
         },
         false, "PUT /a?v=2 HTTP/1.1\r\nContent-Length: 4\r\nX-A: b\r\nHost: h\r\n\r\ndata"},
        {"body written through reserve and commit",
         [] {
             HttpRequest2 r = get_request(HTTPVERSION_10);
             r.method(HTTPMETHOD_POST);
             // The caller writes straight into the reserved space, and commit_content() then makes
             // those bytes part of the body. The NUL in the middle shows that the body goes by its
             // count and not as a C string.
             unsigned char* p = r.reserve_content(3);
             p[0] = 'x';
             p[1] = '\0';
             p[2] = 'y';
             r.commit_content(3);
             return r;
         },
         false, std::string("POST /a HTTP/1.0\r\nContent-Length: 3\r\n\r\nx\0y", 42)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        HttpRequest2 r = c.make();
        ASSERT_EQ(write(r, &out, c.for_proxy), 0);
        EXPECT_EQ(out, c.want);
    }
}

// The estimate is an upper bound that does not depend on the version: 65 bytes against 37 really
// written, which are 16 for the request line, 19 for Content-Length and 2 for the blank line. It
// does follow the method name, so going from GET to OPTIONS adds 7 - 3 = 4.
TEST(HttpRequest2Serialize, SizeEstimateOfANewGet) {
    HttpRequest2 r;
    r.method(HTTPMETHOD_GET);
    EXPECT_EQ(r.approx_serialize_size(), 65u);
    r.version(HTTPVERSION_10);
    std::string out;
    ASSERT_EQ(write(r, &out), 0);
    EXPECT_EQ(out.size(), 37u);
    r.method(HTTPMETHOD_OPTIONS);
    EXPECT_EQ(r.approx_serialize_size(), 69u);
}

TEST(HttpRequest2Deserialize, CompleteRequests) {
    // Blank lines before the request line, even with spaces in them, are skipped. The body ends
    // after the 4 declared bytes, so "NEXT" must be left for the following request.
    const std::string text = "\r\n  \r\nPOST /p/q?x=%41#frag HTTP/1.1\r\nHost: h:8\r\nContent-Length: 4\r\n\r\nbodyNEXT";
    HttpRequest2 r;
    size_t consumed = 0;
    ASSERT_EQ(r.deserialize(text.c_str(), text.size(), &consumed), 0);
    EXPECT_EQ(text.substr(consumed), "NEXT");
    EXPECT_EQ(r.method(), HTTPMETHOD_POST);
    EXPECT_EQ(r.version(), HTTPVERSION_11);
    EXPECT_EQ(r.url().path(), "/p/q");
    // The query is kept as received; "%41" is not decoded to "A".
    EXPECT_EQ(r.url().query(), "x=%41");
    EXPECT_EQ(r.url().fragment(), "frag");
    EXPECT_EQ(r.header().get<std::string>("host"), "h:8");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.content()), r.content_size()), "body");
    // The parsed method's name counts in the size estimate.
    EXPECT_EQ(r.approx_serialize_size(), 14u + 4u + 15u + 0u + 46u + r.header().serialize_size() + 4u);

    const std::string get = "GET / HTTP/1.0\r\n\r\nextra";
    HttpRequest2 g;
    // Without a Content-Length a request has no body, so the 5 bytes of "extra" stay unconsumed
    // and the result is still 0.
    ASSERT_EQ(g.deserialize(get.c_str(), get.size(), &consumed), 0);
    EXPECT_EQ(consumed, get.size() - 5);
    EXPECT_EQ(g.content_size(), 0u);
    EXPECT_EQ(g.version(), HTTPVERSION_10);
}

TEST(HttpRequest2Deserialize, ArrivesInPieces) {
    const std::string head = "POST /u HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
    HttpRequest2 r;
    size_t consumed = 99;
    // These 20 bytes end inside the first header field. Nothing is consumed before the whole
    // header is there, so the caller has to present the same bytes again with more behind them.
    std::string first = head.substr(0, 20);
    EXPECT_EQ(r.deserialize(first.c_str(), first.size(), &consumed), 1);
    EXPECT_EQ(consumed, 0u);

    std::string second = head + "0123";
    // The result is the number of body bytes still missing, 10 - 4 = 6. Everything presented has
    // now been taken, so the next call gets only new input and relies on the object remembering
    // that the header is done.
    EXPECT_EQ(r.deserialize(second.c_str(), second.size(), &consumed), 6);
    EXPECT_EQ(consumed, second.size());

    std::string third = "456789XYZ";
    EXPECT_EQ(r.deserialize(third.c_str(), third.size(), &consumed), 0);
    EXPECT_EQ(consumed, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.content()), r.content_size()), "0123456789");
}

TEST(HttpRequest2Deserialize, Failures) {
    struct Case {
        std::string in;
        std::string message;
        size_t fields_after;
    };
    // Matching is strict: the method is case-sensitive, and a trailing space or an extra digit
    // spoils the version. The length must be plain digits that fit a signed 32-bit int, so
    // 2147483648 is one too many, and "00" is refused although "0" is accepted.
    const std::vector<Case> cases = {
        {"get / HTTP/1.1\r\n\r\n", "Method not recognized.", 0},
        {"PATCH / HTTP/1.1\r\n\r\n", "Method not recognized.", 0},
        {"OPTIONSS / HTTP/1.1\r\n\r\n", "Method not recognized.", 0},
        {"GET / HTTP/1.1 \r\n\r\n", "Version not recognized.", 0},
        {"GET /\r\nA: b\r\n\r\n", "Version not recognized.", 0},
        {"GET / HTTP/1.2\r\n\r\n", "Version not recognized.", 0},
        {"GET / HTTP/1.10\r\n\r\n", "Version not recognized.", 0},
        {"GET\r\nHost: h\r\n\r\n", "No URL found.", 0},
        {"GET / HTTP/1.1\r\nA: 1\r\nbad\r\n\r\n", "Bad Header.", 1},
        {"GET / HTTP/1.1\r\nA: 1\r\nContent-Length: 00\r\n\r\n", "Bad Content-Length.", 0},
        {"GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "Bad Content-Length.", 0},
        {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "Bad Content-Length.", 0},
        {"GET / HTTP/1.1\r\nContent-Length: 2147483648\r\n\r\n", "Bad Content-Length.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        LogCapture cap;
        HttpRequest2 r;
        size_t consumed = 99;
        EXPECT_EQ(r.deserialize(c.in.c_str(), c.in.size(), &consumed), -1);
        // A failed read consumes nothing and leaves method, version and URL as in a new request.
        // Header fields differ by cause: after a bad line the fields before it remain, while a bad
        // Content-Length leaves none, not even the valid "A: 1".
        EXPECT_EQ(consumed, 0u);
        EXPECT_NE(cap.text().find("ERROR"), std::string::npos);
        EXPECT_NE(cap.text().find("Cannot deserialize HttpRequest2. " + c.message + "\n"), std::string::npos) << cap.text();
        EXPECT_EQ(r.method(), HTTPMETHOD_UNDEFINED);
        EXPECT_EQ(r.version(), HTTPVERSION_UNDEFINED);
        EXPECT_EQ(r.url().to_string(), "/");
        EXPECT_EQ(std::distance(r.header().begin(), r.header().end()), static_cast<long>(c.fields_after));
    }
}

TEST(HttpRequest2Deserialize, AcceptedEdgeVersionsAndLengths) {
    struct Case {
        std::string in;
        HttpVersion version;
    };
    // The second case also shows that several spaces between the parts of the request line are
    // accepted.
    const std::vector<Case> cases = {
        {"GET / HTTP/1\r\n\r\n", HTTPVERSION_10},  // a leading part of "HTTP/1.0" counts as it
        {"TRACE   /x   HTTP/1.1\r\nContent-Length: 0\r\n\r\n", HTTPVERSION_11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        HttpRequest2 r;
        size_t consumed = 0;
        EXPECT_EQ(r.deserialize(c.in.c_str(), c.in.size(), &consumed), 0);
        EXPECT_EQ(consumed, c.in.size());
        EXPECT_EQ(r.version(), c.version);
    }
}

TEST(HttpRequest2Deserialize, HeaderLimits) {
    const size_t limit = 64;
    // Builds an unfinished header of exactly len bytes: the fixed start takes 19, so a length of
    // 64 gets 45 times 'x'.
    auto block = [](size_t len) {
        std::string s = "GET / HTTP/1.1\r\nX: ";
        s += std::string(len - s.size(), 'x');
        return s;
    };
    {
        HttpRequest2 r;
        r.max_header_len(limit);
        // The limit does not count the CR LF CR LF that ends the header, so 64 bytes plus these 4
        // still pass.
        std::string in = block(limit) + "\r\n\r\n";
        size_t consumed = 0;
        EXPECT_EQ(r.deserialize(in.c_str(), in.size(), &consumed), 0);
    }
    {
        LogCapture cap;
        HttpRequest2 r;
        r.max_header_len(limit);
        std::string in = block(limit + 1) + "\r\n\r\n";
        size_t consumed = 0;
        EXPECT_EQ(r.deserialize(in.c_str(), in.size(), &consumed), -1);
        EXPECT_NE(cap.text().find("Cannot deserialize HttpRequest2. Header is too long.\n"), std::string::npos);
    }
    {
        LogCapture cap;
        HttpRequest2 r;
        r.max_header_len(limit);
        // With no end in sight, 64 bytes can still become a valid header, so the reader waits. One
        // more byte rules that out and fails at once, with a different message from that of a
        // finished header over the limit.
        std::string in = block(limit);
        size_t consumed = 0;
        EXPECT_EQ(r.deserialize(in.c_str(), in.size(), &consumed), 1);
        in += "y";
        EXPECT_EQ(r.deserialize(in.c_str(), in.size(), &consumed), -1);
        EXPECT_NE(cap.text().find("Cannot deserialize HttpRequest2. Header is too large.\n"), std::string::npos);
    }
    HttpRequest2 r;
    r.max_header_len(limit);
    // The limit is a setting rather than part of the request, so clear() keeps it.
    r.clear();
    EXPECT_EQ(r.max_header_len(), limit);
}

TEST(HttpRequest2, ClearAndDump) {
    HttpRequest2 r;
    std::ostringstream os;
    os << r;
    EXPECT_EQ(os.str(), "NO METHOD / NO VERSION\n\n");

    r = get_request(HTTPVERSION_11);
    r.header().set("A", "1");
    r.set_content("hi", 2);
    std::ostringstream os2;
    os2 << r;
    // The dump shows the full URL and only the fields that were set; no Host or Content-Length is
    // added. The first 31 characters end with the blank line, and the body follows as hex, "hi"
    // being 68 69.
    EXPECT_EQ(os2.str().substr(0, 31), "GET https://h/a HTTP/1.1\nA: 1\n\n");
    EXPECT_NE(os2.str().find("68 69"), std::string::npos);

    r.clear();
    EXPECT_EQ(r.method(), HTTPMETHOD_UNDEFINED);
    EXPECT_EQ(r.version(), HTTPVERSION_UNDEFINED);
    EXPECT_EQ(r.url().to_string(), "/");
    EXPECT_EQ(r.content_size(), 0u);
    EXPECT_EQ(r.header().serialize_size(), 1u);
    r.method(HTTPMETHOD_GET);
    // Back at the estimate of a new GET, so no size from the old URL, fields or body is left over.
    EXPECT_EQ(r.approx_serialize_size(), 65u);
}
