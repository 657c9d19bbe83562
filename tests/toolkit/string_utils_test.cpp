// String helpers, subject matching and the counted number readers.
#include <limits.h>
#include <locale.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zelk/utils/string.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with a predefined macro, while Clang answers through
// __has_feature. That query needs its own nested #if, because a compiler without __has_feature
// could not parse the call in the same condition.
#define ZELK_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELK_TEST_LSAN 1
#endif
#endif
#ifdef ZELK_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The readers take counted text: keep it in a block of exactly that size, with no NUL after
// it, so that the address sanitizer sees any read past the end.
std::vector<char> counted(const std::string& s) {
    // For an empty string the vector is empty and its data() may be null, so the readers also have
    // to cope with a null pointer and size 0.
    return std::vector<char>(s.begin(), s.end());
}

uint32_t atoui32(const std::string& s) {
    std::vector<char> v = counted(s);
    return QUV::fast_atoui32(v.data(), v.size());
}

uint64_t atoui64(const std::string& s) {
    std::vector<char> v = counted(s);
    return QUV::fast_atoui64(v.data(), v.size());
}

double atof_counted(const std::string& s) {
    std::vector<char> v = counted(s);
    return QUV::fast_atof(v.data(), v.size());
}

// Shared by both matching tests; in the second one the pattern holds a list of patterns.
struct SubjCase {
    const char* subject;
    const char* pattern;
    bool match;
};

// Subjects and patterns are compared token by token, split at dots. '*' stands for exactly one
// token, '>' for one or more and '+' for none or more: the subject A fails A.> but passes A.+, and
// A.B.C passes both.
TEST(Subjcmp, MatchesSubjectsAgainstPatterns) {
    // A trailing dot counts as one more, empty token. That is why "A." matches A.* but the subject
    // A does not match the pattern "A.".
    const SubjCase cases[] = {
        {"A.B.C", "A.*.C", true},
        {"A.B", "A.*.C", false},
        {"A.B.C.D", "A.*.C", false},
        {"A.B", "A.>", true},
        {"A.B.C", "A.>", true},
        {"A", "A.>", false},
        {"A", "A.+", true},
        {"A.B", "A.+", true},
        {"A.B.C", "A.+", true},
        {"B", "A.+", false},
        {"A", "AB.+", false},
        {"X", "*.+", true},
        {"", "*", true},
        {"X", "*", true},
        {"X.Y", "*", false},
        {".B", "*.B", true},  // '*' takes an empty token too
        {"A.B", "A.B", true},
        {"A.C", "A.B", false},
        {"A", "A.B", false},
        {"A.B.C", "A.B", false},
        {"A.BB", "A.B", false},
        {"A.B", "A.B.C", false},
        {"a.b", "A.B", false},  // case-sensitive
        {"LOGGER.DEBUG", "LOGGER.*", true},
        {"LOGGER", "LOGGER.*", false},
        {"LOGGER.A.B", "LOGGER.*", false},
        {"LOGGER.A.B", "LOGGER.>", true},
        {"LOGGER", "LOGGER.+", true},
        {"", "", true},
        {"A", "", false},
        {"A.B", "", false},
        {"", "A", false},
        {"A", ">", true},
        {"A.B", ">", true},
        {"", "+", true},
        {"A.B.C", "+", true},
        // Once '+' or '>' meets a subject with more tokens, the rest of the pattern is not read.
        {"A.B.C", "A.+.Z", true},
        // A wildcard is told by the first character of its token.
        {"Q.B", "*X.B", true},
        {"A.", "A.*", true},
        {"A", "A.", false},
    };
    for (const SubjCase& c : cases) {
        EXPECT_EQ(QUV::subjcmp(c.subject, c.pattern), c.match) << "subject '" << c.subject << "' pattern '" << c.pattern << "'";
    }
}

