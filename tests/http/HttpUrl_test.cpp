// URL parts and the text built from them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelk/HttpUrl.h"

using QUV::HttpUrl;

// Each row gives an input and the parts expected from it, and SCOPED_TRACE puts the input into a
// failure message so that the failing row can be told apart.
TEST(HttpUrl, Reset) {
    struct Case {
        const char* in;
        const char* text;
        const char* protocol;
        const char* host;
        const char* path;
        const char* query;
        const char* fragment;
        bool absolute;
    };
    const std::vector<Case> cases = {
        {"/a/b?x=1&y=%41", "/a/b?x=1&y=%41", "", "", "/a/b", "x=1&y=%41", "", false},
        {"index", "/index", "", "", "/index", "", "", false},
        {"", "/", "", "", "/", "", "", false},
        {"https://h", "https://h/", "https", "h", "/", "", "", true},
        {"http://user:secret@h:8080/p%20q?r=%20", "http://h:8080/p%20q?r=%20", "http", "h:8080", "/p%20q", "r=%20", "", true},
        {"http://h/p#f%21x", "http://h/p#f!x", "http", "h", "/p", "", "f!x", true},
        {"http:only", "/only", "", "", "/only", "", "", false},
        {"//h/p", "/p", "", "", "/p", "", "", false},
        {"http://127.0.0.1:1/?", "http://127.0.0.1:1/", "http", "127.0.0.1:1", "/", "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        HttpUrl u;
        // Old values go in first, so a reset() that left query or fragment untouched would fail on
        // rows such as "index", which expect both to be empty.
        u.fragment("stale").query("stale");
        u.reset(c.in);
        EXPECT_EQ(u.to_string(), c.text);
        EXPECT_EQ(u.protocol(), c.protocol);
        EXPECT_EQ(u.host(), c.host);
        EXPECT_EQ(u.path(), c.path);
        EXPECT_EQ(u.query(), c.query);
        EXPECT_EQ(u.fragment(), c.fragment);
        EXPECT_EQ(u.absolute(), c.absolute);
        EXPECT_EQ(HttpUrl(c.in).to_string(), c.text);
    }
}

TEST(HttpUrl, SettersRebuildTheText) {
    HttpUrl u;
    EXPECT_EQ(u.to_string(), "/");
    EXPECT_FALSE(u.absolute());
    // A protocol without a host does not show in the text; only the host set below makes the URL
    // absolute.
    u.protocol("https");
    EXPECT_EQ(u.to_string(), "/");
    EXPECT_FALSE(u.absolute());
    u.host("h:1");
    EXPECT_EQ(u.to_string(), "https://h:1/");
    EXPECT_TRUE(u.absolute());
    u.path("");
    EXPECT_EQ(u.path(), "/");
    // A missing leading slash is added, and an empty query or fragment brings no "?" or "#".
    u.path("index").query("").fragment("");
    EXPECT_EQ(u.to_string(), "https://h:1/index");
    u.query("a=b").fragment("top");
    EXPECT_EQ(u.to_string(), "https://h:1/index?a=b#top");
    u.path("/x%20y");  // stored as written, nothing escaped again
    EXPECT_EQ(u.to_string(), "https://h:1/x%20y?a=b#top");
    u.clear();
    EXPECT_EQ(u.to_string(), "/");
    EXPECT_EQ(u.protocol(), "");
    EXPECT_EQ(u.host(), "");
    EXPECT_EQ(u.query(), "");
    EXPECT_EQ(u.fragment(), "");
    EXPECT_FALSE(u.absolute());
}
