// URL splitting, percent coding, path and query readers, Base64.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "zelk/utils/string.h"

namespace {

struct UrlParts {
    std::string protocol, host_port, user, passwd, path, query, fragment;
};

UrlParts split(const char* url) {
    // Outputs are cleared or overwritten, never left stale.
    UrlParts p{"stale", "stale", "stale", "stale", "stale", "stale", "stale"};
    QUV::split_url(url, &p.protocol, &p.host_port, &p.user, &p.passwd, &p.path, &p.query, &p.fragment);
    return p;
}

TEST(SplitUrl, Parts) {
    struct Case {
        const char* url;
        UrlParts want;
    };
    const Case cases[] = {
        {"http://us%40r:p%40ss@server1:8080/a/b%20c?x=1&y=2#frag%21",
         {"http", "server1:8080", "us@r", "p@ss", "/a/b%20c", "x=1&y=2", "frag!"}},
        {"//server1/p", {"", "server1", "", "", "/p", "", ""}},
        {"/p?q", {"", "", "", "", "/p", "q", ""}},
        {"server1:8080/p", {"server1", "", "", "", "8080/p", "", ""}},
        {"urn:isbn:1", {"urn", "", "", "", "isbn:1", "", ""}},
        {"", {"", "", "", "", "", "", ""}},
        {"http://h?q#f", {"http", "h", "", "", "", "q", "f"}},
        {"http://u@h:1", {"http", "h:1", "u", "", "", "", ""}},
        {"http://u:@h", {"http", "h", "u", "", "", "", ""}},
        {"h%74tp://a+b:c+d@x%2Fy/p+q?r+s#t+u", {"http", "x/y", "a b", "c d", "/p+q", "r+s", "t u"}},
        {"a#b?c", {"", "", "", "", "a", "", "b?c"}},
        {":x", {"", "", "", "", "x", "", ""}},
        {"http://", {"http", "", "", "", "", "", ""}},
        {"http://a@b@c/p", {"http", "b@c", "a", "", "/p", "", ""}},
        {"http://h/p?a?b#c#d", {"http", "h", "", "", "/p", "a?b", "c#d"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const UrlParts got = split(c.url);
        EXPECT_EQ(got.protocol, c.want.protocol);
        EXPECT_EQ(got.host_port, c.want.host_port);
        EXPECT_EQ(got.user, c.want.user);
        EXPECT_EQ(got.passwd, c.want.passwd);
        EXPECT_EQ(got.path, c.want.path);
        EXPECT_EQ(got.query, c.want.query);
        EXPECT_EQ(got.fragment, c.want.fragment);
    }
}

TEST(SplitUrl, NullOutputsAreSkipped) {
    std::string proto, path;
    QUV::split_url("http://u:p@h/x?y#z", &proto, nullptr, nullptr, nullptr, &path, nullptr, nullptr);
    EXPECT_EQ(proto, "http");
    EXPECT_EQ(path, "/x");
    QUV::split_url("http://u:p@h/x?y#z", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST(SplitUri, PathTakesTheRest) {
    std::string proto, host, user, pwd, path;
    QUV::split_uri("http://u%3A:p@h:1/a%20b?q#f", &proto, &host, &user, &pwd, &path);
    EXPECT_EQ(proto, "http");
    EXPECT_EQ(host, "h:1");
    EXPECT_EQ(user, "u:");
    EXPECT_EQ(pwd, "p");
    EXPECT_EQ(path, "/a%20b?q#f");
    QUV::split_uri("x", &proto, &host, &user, &pwd, &path);
    EXPECT_EQ(proto, "");
    EXPECT_EQ(host, "");
    EXPECT_EQ(path, "x");
}

TEST(UnescapeUrl, AllForms) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"a+b%41%4", "a bA%4"}, {"%", "%"}, {"%4", "%4"}, {"", ""},
        {"%2b%2B+", "++ "},     {"%e2%82%AC", "\xe2\x82\xac"}, {"abc", "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string s = c.in;
        EXPECT_EQ(QUV::unescape_url(s), c.out.size());
        EXPECT_EQ(s, c.out);

        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back('\0');
        EXPECT_EQ(QUV::unescape_url(buf.data()), c.out.size());
        EXPECT_EQ(std::string(buf.data(), c.out.size()), c.out);
        EXPECT_EQ(buf[c.out.size()], '\0');
    }
    // Escapes that are not hex still take three characters, whatever byte they give.
    std::string bad = "x%zzy";
    EXPECT_EQ(QUV::unescape_url(bad), 3u);
    EXPECT_EQ(bad[0], 'x');
    EXPECT_EQ(bad[2], 'y');
    // "%00" decodes to a NUL byte inside the text.
    std::string nul = "a%00b";
    EXPECT_EQ(QUV::unescape_url(nul), 3u);
    EXPECT_EQ(nul, std::string("a\0b", 3));
}

TEST(UnescapeUrl, FoldsCase) {
    std::string s = "A%42c+d";
    EXPECT_EQ(QUV::unescape_url(s, true), 7u - 2u);
    EXPECT_EQ(s, "abc d");
    s = "A%42c+d";
    QUV::unescape_url(s, false);
    EXPECT_EQ(s, "ABC D");
    s = "%4";
    QUV::unescape_url(s, false);
    EXPECT_EQ(s, "%4");
}

TEST(EscapeUrl, EncodesAllButUnreserved) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"a b/c~", "a%20b%2Fc~"},
        {"abc", "abc"},
        {"-_.!~*'()", "-_.!~*'()"},
        {"+&=?#%", "%2B%26%3D%3F%23%25"},
        {std::string("\xff\x00z", 3), "%FF%00z"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string s = c.in;
        EXPECT_EQ(&QUV::escape_url(s), &s);
        EXPECT_EQ(s, c.out);
    }
    // Every byte survives escaping and unescaping.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    std::string s = all;
    QUV::escape_url(s);
    QUV::unescape_url(s);
    EXPECT_EQ(s, all);
}

TEST(PathVariable, SegmentByDecodedSegment) {
    const char* p = "a/b%20c//d";
    std::vector<std::string> segs;
    std::string seg;
    while ((p = QUV::parse_path_variable(p, &seg)) != nullptr) segs.push_back(seg);
    EXPECT_EQ(segs, (std::vector<std::string>{"a", "b c", "", "d"}));
    EXPECT_EQ(QUV::parse_path_variable("", &seg), nullptr);
    const char* text = "x/";
    const char* next = QUV::parse_path_variable(text, &seg);
    EXPECT_EQ(next, text + 2);
    EXPECT_EQ(QUV::parse_path_variable(next, &seg), nullptr);
}

TEST(QueryVariable, PairsAsPointersIntoTheText) {
    const std::string q = "a=1&b&=2";
    const char* end = q.data() + q.size();
    const char* p = q.data();
    std::vector<std::pair<std::string, std::string>> got;
    for (;;) {
        const char *nb, *ne, *vb, *ve;
        p = QUV::parse_query_variable(p, end, &nb, &ne, &vb, &ve);
        if (!p) {
            EXPECT_TRUE(nb == end && ne == end && vb == end && ve == end);
            break;
        }
        got.emplace_back(std::string(nb, ne), std::string(vb, ve));
        ASSERT_LE(got.size(), 3u);
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", ""}, {"", "2"}}));

    // Only [start, end) is read, and a value is not decoded.
    const char text[] = "k=v%20w&rest";
    const char *nb, *ne, *vb, *ve;
    const char* next = QUV::parse_query_variable(text, text + 7, &nb, &ne, &vb, &ve);
    EXPECT_EQ(next, text + 7);
    EXPECT_EQ(std::string(vb, ve), "v%20w");
    EXPECT_EQ(QUV::parse_query_variable(next, text + 7, &nb, &ne, &vb, &ve), nullptr);
}

std::string encode(const std::string& in, bool lines) {
    std::string out(QUV::base64_encode_size(in.size(), lines), '?');
    out.resize(QUV::base64_encode(&out[0], in.data(), in.size(), lines));
    return out;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(Base64, Encode) {
    struct Case {
        std::string in;
        bool lines;
        std::string out;
    };
    const Case cases[] = {
        {"", false, ""},
        {"", true, ""},
        {"a", false, "YQ=="},
        {"ab", false, "YWI="},
        {"abc", false, "YWJj"},
        {"foobar", true, "Zm9vYmFy"},
        {std::string("\x00\xff\xfe", 3), false, "AP/+"},
        {std::string("\xfb\xef", 2), false, "++8="},
        {std::string(57, 'a'), true, repeat("YWFh", 19)},
        {std::string(58, 'a'), true, repeat("YWFh", 19) + "\r\nYQ=="},
        {std::string(58, 'a'), false, repeat("YWFh", 19) + "YQ=="},
        {std::string(114, 'a'), true, repeat("YWFh", 19) + "\r\n" + repeat("YWFh", 19)},
        {std::string(115, 'a'), true, repeat("YWFh", 19) + "\r\n" + repeat("YWFh", 19) + "\r\nYQ=="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.size());
        EXPECT_EQ(QUV::base64_encode_size(c.in.size(), c.lines), c.out.size());
        EXPECT_EQ(encode(c.in, c.lines), c.out);
    }
}

TEST(Base64, DecodeResultsAndWarnings) {
    struct Case {
        std::string in;
        size_t result;
        std::string bytes;    // what must be in dest (for a result of 0, what was written first)
        const char* warning;  // null: no record at all
    };
    const char* const kLength = "failing early on length\n";
    const char* const kPad = "failing early on '='\n";
    const Case cases[] = {
        {"YW\r\nJj", 3, "abc", nullptr},
        {"YQ==", 1, "a", nullptr},
        {"YWI=", 2, "ab", nullptr},
        {"YWJjYQ==", 4, "abca", nullptr},
        {" Y W J j", 3, "abc", nullptr},
        {"YQ==garbage", 1, "a", nullptr},
        {"", 0, "", nullptr},
        {"YQ=A", 1, "a", "there should be two '=' at end, not one\n"},
        {"YQ=", 0, "a", kLength},
        {"Y", 0, "", kLength},
        {"YQ", 0, "", kLength},
        {"YWJ", 0, "a", kLength},
        {"YWJj\r\n", 0, "abc", kLength},
        {"YWJ\n", 0, "ab", kLength},
        {"=AAA", 0, "", kPad},
        {"Y=AA", 0, "", kPad},
        {"YWJj=AAA", 0, "abc", kPad},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        zelk_test::LogCapture log;
        // Exactly the room the decoder asks for, so that a write past it is caught.
        std::vector<unsigned char> dest(3 * ((c.in.size() + 3) / 4));
        const size_t n = QUV::base64_decode(dest.data(), c.in.data(), c.in.size());
        EXPECT_EQ(n, c.result);
        ASSERT_GE(dest.size(), c.bytes.size());
        EXPECT_EQ(std::string(dest.begin(), dest.begin() + static_cast<long>(c.bytes.size())), c.bytes);
        const std::string text = log.text();
        if (c.warning) {
            EXPECT_EQ(text.compare(0, 5, "WARN "), 0) << text;
            EXPECT_NE(text.find(" zelk_string_utils:"), std::string::npos) << text;
            EXPECT_EQ(text.size() - text.rfind(c.warning), strlen(c.warning)) << text;
            EXPECT_EQ(text.find('\n'), text.size() - 1) << "one record only: " << text;
        } else {
            EXPECT_EQ(text, "");
        }
    }
}

TEST(Base64, RoundTrips) {
    std::string data;
    unsigned int x = 12345;
    for (size_t len = 0; len <= 300; ++len) {
        for (bool lines : {false, true}) {
            const std::string enc = encode(data, lines);
            std::vector<unsigned char> dest(3 * ((enc.size() + 3) / 4) + 1);
            ASSERT_EQ(QUV::base64_decode(dest.data(), enc.data(), enc.size()), len) << len;
            ASSERT_EQ(std::string(dest.begin(), dest.begin() + static_cast<long>(len)), data);
        }
        x = x * 1103515245u + 12345u;
        data += static_cast<char>(x >> 16);
    }
}

TEST(Base64, RevcharSkipsForeignBytes) {
    const unsigned char in[] = {'\n', '*', 'B', '=', ' '};
    size_t idx = 0;
    const size_t size = sizeof in;
    EXPECT_EQ(QUV::revchar(in, idx, size), 1);
    EXPECT_EQ(idx, 3u);
    EXPECT_EQ(QUV::revchar(in, idx, size), 100);
    EXPECT_EQ(QUV::revchar(in, idx, size), 101);
    EXPECT_EQ(idx, size);
}

}  // namespace