// The list is split at '|' and one matching piece is enough. For Z against "|*" the empty first
// piece fails and the second piece, '*', matches.
TEST(Subjcmp, MultiMatchesAnyPieceOfTheList) {
    const SubjCase cases[] = {
        {"X.Y", "A.*|X.>", true},
        {"X", "A|B", false},
        {"A", "A|B", true},
        {"B", "A|B", true},
        {"A.B", "A.*", true},
        {"A.B.C", "A.*", false},
        {"", "A||B", true},  // the empty piece matches the empty subject
        {"", "A|", true},
        {"Z", "A|", false},
        {"Z", "|*", true},
        {"LOGGER.A.B", "X.Y|Z|LOGGER.+", true},
    };
    for (const SubjCase& c : cases) {
        EXPECT_EQ(QUV::multisubjcmp(c.subject, c.pattern), c.match) << "subject '" << c.subject << "' list '" << c.pattern << "'";
    }
}

TEST(StringUtils, BasenamePointsIntoThePath) {
    // Both slash and backslash separate directories. A leading dot is dropped, as in .profile, but
    // a dot inside the name stays.
    const struct {
        const char* path;
        const char* base;
    } cases[] = {
        {"src/zelk_Logger.cxx", "zelk_Logger.cxx"},
        {"../x/y.h", "y.h"},
        {"C:\\a\\b.c", "b.c"},
        {".profile", "profile"},
        {"file.cxx", "file.cxx"},
        {"a/b/", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const char* r = QUV::get_basename(c.path);
        EXPECT_STREQ(r, c.base) << c.path;
        // Compares addresses, not text: the result must lie inside the argument. The end itself is
        // allowed, because a/b/ yields a pointer to the terminating NUL.
        EXPECT_GE(r, c.path);
        EXPECT_LE(r, c.path + strlen(c.path));
    }
}

TEST(StringUtils, SkipWsAndBase) {
    const char* s = "  \t\n x y";
    // Two blanks, a tab, a newline and a blank make five bytes to skip. Text that is all blank
    // stops at its NUL, as the next checks show.
    EXPECT_EQ(QUV::skip_ws(s), s + 5);
    const char* blank = " \t ";
    EXPECT_EQ(QUV::skip_ws(blank), blank + 3);
    EXPECT_EQ(*QUV::skip_ws(blank), '\0');

    // One optional sign and then 0x or 0X means base 16, even with no digit after it, as in +0X. A
    // second sign or a missing zero gives base 10.
    const struct {
        const char* text;
        int base;
    } cases[] = {{"0x1F", 16}, {"0X1f", 16}, {"-0x1", 16}, {"+0X", 16}, {"10", 10}, {"0", 10}, {"x0", 10}, {"--0x1", 10}, {"", 10}};
    for (const auto& c : cases) EXPECT_EQ(QUV::get_base(c.text), c.base) << c.text;
}

// Without any white space the result points to the terminating NUL, so the offset for "word" is 4.
// A vertical tab counts as white space.
TEST(StringUtils, FirstWsAndToLower) {
    const struct {
        const char* text;
        size_t offset;
    } ws[] = {{"ab cd", 2}, {"ab\tcd", 2}, {"\nx", 0}, {"word", 4}, {"", 0}, {"a\vb", 1}};
    for (const auto& c : ws) EXPECT_EQ(QUV::first_ws(c.text), c.text + c.offset) << "'" << c.text << "'";

    EXPECT_EQ(QUV::to_lower("Content-TYPE: X1"), "content-type: x1");
    // Bytes outside ASCII letters, NUL included, pass through unchanged.
    const std::string raw("A\0\xC4\xFFz", 5);
    // The explicit length keeps the bytes after the NUL; without it the expected string would end
    // after the first letter.
    EXPECT_EQ(QUV::to_lower(raw), std::string("a\0\xC4\xFFz", 5));
    EXPECT_EQ(QUV::to_lower(""), "");
}

TEST(StringUtils, CaseInsensitiveCompareAndFfs) {
    EXPECT_EQ(QUV::strcasecmp("NasDaq", "nasdaq"), 0);
    // By raw ASCII codes 'a' (97) comes after 'B' (66), so a negative result shows that case is
    // folded before comparing.
    EXPECT_LT(QUV::strcasecmp("a", "B"), 0);
    EXPECT_GT(QUV::strcasecmp("b", "A"), 0);
    // The limit of 3 stops just before the letters that differ, x and y; a limit of 4 reaches
    // them.
    EXPECT_EQ(QUV::strncasecmp("ABCx", "abcy", 3), 0);
    EXPECT_NE(QUV::strncasecmp("ABCx", "abcy", 4), 0);

    // Positions count from 1 at the lowest bit, and 0 means that no bit is set. 0x18 is binary
    // 11000, whose lowest set bit is the fourth; INT_MIN has only the top bit, number 32.
    EXPECT_EQ(QUV::ffs(0), 0);
    EXPECT_EQ(QUV::ffs(1), 1);
    EXPECT_EQ(QUV::ffs(0x18), 4);
    EXPECT_EQ(QUV::ffs(INT_MIN), 32);
}

TEST(StringUtils, TrimJoinAndSplit) {
    const struct {
        const char* in;
        const char* out;
    } trims[] = {{"  a b  ", "a b"}, {"   ", ""}, {"", ""}, {"\tx\r\n", "x"}, {"x", "x"}};
    for (const auto& c : trims) {
        std::string s = c.in;
        std::string& r = QUV::trim(s);
        // Trimming works in place and returns its own argument, so the addresses must agree.
        EXPECT_EQ(&r, &s);
        EXPECT_EQ(s, c.out) << "'" << c.in << "'";
    }

    std::string dest = "pre:";
    // Joining appends to what is already there, and an empty list adds nothing.
    QUV::join(&dest, {}, ',');
    EXPECT_EQ(dest, "pre:");
    // Separators go between pieces only, with none after "pre:". An empty piece keeps its place,
    // which gives two commas in a row.
    QUV::join(&dest, {"a", "", "b"}, ',');
    EXPECT_EQ(dest, "pre:a,,b");
    EXPECT_EQ(QUV::join({"x"}, ';'), "x");
    EXPECT_EQ(QUV::join({"x", "y", "z"}, ';'), "x;y;z");

    const struct {
        const char* src;
        std::vector<std::string> pieces;
    } splits[] = {
        {"a,,b", {"a", "", "b"}},
        {"", {""}},
        {",a,", {"", "a", ""}},
        {" a , b ", {" a ", " b "}},
        {"host:port", {"host:port"}},
    };
    for (const auto& c : splits) {
        // Starts with an entry already present, to show that split appends through the iterator
        // and counts just the pieces it added.
        std::vector<std::string> out{"kept"};
        // With both flags off, blanks and empty pieces are kept. Even an empty source gives one
        // piece, the empty string.
        size_t n = QUV::split(std::back_inserter(out), c.src, ',', false, false);
        EXPECT_EQ(n, c.pieces.size()) << c.src;
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(out, expected) << c.src;
    }

    std::vector<std::string> out;
    // With both flags on, pieces are trimmed and empty ones dropped: " a ", " ", "b" and "" leave
    // a and b, so the count is 2.
    EXPECT_EQ(QUV::split(std::back_inserter(out), " a , ,b,", ',', true, true), 2u);
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
}

TEST(StringUtils, ItoaWritesDigitsAndNul) {
    const struct {
        uint64_t num;
        const char* text;
    } cases[] = {
        {0, "0"},        {7, "7"},         {10, "10"},       {99, "99"},
        {100, "100"},    {999, "999"},     {1000, "1000"},   {1234567, "1234567"},
        {4294967296ull, "4294967296"},     {UINT64_MAX, "18446744073709551615"},
    };
    for (const auto& c : cases) {
        char buf[24];
        // The filler makes a stray write visible: the byte just after the NUL must still be X
        // afterwards.
        memset(buf, 'X', sizeof buf);
        // The returned length leaves out the NUL. The largest value takes 20 digits, so the byte
        // checked at n + 1 is number 21 and still inside the 24-byte buffer.
        size_t n = QUV::itoa(buf, c.num);
        EXPECT_EQ(n, strlen(c.text));
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(buf[n + 1], 'X') << "wrote past the NUL for " << c.text;
    }
    // Twelve bytes are just enough for the longest text used here: -2147483648 has 11 characters,
    // plus the NUL.
    char buf[12];
    memset(buf, 'X', sizeof buf);
    // The cast makes the argument a 32-bit type, so the call is resolved for that width and not
    // for the 64-bit one used above.
    EXPECT_EQ(QUV::itoa(buf, static_cast<uint32_t>(UINT32_MAX)), 10u);
    EXPECT_STREQ(buf, "4294967295");
    EXPECT_EQ(QUV::itoa(buf, static_cast<uint32_t>(0)), 1u);
    EXPECT_STREQ(buf, "0");

    // Signed numbers: the minus sign is written first and counted.
    const struct {
        int num;
        const char* text;
    } signed_cases[] = {{-5, "-5"}, {0, "0"}, {42, "42"}, {-1000, "-1000"}, {INT_MAX, "2147483647"},
                        {INT_MIN, "-2147483648"}};
    for (const auto& c : signed_cases) {
        memset(buf, 'X', sizeof buf);
        EXPECT_EQ(QUV::itoa(buf, c.num), strlen(c.text)) << c.text;
        EXPECT_STREQ(buf, c.text);
    }
}

TEST(NumberReaders, Unsigned32) {
    // Numbers are gathered in 64 bits and then cut to 32. 4294967297 is 2^32 + 1 and leaves 1,
    // while 23 nines first saturate at 2^64 - 1, whose low half is 4294967295. A sign is not a
    // digit, so reading stops there with 0.
    const struct {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"", 0},
        {"12345", 12345},
        {"  007", 7},
        {"0000", 0},
        {" \t\n", 0},
        {"123456789", 123456789},
        {"4294967295", 4294967295u},
        {"4294967296", 0},            // the low 32 bits
        {"4294967297", 1},
        {"00000000004294967295", 4294967295u},
        {"12.5", 12},                 // stops at the first byte that is not a digit
        {"12a", 12},
        {"1 2", 1},
        {"abc", 0},
        {"-1", 0},
        {"+5", 0},
        {"99999999999999999999999", 4294967295u},  // saturates at the 64-bit maximum first
    };
    for (const auto& c : cases) EXPECT_EQ(atoui32(c.text), c.value) << "'" << c.text << "'";

    // Counted: the digits beyond `size` are not read.
    const char digits[] = {'4', '2', '9'};
    EXPECT_EQ(QUV::fast_atoui32(digits, 2), 42u);
    EXPECT_EQ(QUV::fast_atoui32(digits, 0), 0u);
}

