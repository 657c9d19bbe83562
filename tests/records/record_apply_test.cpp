// Updates applied to records against the model of record storage: every update is applied as far
// as the record can hold it, through the storage, a record handle and a cache alike; by table
// for the cases that matter and by random differential runs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "record_model.h"
#include "record_test_util.h"
#include "test_support.h"
#include "zelk/Logger.h"
#include "zelk/private/RT_RecordInternal.h"

using namespace QUV;
using rec_test::Fields;
using rec_test::make_msg;
using rec_test::text;
using rec_test::value_or_absent;
using zelk_test::RecordModel;

namespace {

// `n` ids from `first` on, each with 255 bytes.
Fields full_ids(int first, int n) {
    Fields f;
    for (int id = first; id < first + n; ++id) f.push_back({id, text(255, static_cast<char>('A' + id % 26))});
    return f;
}

Fields twice(const Fields& f) {
    Fields out = f;
    out.insert(out.end(), f.begin(), f.end());
    return out;
}

Fields operator+(Fields a, const Fields& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

template <typename R>
std::string stale_or_fresh(const R& r) {
    if (!r.is_stale()) return "<fresh>";
    int size = 0;
    const char* t = r.get_stale_reason(&size);
    return std::string(t, static_cast<size_t>(size));
}

struct ApplyCase {
    const char* name;
    RT_Message image;
    RT_Message update;
    bool widen;
    rt_errno result;
    std::vector<std::pair<int, std::string> > expect;  // values afterwards; "<absent>" for none
    const char* stale;                                   // the stale text afterwards
    const char* logged;                                  // nullptr: no WARN
};

RT_Message with_stale(RT_Message m, const char* reason) {
    m.set_stale(true, reason);
    return m;
}

RT_Message with_error(RT_Message m, const char* text) {
    m.set_error(RT_E_NOT_FOUND, text);
    return m;
}

// 253 full slots, an empty slot 254 and a 765-byte key: 65,534 bytes, one short of the limit.
RT_Message one_byte_short() { return make_msg(text(765, 'k'), full_ids(1, 253) + Fields{{254, ""}}); }

std::vector<ApplyCase> apply_cases() {
    std::vector<ApplyCase> cases;
    cases.push_back({"the id cap: known ids and the stale mark are taken, new ids dropped",
                     make_msg("K", full_ids(1, 254)),
                     with_stale(make_msg("", {{10, "new"}, {900, text(255, 'n')}, {901, text(255, 'm')}}), "halted"),
                     true,
                     RT_NO_ERROR,
                     {{10, "new"}, {900, "<absent>"}, {901, "<absent>"}, {11, text(255, 'A' + 11 % 26)}},
                     "halted",
                     "Can not expand record, field_count exceeds 255"});
    cases.push_back({"the id cap: a known id after the dropped one is still set",
                     make_msg("K", full_ids(1, 254)),
                     make_msg("", {{900, "x"}, {5, "five"}, {901, "y"}}),
                     true,
                     RT_NO_ERROR,
                     {{5, "five"}, {900, "<absent>"}, {901, "<absent>"}},
                     nullptr,
                     "Can not expand record, field_count exceeds 255"});
    cases.push_back({"new ids sent twice widen once: 225 ids, 57,602 bytes",
                     make_msg("KK", full_ids(1, 100)),
                     make_msg("", twice(full_ids(101, 125))),
                     true,
                     RT_NO_ERROR,
                     {{101, text(255, 'A' + 101 % 26)}, {225, text(255, 'A' + 225 % 26)}, {1, text(255, 'A' + 1)}},
                     nullptr,
                     nullptr});
    cases.push_back({"a widening near the limit that fits, its ids sent twice",
                     make_msg(text(1000, 'k'), full_ids(1, 200)),
                     with_error(make_msg("", twice(full_ids(201, 50)) + Fields{{3, "3"}}), "gone"),
                     true,
                     RT_NO_ERROR,
                     {{250, text(255, 'A' + 250 % 26)}, {3, "3"}},
                     "gone",
                     nullptr});
    cases.push_back({"a repeated known id grows its slot once, to its longest copy",
                     make_msg(text(64000, 'k'), {{1, "a"}, {2, "b"}}),
                     make_msg("", {{1, text(255, 'x')}, {2, "c"}, {1, "short"}}),
                     false,
                     RT_NO_ERROR,
                     {{1, "short"}, {2, "c"}},
                     nullptr,
                     nullptr});
    cases.push_back({"a value that cannot grow past the limit keeps its old bytes; the rest is taken",
                     one_byte_short(),
                     with_stale(make_msg("", {{1, "x"}, {254, "abc"}, {2, "y"}}), "late"),
                     false,
                     RT_E_LIMIT,
                     {{1, "x"}, {254, ""}, {2, "y"}},
                     "late",
                     "Record image of 65537 bytes exceeds 65535"});
    cases.push_back({"a widening past the limit is left out; known ids and the error text are taken",
                     make_msg(text(65530, 'k'), {{1, "a"}, {2, ""}}),
                     with_error(make_msg("", {{1, "x"}, {400, "vv"}, {2, "y"}, {401, "w"}}), "no room"),
                     true,
                     RT_E_LIMIT,
                     {{1, "x"}, {2, "y"}, {400, "<absent>"}, {401, "<absent>"}},
                     "no room",
                     // 65,533 bytes and the widening's 6: 400, 401 and id 2's longer value.
                     "Record image of 65539 bytes exceeds 65535"});
    cases.push_back({"the last byte is still usable",
                     one_byte_short(),
                     make_msg("", {{254, "a"}}),
                     true,
                     RT_NO_ERROR,
                     {{254, "a"}},
                     nullptr,
                     nullptr});
    return cases;
}

// Storage, a record handle with storage of its own, a handle over its own message and a cache's
// record, each given the same image and update.
TEST(RecordApply, UpdatesAreAppliedAsFarAsTheRecordCanHoldThem) {
    for (const ApplyCase& c : apply_cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(RecordModel::fits(c.image));
        RecordModel model(c.image);
        EXPECT_EQ(model.apply(c.update, c.widen), c.result) << "the model";

        zelk_test::LogCapture log;
        RT_RecordInternal storage(c.image);
        EXPECT_EQ(storage.apply(c.update, c.widen), c.result);
        EXPECT_EQ(zelk_test::storage_differences(storage, model), "");
        for (const auto& e : c.expect) EXPECT_EQ(value_or_absent(storage, e.first), e.second) << "id " << e.first;
        EXPECT_EQ(stale_or_fresh(storage), c.stale ? c.stale : "<fresh>");
        EXPECT_EQ(storage.num_apply_upds, 2u);
        const std::string t = log.text();
        if (c.logged) {
            EXPECT_NE(t.find(c.logged), std::string::npos) << t.substr(0, 500);
        } else {
            EXPECT_EQ(t.find("WARN"), std::string::npos) << t.substr(0, 500);
        }

        RT_Record handle(c.image);
        EXPECT_EQ(handle.apply(c.update, c.widen), c.result);
        EXPECT_EQ(zelk_test::seen_values(handle), zelk_test::expected_values(model));

        // A record holding a message becomes storage on its first update.
        RT_Record over_message;
        int klen = 0;
        const char* key = c.image.get_key(&klen);
        ASSERT_TRUE(over_message.reset(key, klen));
        for (int i = 0; i < c.image.count(); ++i) over_message.set(c.image.get_by_idx(i));
        EXPECT_EQ(over_message.apply(c.update, c.widen), c.result);
        EXPECT_EQ(zelk_test::seen_values(over_message), zelk_test::expected_values(model));

        RT_FidCache cache("apply", 4);
        ASSERT_EQ(cache.apply(c.image, true, c.widen), RT_NO_ERROR);
        RT_Message keyed = c.update;
        keyed.set_key(key, klen);
        EXPECT_EQ(cache.apply(keyed, false, c.widen), c.result);
        std::unique_ptr<RT_Record> cached = cache.find(key, klen);
        ASSERT_NE(cached, nullptr);
        EXPECT_EQ(zelk_test::seen_values(*cached), zelk_test::expected_values(model));
    }
}

// A record over a message whose image can never be storage still takes the stale mark of an
// update it cannot apply, and an empty record stays empty.
TEST(RecordApply, RecordsThatCannotHoldTheirImageTakeTheStaleMark) {
    const std::string key(65535, 'k');
    RT_Record r;
    ASSERT_TRUE(r.reset(key.data(), static_cast<int>(key.size())));
    ASSERT_EQ(r.set(1, "a", 1), RT_NO_ERROR);
    zelk_test::LogCapture log;
    RT_Message stale = make_msg("", {{2, "b"}});
    stale.set_stale(true, "halted");
    EXPECT_EQ(r.apply(stale, true), RT_E_LIMIT);
    EXPECT_EQ(stale_or_fresh(r), "halted");
    EXPECT_EQ(value_or_absent(r, 1), "a");
    EXPECT_EQ(value_or_absent(r, 2), "<absent>");
    EXPECT_EQ(r.apply(with_error(make_msg("", {}), "gone"), true), RT_E_LIMIT);
    EXPECT_EQ(stale_or_fresh(r), "gone");
    EXPECT_EQ(r.apply(make_msg("", {{1, "c"}}), true), RT_E_LIMIT);
    EXPECT_EQ(stale_or_fresh(r), "<fresh>");
    EXPECT_NE(log.text().find("Record image of 65537 bytes exceeds 65535"), std::string::npos) << log.text();

    RT_Record empty;
    EXPECT_EQ(empty.apply(make_msg(key, {{1, "a"}}), true), RT_E_LIMIT);
    EXPECT_TRUE(empty.empty());
}

// Random records and updates over a pool of 300 ids, some keys long enough to reach the image's
// limit, against the model; the fuzz target runs the same for long.
TEST(RecordApply, RandomUpdatesAgreeWithTheModel) {
    const QUV::LogLevel was = QUV::Logger::log_level(QUV::ZELK_LOG_NONE);
    zelk_test::DifferentialTally tally;
    for (uint32_t seed : {1u, 2u, 3u, 29u, 4711u}) {
        zelk_test::SeededChoices choices(seed);
        for (int run = 0; run < 6; ++run) {
            const std::string diff = zelk_test::run_record_differential(choices, 150, &tally);
            ASSERT_EQ(diff, "") << "seed " << seed << " run " << run;
        }
    }
    QUV::Logger::log_level(was);
    // The runs reach what they are for.
    EXPECT_GT(tally.widened, 100u);
    EXPECT_GT(tally.cap_refusals, 20u);
    EXPECT_GT(tally.size_refusals, 5u);
}

}  // namespace
