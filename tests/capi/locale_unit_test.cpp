// The C dump texts of an application that has set a global locale grouping digits: their
// numbers stay plain decimal digits.
#include <gtest/gtest.h>

#include <string>

#include "grouping_locale.h"
#include "quvrt_c.h"

namespace {

// The text of a C dump, freed.
template <class H, class Dump>
std::string dump_of(const H* h, Dump dump) {
    char* text = nullptr;
    int len = 0;
    dump(h, &text, &len);
    const std::string out = text ? std::string(text) : std::string();
    RT_Message_delete_string(text);
    return out;
}

TEST(CLocale, DumpTextsHaveNoGrouping) {
    zelk_test::GroupingLocale grouping;
    if (!grouping.ok()) GTEST_SKIP() << grouping.why();
    RTMessageHandle* m = RT_Message_new();
    RT_Message_set_key(m, "KEY");
    rt_errno_c err;
    const std::string v(100, 'v');
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(RT_Message_append_str(m, 1000 + i, v.c_str(), &err));
    const std::string msg = dump_of(m, RT_Message_to_string);
    EXPECT_NE(msg.find("\n  NumFids = 10 Size = 1044\n"), std::string::npos) << msg;
    EXPECT_NE(msg.find("\n     {NOMAP}[1009] Val = "), std::string::npos) << msg;

    RTRecordHandle* r = RT_Record_new_from_msg(m);
    const std::string rec = dump_of(r, RT_Record_to_string);
    EXPECT_NE(rec.find("     {NOMAP}[1009] Val = "), std::string::npos) << rec;
    RT_Record_delete(r);
    RT_Message_delete(m);
}

}  // namespace