TEST(NumberReaders, Unsigned64) {
    // The number of digits does not decide whether a value fits: 18446744073709551615 has 20
    // digits and is exact, the next number up saturates. Leading zeros do not count towards the
    // limit.
    const struct {
        const char* text;
        uint64_t value;
    } cases[] = {
        {"", 0},
        {"12345", 12345},
        {"  007", 7},
        {"4294967296", 4294967296ull},
        {"1234567890123", 1234567890123ull},
        {"12345678901234", 12345678901234ull},
        {"9999999999999999999", 9999999999999999999ull},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", UINT64_MAX},  // too large: saturates like strtoull
        {"99999999999999999999", UINT64_MAX},
        {"  0000000000000000000000000001", 1},
        {"123456789012.5", 123456789012ull},
        {"x1", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(atoui64(c.text), c.value) << "'" << c.text << "'";
}

TEST(NumberReaders, Float) {
    // Zeros right after the point must count as digits: 1.05 is 1 + 5/100, and losing the zero
    // would give 1.5. Either side of the point may be empty, as in .5 and 7.
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"", 0.0},
        {"   ", 0.0},
        {"12.5", 12.5},
        {"-0.25", -0.25},
        {".5", 0.5},
        {"7.", 7.0},
        {"  42", 42.0},
        {"-5", -5.0},
        {"+5", 5.0},
        {"1.05", 1.05},
        {"101.25", 101.25},
        {"-0.0025", -0.0025},
        {"0.000000001", 1e-9},
        {"12.50 ", 12.5},  // the fraction is scaled by the digits read, not by the field
        {"3000000000", 3000000000.0},
        {"5000000000", 5000000000.0},  // integer part read in 64 bits
        {"5000000000.5", 5000000000.5},
        {"-4294967296.25", -4294967296.25},
        {"3.14159265358", 3.14159265358},  // long fractions go through the C library
        {"1.2345678901", 1.2345678901},
        {"-0.000001234567890123", -0.000001234567890123},
        {"123456789012345678901234", 123456789012345678901234.0},  // beyond 64 bits: still exact
        {"-98765432109876543210.5", -98765432109876543210.5},
    };
    // EXPECT_DOUBLE_EQ allows a difference of four units in the last place, so small rounding
    // differences pass.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(atof_counted(c.text), c.value) << "'" << c.text << "'";

    const char text[] = {'2', '.', '7', '5'};
    // The size of 3 cuts the text to "2.7"; the array holds no NUL that could stop the reader
    // instead.
    EXPECT_DOUBLE_EQ(QUV::fast_atof(text, 3), 2.7);
}

