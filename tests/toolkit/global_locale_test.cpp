// An application that sets a global locale grouping digits for its own formatting: the numbers
// the library writes (texts, dumps, log records) stay plain decimal digits, as readers of them
// expect whatever the writer's locale.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "grouping_locale.h"
#include "test_support.h"
#include "zelk/Logger.h"
#include "zelk/RT_FidCache.h"
#include "zelk/RT_Message.h"
#include "zelk/RT_Record.h"
#include "zelk/StatsManager.h"
#include "zelk/private/log_macros.h"
#include "zelk/utils/string.h"

namespace {

#define REQUIRE_GROUPING_LOCALE(g) \
    if (!(g).ok()) GTEST_SKIP() << (g).why()

// Tag 1234567, key KEY and ten values of 100 bytes under ids 1000 to 1009: 1,044 bytes.
QUV::RT_Message big_numbers() {
    QUV::RT_Message m;
    m.set_tag(1234567);
    m.set_key("KEY");
    const std::string v(100, 'v');
    for (int i = 0; i < 10; ++i) m.append(1000 + i, v.data(), 100);
    return m;
}

TEST(GlobalLocale, TextsOfNumbersHaveNoGrouping) {
    zelk_test::GroupingLocale grouping;
    REQUIRE_GROUPING_LOCALE(grouping);
    const struct {
        std::string got, want;
    } cases[] = {
        {QUV::to_string(12345), "12345"},
        {QUV::to_string(-12345), "-12345"},
        {QUV::to_string(4294967295u), "4294967295"},
        {QUV::to_string(static_cast<unsigned short>(65535)), "65535"},
        {QUV::to_string(18446744073709551615ul), "18446744073709551615"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(GlobalLocale, DumpsHaveNoGrouping) {
    zelk_test::GroupingLocale grouping;
    REQUIRE_GROUPING_LOCALE(grouping);
    const QUV::RT_Message m = big_numbers();
    std::ostringstream msg;  // a stream of the application's, in its locale
    msg << m;
    const std::string text = msg.str();
    EXPECT_EQ(text.substr(0, text.find('\n')), "  T:1234567 K:KEY E:0 Flags:UPD:AGB");
    EXPECT_NE(text.find("\n  NumFids = 10 Size = 1044\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n     {NOMAP}[1009] Val = " + std::string(100, 'v') + " Size=100\n"), std::string::npos)
        << text;

    std::ostringstream rec;
    rec << QUV::RT_Record(m);
    EXPECT_NE(rec.str().find("     {NOMAP}[1000] Val = "), std::string::npos) << rec.str();

    // A cache's dump and the statistics, which its figures are part of, into the application's
    // streams; those streams keep their own locale afterwards.
    QUV::RT_FidCache cache("LocaleCache", 5000);
    ASSERT_EQ(cache.apply(m, true, true), QUV::RT_NO_ERROR);
    std::ostringstream dump, stats;
    dump << cache;
    EXPECT_NE(dump.str().find("Items:1/5000 Memory: "), std::string::npos) << dump.str();
    EXPECT_NE(dump.str().find(" used: 1013/"), std::string::npos) << dump.str();
    ASSERT_EQ(QUV::StatsManager::print_stats(time(nullptr), stats), 0);
    EXPECT_NE(stats.str().find("Module: LocaleCache\nItems:1/5000 Memory: "), std::string::npos) << stats.str();
    dump << 1234567;
    EXPECT_NE(dump.str().find("1.234.567"), std::string::npos);
}

TEST(GlobalLocale, LogRecordsHaveNoGrouping) {
    zelk_test::GroupingLocale grouping;
    REQUIRE_GROUPING_LOCALE(grouping);
    zelk_test::LogCapture log;
    ZELK_LOG_P(QUV::ZELK_LOG_WARN, "src/zelk_test", "count " << 1234567 << "\n");
    EXPECT_NE(log.text().find("count 1234567\n"), std::string::npos) << log.text();

    // A record of the library's own: a key that claims 5,000 bytes of a 1,000-byte input.
    std::string wire(1000, '\0');
    wire[6] = 0x13;
    wire[7] = static_cast<char>(0x88);
    QUV::RT_Message m;
    EXPECT_EQ(m.deserialize(wire.data(), static_cast<unsigned>(wire.size())), QUV::RT_E_PROTOCOL);
    EXPECT_NE(log.text().find("Parse overflow! 5008 > 1000 Buf: "), std::string::npos) << log.text().substr(0, 500);

    // The position of a record written into the application's own stream.
    std::ostringstream head;
    ASSERT_TRUE(QUV::Logger::log_hdr_p(&head, QUV::ZELK_LOG_ERROR, "p/q.cxx", 1234));
    EXPECT_NE(head.str().find(" q.cxx:1234 "), std::string::npos) << head.str();
}

}  // namespace
