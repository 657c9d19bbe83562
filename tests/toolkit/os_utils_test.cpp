// Time stamps, argument lists, hex dumps, container escaping and wide text on narrow streams.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "zelk/os_utils.h"
#include "zelk/sys/time.h"

namespace {

// Sets TZ for the life of the object.
class ScopedTz {
public:
    // getenv may return a pointer into the environment itself, so the old value is copied into
    // m_old before setenv can overwrite it. tzset then makes the C library take up the new zone,
    // since not every local time conversion rereads TZ.
    explicit ScopedTz(const char* tz) {
        const char* old = getenv("TZ");
        m_had = old != nullptr;
        if (m_had) m_old = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    // An unset TZ is removed again rather than set to an empty string, because the two can select
    // different zones.
    ~ScopedTz() {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_had;
    std::string m_old;
};

// Installs a global locale for the life of the object.
class ScopedGlobalLocale {
public:
    // std::locale::global installs the new locale and returns the previous one, so a single
    // initializer both switches and saves.
    explicit ScopedGlobalLocale(const std::locale& loc) : m_old(std::locale::global(loc)) {}
    ~ScopedGlobalLocale() { std::locale::global(m_old); }

private:
    std::locale m_old;
};

// Turns each char into one wchar_t with no decoding, so it suits only ASCII text such as the
// expected strings here.
std::wstring widen(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// A fresh stream for each value means default flags, fill and width, so no case inherits
// formatting from another.
template <typename T>
std::string narrow_out(const T& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

template <typename T>
std::wstring wide_out(const T& v) {
    std::wostringstream os;
    os << v;
    return os.str();
}

TEST(PrintTime, FormatsLocalTime) {
    ScopedTz utc("UTC");
    const struct {
        time_t t;
        int m;
        const char* text;
    } cases[] = {
        {1709647629, -1, "03/05/24 14:07:09"},
        {1709647629, 7, "03/05/24 14:07:09.007"},
        {946684799, 0, "12/31/99 23:59:59.000"},
        {1925089445, 999, "01/02/31 03:04:05.999"},
        {0, -1, "01/01/70 00:00:00"},
    };
    for (const auto& c : cases) {
        // A negative m in the table selects the one-argument constructor, which stores -1 and
        // prints no milliseconds; 0 still prints ".000".
        QUV::print_time pt = c.m < 0 ? QUV::print_time(c.t) : QUV::print_time(c.t, c.m);
        EXPECT_EQ(narrow_out(pt), c.text);
        EXPECT_EQ(wide_out(pt), widen(c.text));
    }
    EXPECT_EQ(QUV::print_time(5).m, -1);
    // Beyond the calendar: zeros, not whatever the stack held.
    EXPECT_EQ(narrow_out(QUV::print_time(std::numeric_limits<time_t>::max())), "01/00/00 00:00:00");
}

// tm_year counts from 1900, so it is negative for these cases, and % in C++ keeps the sign. For
// 1899 a plain -1 % 100 gives -1 where 99 is expected; year -99 must likewise give 01.
TEST(PrintTime, YearsBefore1900KeepTwoDigits) {
    ScopedTz utc("UTC");
    const struct {
        time_t t;
        const char* text;
    } cases[] = {
        {-2208988801LL, "12/31/99 23:59:59"},  // the last second of 1899
        {-2208988800LL, "01/01/00 00:00:00"},
        {-62135596800LL, "01/01/01 00:00:00"},  // year 1
        {-62167219200LL + 45296, "01/01/00 12:34:56"},  // year 0
        {-62198755200LL, "01/01/99 00:00:00"},  // year -1
        {-65291356800LL, "01/01/01 00:00:00"},  // year -99: the remainder is never negative
    };
    for (const auto& c : cases) {
        EXPECT_EQ(narrow_out(QUV::print_time(c.t)), c.text) << c.t;
        EXPECT_EQ(wide_out(QUV::print_time(c.t, 5)), widen(std::string(c.text) + ".005")) << c.t;
    }
}

TEST(PrintTime, UsesTheLocalZone) {
    // POSIX zone strings count hours west of UTC as positive, so EST5 is UTC-5 without daylight
    // saving: 14:07:09 UTC becomes 09:07:09.
    ScopedTz est("EST5");
    EXPECT_EQ(narrow_out(QUV::print_time(1709647629)), "03/05/24 09:07:09");
}

// The call is bracketed by two clock readings, so a second that ticks over during the test cannot
// make it fail.
TEST(SysTime, IsTheCurrentCalendarSecond) {
    const time_t before = time(nullptr);
    const QUV::sys_time_t now = QUV::sys_time();
    const time_t after = time(nullptr);
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(ArgsDump, ListsEachArgumentInBraces) {
    char prog[] = "prog";
    char flag[] = "-v";
    char* two[] = {prog, flag, nullptr};
    EXPECT_EQ(narrow_out(QUV::args_dump(2, two)), " argc:2 { {prog}, {-v} }");
    EXPECT_EQ(wide_out(QUV::args_dump(2, two)), L" argc:2 { {prog}, {-v} }");
    // The count decides where the list ends, not the null entry: the same array with argc 1 shows
    // just the program name. With argc 0 even a null array is accepted.
    EXPECT_EQ(narrow_out(QUV::args_dump(1, two)), " argc:1 { {prog} }");
    EXPECT_EQ(narrow_out(QUV::args_dump(0, two)), " argc:0 {  }");
    EXPECT_EQ(wide_out(QUV::args_dump(0, nullptr)), L" argc:0 {  }");

    // Here the null entry lies inside the count. fail() is true for either failbit or badbit, so
    // the test requires an error state without fixing which bit or what text was written before
    // it.
    char* with_null[] = {prog, nullptr};
    std::ostringstream os;
    os << QUV::args_dump(2, with_null);
    EXPECT_TRUE(os.fail());
    std::wostringstream wos;
    wos << QUV::args_dump(2, with_null);
    EXPECT_TRUE(wos.fail());
}

const char kTwenty[] = "ABCDEFGHIJKLMNOPQRST";

TEST(HexDump, TwoLinesWithPadding) {
    // The hex area is 49 columns wide: 16 bytes of three columns plus one gap after the eighth.
    // Four bytes use 12 columns and the gap, and the 12 missing ones leave 12 * 3 = 36 spaces. The
    // text column is padded to 16 in the same way.
    const std::string expected = std::string("\n") +
                                 "0000    41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50   |ABCDEFGHIJKLMNOP|\n" +
                                 "0010    51 52 53 54  " + std::string(36, ' ') + "  |QRST" + std::string(12, ' ') + "|\n";
    EXPECT_EQ(narrow_out(QUV::hex_dump(kTwenty, 20)), expected);
    EXPECT_EQ(wide_out(QUV::hex_dump(kTwenty, 20)), widen(expected));
    // Capped at max_size.
    const std::string four = "\n0000    41 42 43 44  " + std::string(36, ' ') + "  |ABCD" + std::string(12, ' ') + "|\n";
    // The smaller of size and max_size wins, whichever argument it is.
    EXPECT_EQ(narrow_out(QUV::hex_dump(kTwenty, 20, 0, 4)), four);
    EXPECT_EQ(narrow_out(QUV::hex_dump(kTwenty, 4, 0, 100)), four);
}

TEST(HexDump, LineShapes) {
    // begin changes the printed offset, not where reading starts, so kTwenty from 0x10 still shows
    // A first. The leading line feed appears only when begin is 0, even with no data. Sizes are
    // explicit because one literal holds a zero byte, and 0xff must print as two digits, not
    // sign-extended.
    const struct {
        const char* name;
        const void* data;
        size_t size;
        size_t begin;
        std::string text;
    } cases[] = {
        {"16 bytes from 0x10", kTwenty, 16, 16, "0010    41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50   |ABCDEFGHIJKLMNOP|\n"},
        {"8 bytes", "01234567", 8, 0,
         "\n0000    30 31 32 33 34 35 36 37  " + std::string(24, ' ') + "  |01234567" + std::string(8, ' ') + "|\n"},
        {"9 bytes", "012345678", 9, 0,
         "\n0000    30 31 32 33 34 35 36 37  38 " + std::string(21, ' ') + "  |012345678" + std::string(7, ' ') + "|\n"},
        {"unprintable bytes", "\x0a\x41\x00\x7f\xff", 5, 0x100,
         "0100    0a 41 00 7f ff " + std::string(34, ' ') + "  |.A..." + std::string(11, ' ') + "|\n"},
        {"offset wider than 4 digits", "Z", 1, 0x12340, "12340    5a " + std::string(46, ' ') + "  |Z" + std::string(15, ' ') + "|\n"},
        {"nothing from 0", kTwenty, 0, 0, "\n"},
        {"nothing from 0x10", kTwenty, 0, 16, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(narrow_out(QUV::hex_dump(c.data, c.size, c.begin)), c.text) << c.name;
        EXPECT_EQ(wide_out(QUV::hex_dump(c.data, c.size, c.begin)), widen(c.text)) << c.name;
    }
}

TEST(HexDump, RestoresTheStreamFormat) {
    std::ostringstream os;
    os << 42;
    std::ios_base::fmtflags flags = os.flags();
    os << QUV::hex_dump(kTwenty, 20) << 42 << ' ' << 255;
    EXPECT_EQ(os.flags(), flags);
    EXPECT_EQ(os.width(), 0);
    EXPECT_EQ(os.fill(), ' ');
    EXPECT_EQ(os.str().substr(os.str().size() - 6), "42 255");

    std::ostringstream hex;
    hex << std::hex << std::uppercase;
    hex.fill('*');
    // Formatted output normally resets the width to 0. The dump has to keep the pending 6 for the
    // caller's next value, which is why 255 comes out as ****FF.
    hex.width(6);
    flags = hex.flags();
    hex << QUV::hex_dump(kTwenty, 3, 16);
    EXPECT_EQ(hex.flags(), flags);
    EXPECT_EQ(hex.fill(), '*');
    EXPECT_EQ(hex.width(), 6);
    hex << 255;
    EXPECT_EQ(hex.str(), "0010    41 42 43  " + std::string(39, ' ') + "  |ABC" + std::string(13, ' ') + "|\n****FF");

    std::wostringstream wos;
    wos << std::hex;
    wos.fill(L'#');
    std::ios_base::fmtflags wflags = wos.flags();
    wos << QUV::hex_dump(kTwenty, 3);
    EXPECT_EQ(wos.flags(), wflags);
    EXPECT_EQ(wos.fill(), L'#');
}

// A dump ends a log record's text: the narrow form pushes it out.
TEST(HexDump, NarrowFormFlushes) {
    // Flushing an ostream calls the virtual sync of its buffer, so counting those calls shows a
    // flush that the text alone would not reveal.
    struct SyncCounter : std::stringbuf {
        int syncs = 0;
        int sync() override {
            ++syncs;
            return std::stringbuf::sync();
        }
    } buf;
    std::ostream os(&buf);
    os << QUV::hex_dump(kTwenty, 2);
    EXPECT_GE(buf.syncs, 1);
}

// Returns what was written to a temporary file and passes the result code back through rc. The
// rewind is required, since a stream open for update must be repositioned between writing and
// reading.
std::string dump_to_file(const void* data, int size, int start, int* rc) {
    FILE* fp = tmpfile();
    if (fp == nullptr) throw std::runtime_error("tmpfile failed");
    *rc = QUV::hexdump_file(data, size, start, fp);
    std::string out;
    rewind(fp);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
    fclose(fp);
    return out;
}

TEST(HexDump, ToAFile) {
    // Starting from -1 means a later 0 must have been stored by the call.
    int rc = -1;
    EXPECT_EQ(dump_to_file(kTwenty, 20, 0, &rc),
              "0000    41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50   |ABCDEFGHIJKLMNOP|\n"
              "0010    51 52 53 54  " + std::string(36, ' ') + "  |QRST" + std::string(12, ' ') + "|\n");
    EXPECT_EQ(rc, 0);
    // The literal is split because \x0ab would be read as one hex escape.
    EXPECT_EQ(dump_to_file("\x0a" "b", 2, 32, &rc), "0020    0a 62 " + std::string(43, ' ') + "  |.b" + std::string(14, ' ') + "|\n");
    EXPECT_EQ(dump_to_file(kTwenty, 0, 0, &rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(dump_to_file(kTwenty, -5, 0, &rc), "");
    EXPECT_EQ(rc, 0);
    // Same lines as the stream form, less its leading line feed.
    EXPECT_EQ("\n" + dump_to_file(kTwenty, 20, 0, &rc), narrow_out(QUV::hex_dump(kTwenty, 20)));
}

TEST(HexDump, ToAFileWithOffsetsPastIntMax) {
    unsigned char data[64];
    for (int i = 0; i < 64; ++i) data[i] = static_cast<unsigned char>('a' + i % 26);
    int rc = -1;
    // INT_MAX - 20 is 0x7fffffeb. Adding 16 per line gives 0x7ffffffb and then 0x8000000b, which
    // no longer fits in an int, so the offsets have to continue as unsigned values.
    const std::string out = dump_to_file(data, 64, std::numeric_limits<int>::max() - 20, &rc);
    EXPECT_EQ(rc, 0);
    const char* const offsets[] = {"7fffffeb    ", "7ffffffb    ", "8000000b    ", "8000001b    "};
    size_t pos = 0;
    for (const char* offset : offsets) {
        EXPECT_EQ(out.compare(pos, strlen(offset), offset), 0) << out;
        // Steps to the start of the next line. After four offsets pos must equal the size of the
        // output, which rules out extra or missing lines.
        pos = out.find('\n', pos) + 1;
    }
    EXPECT_EQ(pos, out.size()) << out;
    // The last line starts at data[48], and 48 % 26 = 22 is the letter w, so the bytes stay in
    // step with the offsets past the int limit.
    EXPECT_NE(out.find("8000001b    77 78 79 7a 61 62 63 64  65 66 67 68 69 6a 6b 6c   |wxyzabcdefghijkl|\n"), std::string::npos)
        << out;
    // A start below zero counts up through zero as before.
    const std::string below = dump_to_file(kTwenty, 20, -16, &rc);
    EXPECT_EQ(below.compare(0, 12, "fffffff0    "), 0) << below;
    EXPECT_EQ(below.compare(below.find('\n') + 1, 8, "0000    "), 0) << below;
}

TEST(EscapeContainerString, BackslashBeforeEachBracketBarAndBackslash) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a(b)|c", "a\\(b\\)\\|c"},
        {"()[]{}|\\", "\\(\\)\\[\\]\\{\\}\\|\\\\"},
        {"plain text.<>", "plain text.<>"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::ostringstream os;
        // The stream passed in must be the one returned, so calls can be chained. The wide stream
        // takes the same narrow input.
        EXPECT_EQ(&QUV::escape_container_string(os, c.in), &os);
        EXPECT_EQ(os.str(), c.out);
        std::wostringstream wos;
        EXPECT_EQ(&QUV::escape_container_string(wos, c.in), &wos);
        EXPECT_EQ(wos.str(), widen(c.out));
    }
}

TEST(ZelkOStream, SkipsWhatTheCLocaleCannotEncode) {
    using namespace QUV::Detail::ZelkOStream;
    // The locale is installed before the streams are built, because a stream copies the global
    // locale when it is constructed.
    ScopedGlobalLocale classic(std::locale::classic());
    std::ostringstream os;
    os << std::wstring(L"a\u00e9b\u4e2dc") << '|' << L"x\u00ffy" << '|' << L'Z' << L'\u00e9' << '|';
    // A null wide pointer prints nothing and leaves the stream good, as the check below requires;
    // dropped characters must not set an error either.
    const wchar_t* none = nullptr;
    os << none << std::wstring() << L"";
    EXPECT_EQ(os.str(), "abc|xy|Z|");
    EXPECT_TRUE(os.good());

    // Longer than one conversion buffer.
    std::wstring mixed;
    std::string ascii;
    // Puts 334 euro signs among 1000 letters, so characters are dropped throughout the conversion
    // and every letter must still arrive in order.
    for (int i = 0; i < 1000; ++i) {
        mixed += static_cast<wchar_t>(L'a' + i % 26);
        ascii += static_cast<char>('a' + i % 26);
        if (i % 3 == 0) mixed += L'\u20ac';
    }
    std::ostringstream big;
    big << mixed;
    EXPECT_EQ(big.str(), ascii);
}

TEST(ZelkOStream, EncodesThroughTheGlobalLocale) {
    std::locale utf8;
    // Constructing a locale by name throws when the system lacks it, in which case the test is
    // skipped rather than failed.
    try {
        utf8 = std::locale("C.UTF-8");
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "no C.UTF-8 locale on this machine";
    }
    using namespace QUV::Detail::ZelkOStream;
    ScopedGlobalLocale scoped(utf8);
    std::ostringstream os;
    os << L"a\u00e9" << L'\u20ac';
    EXPECT_EQ(os.str(), "a\xc3\xa9\xe2\x82\xac");

    // 300 two-byte characters cross the 256-byte buffer in the middle of a character.
    std::ostringstream big;
    big << L'x' << std::wstring(300, L'\u00e9');
    // The expected text is 1 + 300 * 2 = 601 bytes, so a character lost, split or repeated at a
    // buffer boundary would show.
    std::string expected = "x";
    for (int i = 0; i < 300; ++i) expected += "\xc3\xa9";
    EXPECT_EQ(big.str(), expected);
}

}  // namespace