// Field values reach 255 bytes and longer texts must not overrun anything.
TEST(NumberReaders, LongTextsStayInBounds) {
    // With the two digits appended this makes 300 bytes, more than a 255-byte field. The zeros
    // must be skipped without being counted as digits of the value.
    const std::string zeros(298, '0');
    EXPECT_EQ(atoui32(zeros + "42"), 42u);
    EXPECT_EQ(atoui64(zeros + "42"), 42u);
    EXPECT_DOUBLE_EQ(atof_counted(zeros + "42"), 42.0);

    const std::string nines(300, '9');
    EXPECT_EQ(atoui32(nines), UINT32_MAX);
    EXPECT_EQ(atoui64(nines), UINT64_MAX);
    // 300 nines are 10^300 - 1, which rounds to 1e300. That is still within the range of a double,
    // so the result must not become infinity.
    EXPECT_DOUBLE_EQ(atof_counted(nines), 1e300);

    EXPECT_EQ(atoui32(std::string(300, ' ')), 0u);
    EXPECT_EQ(atoui64(std::string(300, ' ')), 0u);
    EXPECT_DOUBLE_EQ(atof_counted(std::string(300, ' ')), 0.0);

    EXPECT_DOUBLE_EQ(atof_counted("1.5" + std::string(297, '0')), 1.5);
    EXPECT_DOUBLE_EQ(atof_counted("-" + std::string(295, '0') + "1.25"), -1.25);
    EXPECT_DOUBLE_EQ(atof_counted(std::string(297, '0') + "7.5"), 7.5);
    // 280 blanks, "2." and 18 fives make up 300 bytes: a long blank prefix together with a long
    // fraction.
    EXPECT_DOUBLE_EQ(atof_counted(std::string(280, ' ') + "2." + std::string(18, '5')), 2.555555555555555555);
    // The value is 10^-4001, far below the smallest double, so it comes out as 0. The text is over
    // 8000 bytes long, which a fixed buffer sized for ordinary fields could not hold.
    EXPECT_DOUBLE_EQ(atof_counted(std::string(4000, '0') + "." + std::string(4000, '0') + "1"), 0.0);
}

