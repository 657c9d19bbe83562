// The bus of a process whose application has set a global locale grouping digits: its own pid
// goes out as plain digits, so that its posts to itself come back and others answer the right
// process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "grouping_locale.h"
#include "po_test_util.h"
#include "test_support.h"
#include "zelk/PostOffice.h"

using namespace QUV;
using po_test::Fields;
using po_test::Inbox;
using po_test::my_pid;
using po_test::RawPeer;
using po_test::Sub;

namespace {

const int g_port = po_test::use_own_bus_port();

bool all_digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

TEST(PoLocale, PostToItselfArrivesUnderAGroupingLocale) {
    PO_REQUIRE_NETNS();
    // Before anything of the bus: its default name is made on first use.
    zelk_test::GroupingLocale grouping;
    if (!grouping.ok()) GTEST_SKIP() << grouping.why();
    RawPeer raw(g_port);
    Inbox inbox;
    Sub sub("test.locale", Inbox::cb, &inbox, true, true);
    ASSERT_EQ(sub.rc, 0);
    ASSERT_EQ(PostOffice::post("", "test.locale", "hello"), 0);

    std::string d;
    Fields f;
    ASSERT_TRUE(raw.find([](const Fields& x) { return x.subject == "test.locale"; }, &d, &f));
    EXPECT_EQ(f.src_pid, my_pid());
    EXPECT_EQ(f.dest_pid, my_pid());
    // The default name: "?", the pid, "unknown", the time in seconds and "?".
    const std::string head = "?" + my_pid() + "unknown";
    ASSERT_EQ(f.src_app.compare(0, head.size(), head), 0) << f.src_app;
    ASSERT_EQ(f.src_app.back(), '?') << f.src_app;
    EXPECT_TRUE(all_digits(f.src_app.substr(head.size(), f.src_app.size() - head.size() - 1))) << f.src_app;

    ASSERT_TRUE(inbox.wait_count(1)) << "the post did not come back to this process";
    EXPECT_EQ(inbox.items()[0].from, my_pid() + ":" + f.src_app);
    EXPECT_EQ(inbox.items()[0].body, "hello");

    // The answer to a help request names this pid too.
    Inbox answers;
    Sub catcher("%REPLY.ACK._HELP", Inbox::cb, &answers, true, true);
    ASSERT_EQ(PostOffice::post("", "_HELP", ""), 0);
    ASSERT_TRUE(answers.wait_count(1));
    EXPECT_NE(answers.items()[0].body.find("with pid [" + my_pid() + "]"), std::string::npos) << answers.items()[0].body;
}

}  // namespace
