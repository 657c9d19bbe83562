// The process-wide property store behind JQX's property members.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zelk/JQX.h"
#include "zelk/private/RT_GlobalState.h"

using QUV::JQX;
using zelk_test::LogCapture;
using zelk_test::TempDir;

namespace {

// Checks how properties are read, set and loaded from files, through calls that share one store
// for the whole process. Values left by one test are visible to the next, so names carry a prefix
// per test, and a load without append wipes what earlier tests set. Reads mostly go through one
// helper that returns the length, the text and the raw buffer together. The last test needs a
// process where the store has not been made yet, so it runs in a child and reports through its
// exit code.
const size_t kSize = JQX::MAX_PROPERTY_SIZE;

struct Got {
    size_t len;
    std::string text;
    std::vector<char> buf;
};

// The 'x' fill makes a byte that get_property skipped show up as non-zero. Reading text up to the
// first NUL also relies on the terminator being written.
Got get(const char* name, const char* def) {
    Got g;
    g.buf.assign(kSize, 'x');  // every byte must be written
    g.len = JQX::get_property(name, g.buf.data(), def);
    g.text = g.buf.data();
    return g;
}

// `from` is included: for "dflt" the check starts at index 4, the terminator itself.
bool all_zero_after(const std::vector<char>& buf, size_t from) {
    for (size_t i = from; i < buf.size(); ++i) {
        if (buf[i] != 0) return false;
    }
    return true;
}

}  // namespace

TEST(PropertyStore, GetFillsTheWholeBuffer) {
    Got g = get("PS_never_set", nullptr);
    EXPECT_EQ(g.len, 0u);
    EXPECT_TRUE(all_zero_after(g.buf, 0));

    g = get("PS_never_set", "dflt");
    EXPECT_EQ(g.len, 4u);
    EXPECT_EQ(g.text, "dflt");
    EXPECT_TRUE(all_zero_after(g.buf, 4));

    // A value of 300 characters comes back as its first 255, which leaves index 255 for the
    // terminator.
    const std::string long_value(300, 'v');
    JQX::set_property("PS_long", long_value.c_str());
    g = get("PS_long", nullptr);
    EXPECT_EQ(g.len, 255u);
    EXPECT_EQ(g.text, long_value.substr(0, 255));
    EXPECT_EQ(g.buf[255], 0);

    // The longest value that comes back uncut.
    JQX::set_property("PS_exact", std::string(255, 'e').c_str());
    EXPECT_EQ(get("PS_exact", nullptr).len, 255u);
}

// The default stands in only for a name that is absent. Here it would give length 4, so 0 shows
// that the name exists.
TEST(PropertyStore, NullValueIsAnExistingEmptyProperty) {
    JQX::set_property("PS_null", nullptr);
    Got g = get("PS_null", "dflt");
    EXPECT_EQ(g.len, 0u);
    EXPECT_EQ(g.text, "");
}

TEST(PropertyStore, LoadsExpandReplaceOrMerge) {
    TempDir dir;
    zelk_test::write_file(dir.file("p1.cfg"), "PL_host = \"h1\"\nPL_user = \"%PL_host%-u\"\n");
    zelk_test::write_file(dir.file("p2.cfg"), "PL_host = \"h2\"\n");

    ASSERT_EQ(JQX::load_properties(dir.file("p1.cfg").c_str(), false), QUV::RT_NO_ERROR);
    EXPECT_EQ(get("PL_user", nullptr).text, "h1-u");

    // Set values stay unexpanded until the next successful load.
    JQX::set_property("PL_ref", "[%PL_host%]");
    EXPECT_EQ(get("PL_ref", nullptr).text, "[%PL_host%]");
    {
        LogCapture cap;
        ASSERT_EQ(JQX::load_properties(dir.file("p2.cfg").c_str(), true), QUV::RT_NO_ERROR);
        // The duplicate is logged but doesn't fail the load, and the later value wins.
        EXPECT_NE(cap.text().find("Duplicate paramater name PL_host\n"), std::string::npos);
    }
    // Expansion runs after the merge, so the reference set earlier sees h2, not h1.
    EXPECT_EQ(get("PL_ref", nullptr).text, "[h2]");
    EXPECT_EQ(get("PL_host", nullptr).text, "h2");

    // Failed loads change nothing, whatever the append flag.
    for (bool append : {false, true}) {
        EXPECT_EQ(JQX::load_properties(dir.file("missing.cfg").c_str(), append), QUV::RT_E_NOT_FOUND);
        EXPECT_EQ(JQX::load_properties("reg:x", append), QUV::RT_E_NOT_FOUND);
        EXPECT_EQ(get("PL_host", nullptr).text, "h2");
    }

    // A successful load without append replaces everything, set properties included.
    ASSERT_EQ(JQX::load_properties(dir.file("p2.cfg").c_str(), false), QUV::RT_NO_ERROR);
    // A default of "gone" tells a removed property from an empty one.
    EXPECT_EQ(get("PL_ref", "gone").text, "gone");
    EXPECT_EQ(get("PL_user", "gone").text, "gone");
    EXPECT_EQ(get("PL_host", nullptr).text, "h2");
}

// Checks both ends and the middle of 60000 linked names, a depth at which one nested call per link
// could exhaust the stack.
TEST(PropertyStore, LoadOfALongChainOfReferences) {
    TempDir dir;
    const std::string text = zelk_test::reference_chain(60000);  // 1.3 MB
    zelk_test::write_file(dir.file("chain.cfg"), text);
    LogCapture cap;
    ASSERT_EQ(JQX::load_properties(dir.file("chain.cfg").c_str(), false), QUV::RT_NO_ERROR);
    for (const char* name : {"k000000", "k030000", "k059999"}) EXPECT_EQ(get(name, nullptr).text, "end") << name;
    EXPECT_EQ(cap.text().find("ERROR"), std::string::npos) << cap.text().substr(0, 2000);
}

TEST(PropertyStore, FirstUseFromManyThreadsMakesOneStore) {
    // In a fresh process, so that the store does not exist yet.
    zelk_test::ChildResult r = zelk_test::run_in_child([] {
        if (QUV::g_state != nullptr) return 10;
        const int kThreads = 8;
        std::atomic<int> ready(0);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([i, &ready] {
                ++ready;
                // Holds each thread until all eight have started, so that their first calls to the
                // store collide.
                while (ready.load() < kThreads) {
                }
                std::string name = "T" + std::to_string(i);
                // Odd threads first reach the store by a set, even ones by a load that finds
                // nothing, so both paths race to create it.
                if (i % 2)
                    JQX::set_property(name.c_str(), "v");
                else
                    JQX::load_properties("reg:none", true);
                JQX::set_property(name.c_str(), "v");
            });
        }
        for (std::thread& t : threads) t.join();
        for (int i = 0; i < kThreads; ++i) {
            char buf[JQX::MAX_PROPERTY_SIZE];
            std::string name = "T" + std::to_string(i);
            // A value set in a store that lost the race would be missing here. Exit code 23, for
            // example, means that T3 was lost.
            if (JQX::get_property(name.c_str(), buf, nullptr) != 1) return 20 + i;
        }
        return QUV::g_state != nullptr ? 0 : 11;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}