// An application may run in a locale whose decimal mark is ',': server values still use '.'.
// The locale is compiled for the test; without the system's locale tools the test is skipped.
TEST(NumberReaders, FloatIgnoresTheNumericLocale) {
    zelk_test::TempDir dir;
    // A minimal locale source: character classes are copied from POSIX, and just the numeric part
    // differs, with U+002C, the comma, as its decimal point.
    zelk_test::write_file(dir.file("comma.src"),
                          "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\n"
                          "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"\"\ngrouping -1\nEND LC_NUMERIC\n");
    std::string cmd = "localedef -c -i " + dir.file("comma.src") + " -f UTF-8 " + dir.file("xx_COMMA") + " >/dev/null 2>&1";
    // The exit status is not relied on, because localedef may report failure for mere warnings
    // although -c made it write the locale. The presence of the compiled file decides.
    if (system(cmd.c_str()) == -1 || !zelk_test::file_exists(dir.file("xx_COMMA/LC_NUMERIC")))
        GTEST_SKIP() << "cannot compile a test locale (localedef and the POSIX locale source are needed)";
    const char* old_path = getenv("LOCPATH");
    // Copies the text, because setenv may invalidate the pointer that getenv returned. Afterwards
    // old_path serves only to tell whether the variable was set.
    std::string saved = old_path ? old_path : "";
    // The C library looks for compiled locales in this directory, so nothing has to be installed
    // on the system.
    setenv("LOCPATH", dir.path().c_str(), 1);
#ifdef ZELK_TEST_LSAN
    __lsan_disable();  // the C library keeps its copy of LOCPATH from newlocale
#endif
    // The mask takes the numeric category from the test locale; with no base locale given, the
    // other categories are those of the C locale.
    locale_t comma = newlocale(LC_NUMERIC_MASK, "xx_COMMA", static_cast<locale_t>(0));
#ifdef ZELK_TEST_LSAN
    __lsan_enable();
#endif
    // The variable is put back before the possible skip below, so that later tests do not inherit
    // the temporary directory.
    if (old_path)
        setenv("LOCPATH", saved.c_str(), 1);
    else
        unsetenv("LOCPATH");
    if (comma == static_cast<locale_t>(0)) GTEST_SKIP() << "the test locale does not load";

    // Switches the locale for this thread only. Results are gathered first and checked after
    // switching back, so gtest does not run under the comma locale. The locale may be freed only
    // once it is no longer in use.
    locale_t previous = uselocale(comma);
    double c_library = strtod("3.25", nullptr);
    double short_fraction = atof_counted("101.25");
    double long_fraction = atof_counted("3.14159265358");
    double long_negative = atof_counted("-0.000001234567890123");
    uselocale(previous);
    freelocale(comma);

    // Confirms that the comma locale was really in force: strtod then stops at the '.' of 3.25 and
    // returns 3. If it returned 3.25, the checks below would prove nothing.
    EXPECT_DOUBLE_EQ(c_library, 3.0) << "the test locale should read ',' as the decimal mark";
    EXPECT_DOUBLE_EQ(short_fraction, 101.25);
    EXPECT_DOUBLE_EQ(long_fraction, 3.14159265358);
    EXPECT_DOUBLE_EQ(long_negative, -0.000001234567890123);
}

