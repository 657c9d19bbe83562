// The exported C entry points and the build label.
#include <ctype.h>
#include <signal.h>
#include <stdio.h>

#include <string>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zelk/dll.h"

namespace {

// Each round runs cleanup before any initialize of that round and then initialises repeatedly, so
// the zero results may not depend on order, on pairing or on how often a call was made before.
TEST(Dll, InitialisationAndCleanupAlwaysSucceed) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(zelk_cleanup(), 0);
        EXPECT_EQ(zelk_initialize(), 0);
        EXPECT_EQ(zelk_checked_initialize(), 0);
        EXPECT_EQ(zelk_initialize(), 0);
    }
}

TEST(Dll, AbortOnErrZeroReturnsQuietly) {
    // A non-zero result could end the whole process, so the calls run in a child. Exit code 1 or 2
    // tells which call went wrong, and the second call shows that a zero error ignores a null file
    // name and a negative line.
    zelk_test::ChildResult r = zelk_test::run_in_child([] {
        if (zelk_abort_on_err(0, "x", 12) != 0) return 1;
        if (zelk_abort_on_err(0, nullptr, -1) != 0) return 2;
        return 0;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

TEST(Dll, AbortOnErrReportsAndAborts) {
    zelk_test::ChildResult r = zelk_test::run_in_child([] {
        // The return after this call is reached only if it comes back, so a child that did not
        // exit by itself proves the abort.
        zelk_abort_on_err(-59, "x", 12);
        return 0;
    });
    EXPECT_FALSE(r.exited) << "exit code " << r.exit_code;
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_EQ(r.err, "PANIC: Err:-59 File: x Line: 12\n");

    r = zelk_test::run_in_child([] {
        zelk_abort_on_err(104, "src/zelk_Some.cxx", 0);
        return 0;
    });
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_EQ(r.err, "PANIC: Err:104 File: src/zelk_Some.cxx Line: 0\n");
}

// Whether `text` has the shape of `form`: 'A' an upper-case letter, 'a' a lower-case one, '#'
// a digit, '_' a blank or a digit (the compiler pads the day of the month), anything else itself.
bool has_form(const std::string& text, const std::string& form) {
    // Equal lengths let the loop index both strings with one counter.
    if (text.size() != form.size()) return false;
    for (size_t i = 0; i < form.size(); ++i) {
        // The ctype functions need a value in the range of unsigned char; a plain char may be
        // negative.
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool ok;
        switch (form[i]) {
            case 'A': ok = isupper(c) != 0; break;
            case 'a': ok = islower(c) != 0; break;
            case '#': ok = isdigit(c) != 0; break;
            case '_': ok = c == ' ' || isdigit(c); break;
            default: ok = c == static_cast<unsigned char>(form[i]); break;
        }
        if (!ok) return false;
    }
    return true;
}

TEST(Dll, LabelCarriesReleaseBuildDateTimeAndAccount) {
    ASSERT_NE(zelk_label, nullptr);
    const std::string label = zelk_label;
    const std::string prefix = "@(#) release zelk library version 1.1.1 Build 1 built ";
    ASSERT_EQ(label.compare(0, prefix.size(), prefix), 0) << label;
    const std::string form = "Aaa _# #### @ ##:##:## by ";
    // The form is 26 characters long, up to the blank after "by"; what follows in the label is the
    // account.
    const std::string stamp = label.substr(prefix.size(), form.size());
    EXPECT_TRUE(has_form(stamp, form)) << label;
    // With one capital and two small letters required by the form, a hit in this run of names can
    // only start at a month, never across two.
    EXPECT_NE(std::string("JanFebMarAprMayJunJulAugSepOctNovDec").find(stamp.substr(0, 3)), std::string::npos) << label;
    EXPECT_GT(label.size(), prefix.size() + form.size()) << "no build account: " << label;
}

}  // namespace
