/*
 * Checks a key and counter pair for what it prints, what moves leave behind and what assignment
 * keeps. Each test builds small pairs and compares them through the getters or the printed text;
 * the move tests also look at the public impl pointer, which is null after a move. The last test
 * makes an allocation fail through a shared countdown, which has to be set back to 0 before the
 * checks run.
 */
#include "zelk/KeyCounter.h"

#include <gtest/gtest.h>

#include <new>
#include <sstream>
#include <string>
#include <utility>

#include "alloc_failure.h"

using QUV::KeyCounter;

namespace {

const char kKey32[] = "0123456789abcdef0123456789ABCDEF";

std::string printed(const KeyCounter& kc) {
    std::ostringstream os;
    os << kc;
    return os.str();
}

void expect_pair(const KeyCounter& kc, const std::string& key, const std::string& counter) {
    EXPECT_EQ(kc.get_key(), key);
    EXPECT_EQ(kc.get_counter(), counter);
}

TEST(KeyCounter, PrintsOnlyTheKeySize) {
    struct Case {
        const char* key;
        const char* counter;
        const char* text;
    };
    const Case cases[] = {
        {"", "", "Key: {OPAQUE sz=0}\nCounter: \n"},
        {kKey32, "7", "Key: {OPAQUE sz=32}\nCounter: 7\n"},
        {nullptr, nullptr, "Key: {OPAQUE sz=0}\nCounter: \n"},
    };
    for (const Case& c : cases) {
        // Null arguments read back as empty strings, so the third case prints the same as the
        // first.
        KeyCounter kc(c.key, c.counter);
        EXPECT_EQ(printed(kc), c.text);
        expect_pair(kc, c.key ? c.key : "", c.counter ? c.counter : "");
    }
    EXPECT_EQ(printed(KeyCounter()), "Key: {OPAQUE sz=0}\nCounter: \n");
    EXPECT_EQ(printed(KeyCounter(kKey32, "7")).find("0123"), std::string::npos);
}

TEST(KeyCounter, MovedFromPairReadsAsEmpty) {
    KeyCounter a(kKey32, "42");
    KeyCounter b(std::move(a));
    expect_pair(b, kKey32, "42");
    EXPECT_EQ(a.impl, nullptr);
    expect_pair(a, "", "");
    EXPECT_EQ(printed(a), "Key: {OPAQUE sz=0}\nCounter: \n");

    KeyCounter copy(a);  // a copy of nothing is an empty pair
    ASSERT_NE(copy.impl, nullptr);
    expect_pair(copy, "", "");

    KeyCounter c("k", "1");
    // Copying from a null impl has to give c a body of its own and drop the old "k" and "1".
    c = a;
    ASSERT_NE(c.impl, nullptr);
    expect_pair(c, "", "");

    a = b;  // a moved-from pair can be assigned to again
    expect_pair(a, kKey32, "42");
}

TEST(KeyCounter, AssignmentsReplaceAndSelfAssignmentKeeps) {
    KeyCounter a("ka", "1");
    KeyCounter b("kb", "2");
    a = b;
    expect_pair(a, "kb", "2");
    b = KeyCounter("kc", "3");
    expect_pair(b, "kc", "3");
    expect_pair(a, "kb", "2");  // copies are independent

    KeyCounter& self = a;
    a = self;
    expect_pair(a, "kb", "2");
    // A move that took the source's body without checking for itself would lose the pair here.
    a = std::move(self);
    expect_pair(a, "kb", "2");

    KeyCounter d;
    d = std::move(b);
    expect_pair(d, "kc", "3");
    EXPECT_EQ(b.impl, nullptr);
}

TEST(KeyCounter, FailedCopyAssignmentKeepsTheOldPair) {
    const std::string long_key(64, 'k');  // longer than any small-string buffer
    KeyCounter src(long_key.c_str(), "9");
    KeyCounter dst("old-key", "1");
    // Allocation 1 is the new body, 2 the copy of the key.
    zelk_test::fail_allocation_in = 2;
    EXPECT_THROW(dst = src, std::bad_alloc);
    // Disarmed first because expect_pair builds strings, which may allocate.
    zelk_test::fail_allocation_in = 0;
    expect_pair(dst, "old-key", "1");
}

}  // namespace