TEST(StringUtils, ToAndFromString) {
    // A typed null pointer, so that the call goes to the text version; it gives an empty string.
    const char* null_text = nullptr;
    EXPECT_EQ(QUV::to_string(null_text), "");
    char arr[] = "abc";
    EXPECT_EQ(QUV::to_string(arr), "abc");
    EXPECT_EQ(QUV::to_string("lit"), "lit");
    EXPECT_EQ(QUV::to_string(-5), "-5");
    EXPECT_EQ(QUV::to_string(static_cast<unsigned short>(65535)), "65535");
    EXPECT_EQ(QUV::to_string(4000000000u), "4000000000");
    EXPECT_EQ(QUV::to_string(18446744073709551615ul), "18446744073709551615");

    EXPECT_EQ(QUV::from_string<unsigned long>("123"), 123ul);
    EXPECT_EQ(QUV::from_string<unsigned long>("abc"), 0ul);
    // A string is taken over whole, with its blanks; extraction from a stream would have stopped
    // after the first word.
    EXPECT_EQ(QUV::from_string<std::string>("first second"), "first second");
    EXPECT_EQ(QUV::from_string<std::string>(" a b "), " a b ");
    EXPECT_EQ(QUV::from_string<std::string>(""), "");

    // Accepts the words true and yes in the spellings listed, and otherwise reads a number, where
    // non-zero means true, also with a leading blank or a minus sign. 4294967296 is 2^32, whose
    // low 32 bits are zero, hence false.
    const struct {
        const char* text;
        bool value;
    } bools[] = {
        {"true", true}, {"TRUE", true}, {"Yes", true},   {"YES", true},  {"1", true},  {"2", true},   {" 7", true},
        {"-1", true},   {"false", false}, {"No", false}, {"NO", false},  {"0", false}, {"", false},   {"abc", false},
        {"4294967296", false},  // only the low 32 bits count
    };
    for (const auto& c : bools) EXPECT_EQ(QUV::from_string<bool>(c.text), c.value) << "'" << c.text << "'";
}

}  // namespace
