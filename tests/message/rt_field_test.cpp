// Field views and the counted conversions that read them as numbers.
#include "zelk/RT_Field.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <limits>
#include <string>
#include <type_traits>

#include "exact_bytes.h"

using QUV::RT_FidField;
using QUV::RT_Field;

namespace {

// The view is taken over the characters of s, so it has to be read while s is alive. A temporary,
// as in view("123").to_uint(), lives to the end of the full expression, which is long enough.
RT_Field view(const std::string& s) { return RT_Field(s.data(), static_cast<int>(s.size())); }

// Presence (the bool test) and emptiness are separate: no pointer gives false and empty, a pointer
// with size 0 gives true and empty, a pointer with size 1 gives true and not empty. Code that
// tests only empty() cannot tell an absent field from a blank one.
TEST(FieldView, ThreeStates) {
    RT_Field absent;
    EXPECT_FALSE(absent);
    EXPECT_TRUE(absent.empty());
    EXPECT_EQ(absent.to_string(), "");
    EXPECT_EQ(absent.to_int(), 0);
    EXPECT_EQ(absent.to_double(), 0.0);

    const char* buf = "x";
    RT_Field empty(buf, 0);
    EXPECT_TRUE(empty);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.to_string(), "");
    EXPECT_EQ(empty.to_uint64(), 0u);

    RT_Field full(buf, 1);
    EXPECT_TRUE(full);
    EXPECT_FALSE(full.empty());
    EXPECT_EQ(full.to_string(), "x");

    RT_FidField pair;
    EXPECT_EQ(pair.fid, 0);
    EXPECT_FALSE(pair.data);

    // Presence converts to bool implicitly, as in `bool b = msg.get(fid);`.
    static_assert(std::is_convertible<RT_Field, bool>::value, "a field view converts to bool implicitly");
    // Copy initialisation needs the implicit conversion. EXPECT_TRUE alone would also accept an
    // explicit operator bool, so it could not stand in for these two lines.
    const bool absent_b = absent;
    const bool empty_b = empty;
    EXPECT_FALSE(absent_b);
    EXPECT_TRUE(empty_b);
}

TEST(FieldView, SignedConversions) {
    struct Case {
        const char* text;
        int64_t as_int64;
        int as_int;
    };
    // as_int is as_int64 cut to its low 32 bits, not clamped. 9000000000 modulo 2^32 is 410065408,
    // so the negative row gives -410065408, and 9223372036854775807 has 32 low one bits, which
    // read as -1.
    const Case cases[] = {
        {"  -12", -12, -12},
        {"+7", 7, 7},
        {"   ", 0, 0},
        {"-", 0, 0},
        {"+", 0, 0},
        {"\t\n42", 42, 42},
        {"0042", 42, 42},
        {"12abc", 12, 12},
        {"-9000000000", -9000000000LL,
         static_cast<int>(static_cast<uint32_t>(0u - static_cast<uint32_t>(9000000000ULL)))},
        {"9223372036854775807", 9223372036854775807LL, -1},
        {"-2147483648", -2147483648LL, std::numeric_limits<int>::min()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string s(c.text);
        EXPECT_EQ(view(s).to_int64(), c.as_int64);
        EXPECT_EQ(view(s).to_int(), c.as_int);
        EXPECT_EQ(QUV::str_to_int(s.data(), static_cast<int>(s.size())), c.as_int);
    }
}

TEST(FieldView, UnsignedAndDoubleConversionsTakeTheTextAsItIs) {
    EXPECT_EQ(view("123").to_uint(), 123u);
    EXPECT_EQ(view("18446744073709551615").to_uint64(), 18446744073709551615ULL);
    EXPECT_DOUBLE_EQ(view("12.5").to_double(), 12.5);
    EXPECT_DOUBLE_EQ(view("-0.25").to_double(), -0.25);
    // No sign is interpreted by the unsigned readers.
    EXPECT_EQ(view("-5").to_uint(), 0u);
    // The text holds a readable digit, so a result of 0 shows that a zero or negative count stops
    // the readers before they look at it.
    for (int s : {0, -1}) {
        EXPECT_EQ(QUV::str_to_uint("5", s), 0u);
        EXPECT_EQ(QUV::str_to_uint64("5", s), 0u);
        EXPECT_EQ(QUV::str_to_double("5", s), 0.0);
        EXPECT_EQ(QUV::str_to_int("5", s), 0);
        EXPECT_EQ(QUV::str_to_int64("5", s), 0);
    }
    EXPECT_EQ(QUV::str_to_int(nullptr, 3), 0);
    EXPECT_EQ(QUV::str_to_double(nullptr, 3), 0.0);
}

// The byte after the value is never read: the view sits at the end of its heap block.
TEST(FieldView, ReadsOnlyTheCountedBytes) {
    const std::string text = "123";
    zelk_test::ExactBytes block(text);
    const char* p = reinterpret_cast<const char*>(block.data());
    // The digit 3 follows directly in memory, so 12 comes out only if the count, and not the next
    // non-digit, ends the number.
    EXPECT_EQ(RT_Field(p, 2).to_int(), 12);
    EXPECT_EQ(RT_Field(p, 3).to_int(), 123);
    EXPECT_EQ(RT_Field(p, 3).to_uint64(), 123u);
    EXPECT_EQ(RT_Field(p, 3).to_int64(), 123);
    EXPECT_DOUBLE_EQ(RT_Field(p, 3).to_double(), 123.0);
    // Skipping blanks or a sign uses up the whole count here. The reader has to compare with the
    // end again before it looks for a digit.
    zelk_test::ExactBytes blanks(std::string("  "));
    EXPECT_EQ(RT_Field(reinterpret_cast<const char*>(blanks.data()), 2).to_int(), 0);
    zelk_test::ExactBytes minus(std::string("-"));
    EXPECT_EQ(RT_Field(reinterpret_cast<const char*>(minus.data()), 1).to_int64(), 0);
}

}  // namespace
