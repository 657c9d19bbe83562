// Record storage: layout, slot growth, updates with widening, texts, limits of the 16-bit
// offsets, copies and the text dump.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "record_test_util.h"
#include "test_support.h"
#include "zelk/RT_Message.h"
#include "zelk/RT_Record.h"
#include "zelk/Schema.h"
#include "zelk/private/RT_RecordInternal.h"

using namespace QUV;

namespace {

using rec_test::Fields;
using rec_test::make_msg;
using rec_test::text;
using rec_test::value_or_absent;

// Takes everything up to used: key, length bytes and the leftovers behind shortened values. Spare
// capacity is left out. The explicit length keeps zero bytes, which stand for empty values, from
// ending the string early.
std::string bytes(const RT_RecordInternal& r) { return std::string(reinterpret_cast<const char*>(r.data), r.used); }

// There is one more offset than there are ids: entry i is where slot i starts and the last entry
// is where the final slot ends, so it equals used. The first entry equals the key size.
std::vector<unsigned> offsets(const RT_RecordInternal& r) {
    return std::vector<unsigned>(r.offsets, r.offsets + r.num_fids() + 1);
}

// The count is read under the mutex of the default schema store. Tests compare counts before and
// after a step to see that a record takes or gives back exactly one reference.
uint32_t holders(const SchemaEntry* e) {
    pthread_mutex_lock(&s_default_schema_mtx);
    const uint32_t n = e->ref_count();
    pthread_mutex_unlock(&s_default_schema_mtx);
    return n;
}

// The six process-wide counters, read before and after an operation.
struct Counters {
    // The order matters: now() and since() fill these by position, so a counter added or moved
    // here has to move in both of them as well.
    uint32_t schema_exps, field_exps, capacity_exps, field_bytes, capacity_bytes, copies;
    static Counters now() {
        return {RT_RecordInternal::num_schema_expansions.load(), RT_RecordInternal::num_field_expansions.load(),
                RT_RecordInternal::num_capacity_expansions.load(), RT_RecordInternal::size_field_expansions.load(),
                RT_RecordInternal::size_capacity_expansions.load(), RT_RecordInternal::num_copy_constructions.load()};
    }
    // The counters run on through the whole process, so tests look only at differences. Unsigned
    // subtraction gives the right difference even if a counter wraps between the two readings.
    Counters since(const Counters& b) const {
        return {schema_exps - b.schema_exps,   field_exps - b.field_exps,         capacity_exps - b.capacity_exps,
                field_bytes - b.field_bytes, capacity_bytes - b.capacity_bytes, copies - b.copies};
    }
};

}  // namespace

TEST(RecordStorage, SmallRecordLayout) {
    // Fields arrive out of order; slots follow the ascending ids of the schema.
    RT_Message m = make_msg("AB", {{3, "xy"}, {1, ""}});
    RT_RecordInternal r(m);
    EXPECT_EQ(r.num_fids(), 2u);
    EXPECT_EQ(r.schema->fids[0], 1);
    EXPECT_EQ(r.schema->fids[1], 3);
    // Key "AB", then id 1 as a lone length byte of 0, then id 3 as length 2 and its two
    // characters. The length of 6 is passed because the image contains a zero byte.
    EXPECT_EQ(bytes(r), std::string("\x41\x42\x00\x02\x78\x79", 6));
    // The key ends at 2, the empty slot takes one byte up to 3, and "xy" with its length byte
    // takes three up to 6.
    EXPECT_EQ(offsets(r), (std::vector<unsigned>{2, 3, 6}));
    EXPECT_EQ(r.used, 6u);
    EXPECT_EQ(r.cap, 6u);  // key 2 + message slots 4 + 4/8
    EXPECT_EQ(r.key_size, 2);
    EXPECT_EQ(r.hash, 0u);
    EXPECT_EQ(r.flags, 0);
    // Building from a message counts as the first update, so a later apply brings this to 2.
    EXPECT_EQ(r.num_apply_upds, 1u);
    EXPECT_EQ(r.next, nullptr);
    EXPECT_EQ(r.prev, nullptr);
    EXPECT_FALSE(r.is_stale());
    EXPECT_FALSE(r.is_permissioned());
    // The 4 is two bytes for each of the two ids, counted on top of the struct and the data block.
    EXPECT_EQ(r.bytes_used(), sizeof(RT_RecordInternal) + 4 + 6);
    EXPECT_EQ(r.bytes_allocated(), sizeof(RT_RecordInternal) + 4 + r.cap);

    int size = -1;
    const char* p = r.get(1, &size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(size, 0);
    // An id with an empty value exists and gives a non-null pointer with size 0. An absent id also
    // gives size 0, so only the pointer or exists() tells the two apart.
    EXPECT_TRUE(r.exists(1));
    EXPECT_FALSE(r.exists(2));
    EXPECT_EQ(r.get(2, &size), nullptr);
    EXPECT_EQ(size, 0);
    // Ids that only share the low 16 bits with a schema id are not in it.
    EXPECT_FALSE(r.exists(65536 + 3));
    // Cut to 16 bits, 65539 would become 3 and find "xy", so the range check has to come before
    // any narrowing.
    EXPECT_EQ(r.get(65536 + 3, &size), nullptr);
    EXPECT_EQ(r.get(-1, &size), nullptr);

    int fid = -1;
    // These are the nearest indexes on either side of the valid 0 and 1. Both outputs are preset
    // to -1, so the zeros expected below must have been written by the call.
    for (int idx : {-1, 2}) {
        size = -1;
        EXPECT_EQ(r.get_by_idx(idx, &fid, &size), nullptr);
        EXPECT_EQ(fid, 0);
        EXPECT_EQ(size, 0);
    }
    p = r.get_by_idx(1, &fid, &size);
    EXPECT_EQ(fid, 3);
    EXPECT_EQ(std::string(p, static_cast<size_t>(size)), "xy");
}

// A slot is a length byte plus the longest value it has had to hold. Growing one shifts the slots
// behind it; a shorter value only changes the length byte and the leading characters.
TEST(RecordStorage, SlotsGrowForLongerValuesAndKeepTheirSizeForShorterOnes) {
    RT_Message m = make_msg("K", {{1, "ab"}, {2, "cd"}, {3, "ef"}});
    RT_RecordInternal r(m);
    ASSERT_EQ(r.cap, 11u);  // 1 + 9 + 9/8
    ASSERT_EQ(r.used, 10u);

    const Counters before = Counters::now();
    // Slot 2 goes from 3 bytes to 5, which takes used from 10 to 12 and moves slot 3 from offset 7
    // to 9.
    EXPECT_EQ(r.set(2, "wxyz", 4), RT_NO_ERROR);
    const Counters grown = Counters::now().since(before);
    EXPECT_EQ(grown.field_exps, 1u);
    EXPECT_EQ(grown.field_bytes, 2u);
    EXPECT_EQ(grown.capacity_exps, 1u);  // 12 bytes needed, 11 held: 11 + 2 + 8
    EXPECT_EQ(grown.capacity_bytes, 10u);
    EXPECT_EQ(r.cap, 21u);
    // The literals are split after a length byte wherever the value starts with a hex digit:
    // "\x02ab" would be read as one long escape instead of a 2 followed by "ab".
    EXPECT_EQ(bytes(r), std::string("K\x02" "ab\x04wxyz\x02" "ef", 12));
    EXPECT_EQ(offsets(r), (std::vector<unsigned>{1, 4, 9, 12}));

    // Shorter value: same slot, the rest is a gap.
    EXPECT_EQ(r.set(2, "q", 1), RT_NO_ERROR);
    // Only the length byte and the first character change; "xyz" stays behind as dead bytes.
    // Readers must go by the length byte, never by the distance between offsets.
    EXPECT_EQ(bytes(r), std::string("K\x02" "ab\x01qxyz\x02" "ef", 12));
    EXPECT_EQ(offsets(r), (std::vector<unsigned>{1, 4, 9, 12}));
    EXPECT_EQ(value_or_absent(r, 2), "q");
    EXPECT_EQ(value_or_absent(r, 3), "ef");

    // Growth inside the spare capacity moves nothing to a new block.
    const Counters mid = Counters::now();
    // One more byte brings used to 13 of the 21 held, so the later slots shift within the block.
    // Slot 2 keeps all 5 bytes, gap included.
    EXPECT_EQ(r.set(1, "abc", 3), RT_NO_ERROR);
    const Counters d = Counters::now().since(mid);
    EXPECT_EQ(d.field_exps, 1u);
    EXPECT_EQ(d.capacity_exps, 0u);
    EXPECT_EQ(bytes(r), std::string("K\x03" "abc\x01qxyz\x02" "ef", 13));
    EXPECT_EQ(offsets(r), (std::vector<unsigned>{1, 5, 10, 13}));
}

// Every value length reaches its slot intact and leaves its neighbours alone, written in
// place or through growth, from a message as decoded (slots back to back) or one whose values
// were replaced in place (slots with gaps).
TEST(RecordStorage, ApplyWritesEveryValueLengthExactly) {
    const std::string wide(255, 'w');
    for (bool gaps : {false, true}) {
        for (bool grow : {false, true}) {
            // Growing starts from an empty slot and lengthens it by one byte a round, so each
            // value after the first needs growth. Shrinking starts with a full slot of 255, so
            // every value is written in place.
            RT_Message image = make_msg("K", {{1, "left"}, {2, grow ? std::string() : wide}, {3, "right"}});
            RT_RecordInternal r(image);
            for (int len = 0; len <= 255; ++len) {
                const int n = grow ? len : 255 - len;
                std::string v(static_cast<size_t>(n), 'a');
                // The pattern depends on position and length: for n = 3 it gives "dkr", for n = 4
                // "elsz". Each round differs from the last in every shared position, so bytes left
                // over or copied one place off show up.
                for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<char>('a' + (i * 7 + n) % 26);
                RT_Message m = make_msg("", {{1, gaps ? "LEFT!" : "left"}, {2, v}, {3, "right"}});
                if (gaps) ASSERT_EQ(m.set(1, "left", 4), RT_NO_ERROR);  // shorter in place: a gap
                ASSERT_EQ(r.apply(m, false), RT_NO_ERROR);
                const std::string where = std::string(gaps ? "gaps" : "packed") + (grow ? ", growing" : ", shrinking") +
                                          ", length " + std::to_string(n);
                EXPECT_EQ(value_or_absent(r, 2), v) << where;
                EXPECT_EQ(value_or_absent(r, 1), "left") << where;
                EXPECT_EQ(value_or_absent(r, 3), "right") << where;
            }
        }
    }
}

// The two calls report differently. set answers with an error code, while check_and_set answers 1
// for an equal value, 0 for a value it wrote, -1 for an id outside the schema and the error code
// for bad input.
TEST(RecordStorage, SetAndCheckAndSetResults) {
    RT_Message m = make_msg("K", {{1, "ab"}, {4, ""}});
    RT_RecordInternal r(m);
    const std::string before = bytes(r);
    // One byte more than the length byte of a slot can express.
    const std::string long_value = text(256, 'v');
    struct Case {
        const char* what;
        int fid;
        const char* value;
        int size;
        rt_errno set_rc;
        int check_rc;
    } cases[] = {
        {"id outside the schema", 2, "zz", 2, RT_E_NOT_FOUND, -1},
        {"id beyond 16 bits", 65536 + 1, "zz", 2, RT_E_NOT_FOUND, -1},
        {"value over 255 bytes", 1, long_value.data(), 256, RT_E_LIMIT, RT_E_LIMIT},
        {"negative size", 1, "ab", -1, RT_E_INVAL, RT_E_INVAL},
        {"null value with a size", 1, nullptr, 2, RT_E_INVAL, RT_E_INVAL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(r.set(c.fid, c.value, c.size), c.set_rc) << c.what;
        EXPECT_EQ(r.check_and_set(c.fid, c.value, c.size), c.check_rc) << c.what;
        // A refused call has to leave the whole image untouched, not just the value, so the raw
        // bytes are compared after every case.
        EXPECT_EQ(bytes(r), before) << c.what;
    }

    EXPECT_EQ(r.check_and_set(1, "ab", 2), 1);
    EXPECT_EQ(r.check_and_set(4, "", 0), 1);
    // A null pointer is accepted when the size is 0 and counts as the empty value, unlike the null
    // with size 2 in the table.
    EXPECT_EQ(r.check_and_set(4, nullptr, 0), 1);
    EXPECT_EQ(bytes(r), before);
    EXPECT_EQ(r.check_and_set(1, "xy", 2), 0);
    EXPECT_EQ(value_or_absent(r, 1), "xy");
    // "x" is the start of the stored "xy", so comparing only the given bytes would report them
    // equal. The lengths have to be compared too.
    EXPECT_EQ(r.check_and_set(1, "x", 1), 0);
    EXPECT_EQ(value_or_absent(r, 1), "x");
    EXPECT_EQ(r.check_and_set(4, "new", 3), 0);
    EXPECT_EQ(value_or_absent(r, 4), "new");
}

TEST(RecordStorage, AValueTakenFromTheSameRecordSurvivesTheGrowthThatMovesIt) {
    const std::string big = text(200, 'b');
    RT_Message m = make_msg("K", {{1, "a"}, {2, big}});
    RT_RecordInternal r(m);
    int size;
    // The pointer leads into the record's own block. Growing slot 1 moves those bytes and replaces
    // the block, so set must secure the value before it shifts or frees anything.
    const char* p = r.get(2, &size);
    // Slot 1 grows by 199 bytes: the block is reallocated and slot 2 shifts.
    ASSERT_EQ(r.set(1, p, size), RT_NO_ERROR);
    EXPECT_EQ(value_or_absent(r, 1), big);
    EXPECT_EQ(value_or_absent(r, 2), big);
    // The pointer is fetched again because the growth made the earlier one invalid. This time the
    // source sits in slot 1 and the 50 bytes fit into slot 2's 201, so nothing moves during the
    // write.
    p = r.get(1, &size);
    ASSERT_EQ(r.set(2, p + 100, 50), RT_NO_ERROR);
    EXPECT_EQ(value_or_absent(r, 2), text(50, 'b'));
}

TEST(RecordStorage, ApplyWithANewIdWidensTheSchemaAndCarriesEveryValue) {
    RT_Message base = make_msg("K", {{1, "one"}, {2, "two"}, {9, "nine"}});
    RT_RecordInternal r(base);
    ASSERT_EQ(r.set(2, "t", 1), RT_NO_ERROR);  // leaves a gap that the rebuild keeps
    const SchemaEntry* old_schema = r.schema;
    // Taken before the update so that the release of the old schema can be seen as one holder
    // fewer.
    const uint32_t old_holders = holders(old_schema);

    const Counters before = Counters::now();
    // One update mixes a longer known value, a new id and a shorter known value, out of id order.
    // It should cost a single schema expansion.
    RT_Message upd = make_msg("", {{9, "NINE!"}, {5, "five"}, {1, "1"}});
    EXPECT_EQ(r.apply(upd, true), RT_NO_ERROR);
    EXPECT_EQ(Counters::now().since(before).schema_exps, 1u);
    ASSERT_NE(r.schema, old_schema);
    EXPECT_EQ(holders(old_schema), old_holders - 1);
    // The widened record is the sole holder of the schema for ids 1, 2, 5 and 9. This holds only
    // while no other live record uses that same set of ids.
    EXPECT_EQ(holders(r.schema), 1u);
    EXPECT_EQ(std::vector<unsigned short>(r.schema->fids, r.schema->fids + r.num_fids()),
              (std::vector<unsigned short>{1, 2, 5, 9}));
    EXPECT_EQ(value_or_absent(r, 1), "1");
    EXPECT_EQ(value_or_absent(r, 2), "t");
    EXPECT_EQ(value_or_absent(r, 5), "five");
    EXPECT_EQ(value_or_absent(r, 9), "NINE!");
    EXPECT_EQ(r.num_apply_upds, 2u);
    int key_size;
    EXPECT_EQ(std::string(r.get_key(&key_size), 1), "K");
    EXPECT_EQ(key_size, 1);
    // Old slot sizes are kept (slot 1 of 4 bytes now holds 1, slot 2 of 4 holds 1).
    EXPECT_EQ(bytes(r), std::string("K\x01" "1ne\x01" "two\x04" "five\x05NINE!", 20));
    // Slots 1 and 2 keep 4 bytes each, new id 5 takes 5, and id 9 grows from 5 to 6 for "NINE!": 1
    // + 4 + 4 + 5 + 6 = 20.
    EXPECT_EQ(offsets(r), (std::vector<unsigned>{1, 5, 9, 14, 20}));

    // Without widening the unknown id is dropped and the others are set.
    RT_Message upd2 = make_msg("", {{7, "seven"}, {5, "5"}});
    EXPECT_EQ(r.apply(upd2, false), RT_NO_ERROR);
    EXPECT_FALSE(r.exists(7));
    EXPECT_EQ(value_or_absent(r, 5), "5");
    EXPECT_EQ(r.num_fids(), 4u);
}

TEST(RecordStorage, ApplyKeepsTheStaleTextInStepWithTheMessage) {
    RT_Message m = make_msg("K", {{1, "a"}});
    m.set_permissions("perm");
    RT_RecordInternal r(m);
    ASSERT_TRUE(r.is_permissioned());

    // The steps run on one record and their order matters: each plain update follows a step that
    // left a stale text, and so shows that the mark and its text are cleared.
    struct Step {
        const char* what;
        bool error, stale;
        const char* text;
        bool expect_stale;
        const char* expect_reason;
    } steps[] = {
        {"error with an empty description", true, false, "", true, ""},
        {"plain update", false, false, nullptr, false, nullptr},
        {"stale update", false, true, "feed down", true, "feed down"},
        {"error wins over stale", true, true, "gone", true, "gone"},
        {"plain update again", false, false, nullptr, false, nullptr},
    };
    for (const Step& s : steps) {
        RT_Message u = make_msg("", {{1, "b"}});
        // When both marks are set the stale mark gets a text of its own, so finding "gone"
        // afterwards can only come from the error.
        if (s.stale) u.set_stale(true, s.error ? "stale text" : s.text);
        if (s.error) u.set_error(RT_E_NOT_FOUND, s.text);
        EXPECT_EQ(r.apply(u, false), RT_NO_ERROR);
        EXPECT_EQ(r.is_stale(), s.expect_stale) << s.what;
        int size = -1;
        const char* reason = r.get_stale_reason(&size);
        if (s.expect_reason) {
            ASSERT_NE(reason, nullptr) << s.what;
            EXPECT_EQ(std::string(reason, static_cast<size_t>(size)), s.expect_reason) << s.what;
        } else {
            EXPECT_EQ(reason, nullptr) << s.what;
            EXPECT_EQ(size, 0) << s.what;
        }
        int psize;
        const char* perms = r.get_permissions(&psize);
        // The updates carry no permissions, and that must not clear the ones the record already
        // has, unlike the stale text, which follows every update.
        ASSERT_NE(perms, nullptr) << s.what;
        EXPECT_EQ(std::string(perms, static_cast<size_t>(psize)), "perm") << s.what;
    }
}

TEST(RecordStorage, TextsKeepAtMostTheirFirst255Bytes) {
    RT_RecordInternal r(make_msg("K", {{1, "a"}}));
    // The sizes lie on both sides of the 255 limit and of multiples of 256. A length merely cut to
    // one byte would turn 256 and 512 into 0 and 300 into 44 instead of stopping at 255.
    for (size_t n : {0u, 150u, 200u, 255u, 256u, 300u, 511u, 512u}) {
        std::string t;
        for (size_t i = 0; i < n; ++i) t.push_back(static_cast<char>('a' + i % 26));
        const std::string kept = t.substr(0, 255);
        int size = -1;
        r.set_stale(true, t.data(), static_cast<int>(n));
        const char* p = r.get_stale_reason(&size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(p, static_cast<size_t>(size)), kept) << n;
        // The text is terminated right after the kept bytes, also when it was cut, so it can be
        // used as a C string.
        EXPECT_EQ(p[size], '\0');
        r.set_permissions(t.data(), static_cast<int>(n));
        p = r.get_permissions(&size);
        EXPECT_EQ(std::string(p, static_cast<size_t>(size)), kept) << n;
    }
    r.set_stale(false, "x", 1);
    EXPECT_FALSE(r.is_stale());
    // A null text means different things to the two setters: here the record is still marked
    // stale, while null permissions below take the permissions away.
    r.set_stale(true, nullptr, 0);
    EXPECT_TRUE(r.is_stale());
    r.set_permissions(nullptr, 0);
    EXPECT_FALSE(r.is_permissioned());

    // Texts from a message are held to the same bound.
    RT_Message m = make_msg("K", {});
    const std::string long_text = text(300, 'p');
    m.set_permissions(long_text.data(), 300);
    m.set_stale(true, long_text.data(), 300);
    RT_RecordInternal from_msg(m);
    int size;
    from_msg.get_permissions(&size);
    EXPECT_EQ(size, 255);
    from_msg.get_stale_reason(&size);
    EXPECT_EQ(size, 255);
}

TEST(RecordStorage, ToMessageWritesKeyTextsAndEverySlotInIdOrder) {
    RT_Message m = make_msg("IBM", {{22, "101.5"}, {3, ""}, {7, "x"}});
    m.set_permissions("P1");
    RT_RecordInternal r(m);
    r.set_stale(true, "late", 4);

    RT_Message out;
    // The tag is something to_message does not write, so its survival shows that the target is
    // filled without being cleared. A caller reusing a message has to clear it first.
    out.set_tag(42);
    r.to_message(&out);
    EXPECT_STREQ(out.get_key(), "IBM");
    EXPECT_EQ(out.get_tag(), 42);  // not cleared first
    EXPECT_TRUE(out.is_permissioned());
    EXPECT_STREQ(out.get_permissions(), "P1");
    EXPECT_TRUE(out.is_stale());
    EXPECT_STREQ(out.get_stale_reason(), "late");
    EXPECT_TRUE(out.is_response());
    EXPECT_TRUE(out.is_complete());
    ASSERT_EQ(out.count(), 3);
    const std::pair<int, std::string> expect[] = {{3, ""}, {7, "x"}, {22, "101.5"}};
    for (int i = 0; i < 3; ++i) {
        RT_FidField f = out.get_by_idx(i);
        EXPECT_EQ(f.fid, expect[i].first);
        // An empty slot is still written as a field with a non-null pointer, so the receiver can
        // tell an empty value from a missing one.
        ASSERT_NE(f.data.ptr, nullptr);
        EXPECT_EQ(f.data.to_string(), expect[i].second);
    }
}

TEST(RecordStorage, WideningStopsShortOf255Ids) {
    Fields many;
    for (int id = 1; id <= 254; ++id) many.push_back({id, "v"});
    RT_RecordInternal r(make_msg("K", many));
    const SchemaEntry* schema = r.schema;

    zelk_test::LogCapture log;
    // The new id would make 255 ids, and that is already refused: widening ends at 254. Dropping
    // an id for this reason is not an error, so the result is RT_NO_ERROR and only the log tells
    // of it.
    EXPECT_EQ(r.apply(make_msg("", {{1, "z"}, {300, "new"}, {2, "y"}}), true), RT_NO_ERROR);
    EXPECT_EQ(r.schema, schema);
    EXPECT_EQ(value_or_absent(r, 1), "z");
    EXPECT_EQ(value_or_absent(r, 2), "y");
    EXPECT_FALSE(r.exists(300));
    std::string t = log.text();
    // The text shows "upds: 2" because the update is counted before the widening is tried.
    EXPECT_NE(t.find("Can not expand record, field_count exceeds 255 Current rec:R: key(1): K upds: 2 num_fids: 254"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find(" Msg:  T:0 K: E:0"), std::string::npos) << t;

    // Six new ids make 260: the store caps the list first, then the record refuses it.
    Fields six;
    for (int id = 1000; id < 1006; ++id) six.push_back({id, "n"});
    six.push_back({3, "w"});
    // The capture keeps the first update's warning too, so only the text past this mark is
    // searched. Otherwise the old warning would be found and the order check would mean nothing.
    const size_t mark = t.size();
    EXPECT_EQ(r.apply(make_msg("", six), true), RT_NO_ERROR);
    EXPECT_EQ(r.schema, schema);
    EXPECT_EQ(value_or_absent(r, 3), "w");
    t = log.text().substr(mark);
    const size_t store_error = t.find("SchemaCache: NUM_FIDS > 255 260 capping to 255");
    const size_t warn = t.find("Can not expand record, field_count exceeds 255");
    ASSERT_NE(store_error, std::string::npos) << t;
    ASSERT_NE(warn, std::string::npos) << t;
    EXPECT_LT(store_error, warn);
}

TEST(RecordStorage, ImagesBeyond65535BytesAreRefusedWithoutHarm) {
    // A server may send a 1000-byte key and 254 values of 255 bytes: 66,024 bytes of image.
    Fields full;
    for (int id = 1; id <= 254; ++id) full.push_back({id, text(255, static_cast<char>('A' + id % 26))});
    const RT_Message huge = make_msg(text(1000, 'k'), full);
    EXPECT_FALSE(RT_RecordInternal::fits(huge));
    // Each full value costs 256 bytes with its length byte: 1000 + 254 * 256 = 66024.
    EXPECT_EQ(RT_RecordInternal::image_size(huge), 1000u + 254u * 256u);
    {
        zelk_test::LogCapture log;
        // Storage cannot exist without its image, so its constructor throws. The handle below
        // turns that into an empty record, and apply on an empty handle into RT_E_LIMIT.
        EXPECT_THROW(RT_RecordInternal r(huge), std::length_error);
        RT_Record rec(huge);
        EXPECT_TRUE(rec.empty());
        EXPECT_EQ(rec.rec, nullptr);
        RT_Record applied;
        EXPECT_EQ(applied.apply(huge, true), RT_E_LIMIT);
        EXPECT_TRUE(applied.empty());
        EXPECT_NE(log.text().find("Record image of 66024 bytes exceeds 65535, refused: key(1000) fids: 254"),
                  std::string::npos)
            << log.text();
    }

    // Exactly 65535 bytes fit and fill every offset; one byte more does not.
    const RT_Message edge = make_msg(text(511, 'k'), full);
    ASSERT_TRUE(RT_RecordInternal::fits(edge));
    RT_RecordInternal r(edge);
    EXPECT_EQ(r.used, 65535u);
    EXPECT_EQ(r.offsets[254], 65535u);
    EXPECT_EQ(value_or_absent(r, 254), full.back().second);
    EXPECT_FALSE(RT_RecordInternal::fits(make_msg(text(512, 'k'), full)));

    // A repeated id makes one slot: only that one counts.
    RT_Message dup = make_msg(text(65535 - 256, 'k'), {{1, text(255, 'a')}, {1, text(255, 'b')}});
    EXPECT_TRUE(RT_RecordInternal::fits(dup));
    RT_RecordInternal from_dup(dup);
    EXPECT_EQ(from_dup.used, 65535u);
}

TEST(RecordStorage, GrowthPastTheLimitIsLeftOutAndTheRestTaken) {
    // 253 full slots, an empty slot 254 and a 765-byte key: 65,534 bytes.
    Fields fields;
    for (int id = 1; id <= 253; ++id) fields.push_back({id, text(255, 'f')});
    fields.push_back({254, ""});
    RT_RecordInternal r(make_msg(text(765, 'k'), fields));
    ASSERT_EQ(r.used, 65534u);
    r.set_stale(true, "old", 3);
    const std::vector<unsigned> offs = offsets(r);
    const SchemaEntry* schema = r.schema;

    // The slot would grow from 1 byte to 3 and used to 65536, one past the limit.
    EXPECT_EQ(r.set(254, "ab", 2), RT_E_LIMIT);
    EXPECT_EQ(r.check_and_set(254, "ab", 2), RT_E_LIMIT);

    zelk_test::LogCapture log;
    struct Case {
        const char* what;
        Fields fields;
        bool widen;
        rt_errno result;
    } cases[] = {
        {"known id grows by 3", {{1, "x"}, {254, "abc"}}, false, RT_E_LIMIT},
        // A record of 254 ids takes no new id, whatever room is left.
        {"new id while widening", {{1, "y"}, {400, "v"}}, true, RT_NO_ERROR},
    };
    // Starts at 1 for the construction. Every apply counts, including one that returns RT_E_LIMIT.
    uint32_t updates = 1;
    for (const Case& c : cases) {
        RT_Message u = make_msg("", c.fields);
        u.set_stale(true, "new");
        EXPECT_EQ(r.apply(u, c.widen), c.result) << c.what;
        EXPECT_EQ(value_or_absent(r, 1), c.fields[0].second) << c.what;
        EXPECT_EQ(value_or_absent(r, 254), "") << c.what;
        EXPECT_FALSE(r.exists(400)) << c.what;
        // Id 1 already has a full slot, so its new value moves nothing, and a growth that was
        // refused must not have shifted any offset either.
        EXPECT_EQ(offsets(r), offs) << c.what;
        EXPECT_EQ(r.schema, schema) << c.what;
        EXPECT_EQ(r.num_apply_upds, ++updates) << c.what;
        EXPECT_EQ(std::string(r.get_stale_reason(nullptr)), "new") << c.what;
    }
    EXPECT_NE(log.text().find("Record image of 65537 bytes exceeds 65535"), std::string::npos) << log.text();

    // Without widening the new id is dropped and costs nothing.
    EXPECT_EQ(r.apply(make_msg("", {{400, "v"}, {1, "x"}}), false), RT_NO_ERROR);
    EXPECT_EQ(value_or_absent(r, 1), "x");
    // The last byte is still usable.
    EXPECT_EQ(r.set(254, "a", 1), RT_NO_ERROR);
    EXPECT_EQ(r.used, 65535u);
    EXPECT_EQ(r.offsets[254], 65535u);
    EXPECT_EQ(value_or_absent(r, 254), "a");

    // A direct widening that would outgrow the offsets leaves the storage alone.
    RT_RecordInternal full(make_msg(text(65535 - 512, 'k'), {{1, text(255, 'a')}, {2, text(255, 'b')}}));
    ASSERT_EQ(full.used, 65535u);
    const std::string full_image = bytes(full);
    const SchemaEntry* full_schema = full.schema;
    EXPECT_FALSE(full.expand(make_msg("", {{3, "v"}})));
    EXPECT_EQ(bytes(full), full_image);
    EXPECT_EQ(full.schema, full_schema);
    // A failed widening must not keep a reference to either schema by mistake; the record still
    // holds its old one exactly once.
    EXPECT_EQ(holders(full_schema), 1u);
}

TEST(RecordStorage, CapacityStopsAtTheLimitOfTheOffsets) {
    // Each way of sizing a block would ask for more than 65535 bytes here: the headroom of a
    // new image, a slot's growth (its need plus 8) and a widening (its growth plus an eighth).
    // The block stops at the limit and every byte up to it stays usable.
    const std::string v254 = text(254, 'v'), v255 = text(255, 'x');
    Fields full;
    for (int id = 1; id <= 254; ++id) full.push_back({id, text(255, 'f')});
    struct Case {
        const char* what;
        RT_Message image;
        Fields update;  // applied with widening
        uint32_t used;
        int fid;  // a field to read back
        std::string value;
    };
    // Built: an eighth of 65024 slot bytes would lead to 73663. Growing: 65278 bytes gain 254 and
    // 3, ending at exactly 65535. Widened: 65277 bytes gain a slot of 255, ending at 65532, and
    // the eighth of 31 would go past the limit.
    const Case cases[] = {
        {"built", make_msg(text(511, 'k'), full), {}, 65535, 254, text(255, 'f')},
        {"a slot grows", make_msg(text(65275, 'k'), {{1, "a"}, {2, ""}}), {{1, v255}, {2, "abc"}}, 65535, 1, v255},
        {"widened", make_msg(text(65275, 'k'), {{1, "a"}}), {{400, v254}}, 65532, 400, v254},
    };
    for (const Case& c : cases) {
        RT_RecordInternal r(c.image);
        EXPECT_EQ(r.apply(make_msg("", c.update), true), RT_NO_ERROR) << c.what;
        EXPECT_EQ(r.cap, 65535u) << c.what;
        EXPECT_EQ(r.used, c.used) << c.what;
        EXPECT_EQ(value_or_absent(r, c.fid), c.value) << c.what;
        EXPECT_EQ(r.bytes_allocated(), sizeof(RT_RecordInternal) + 2 * r.num_fids() + 65535u) << c.what;
    }
}

TEST(RecordStorage, EmptyKeyAndNoFieldsStillOwnsABlock) {
    RT_RecordInternal r(make_msg("", {}));
    // With nothing to store there is still one offset, the end offset 0, so code that reads
    // offsets[num_fids()] needs no special case.
    EXPECT_NE(r.offsets, nullptr);
    EXPECT_EQ(r.used, 0u);
    EXPECT_EQ(r.cap, 0u);
    EXPECT_EQ(r.num_fids(), 0u);
    EXPECT_EQ(r.offsets[0], 0u);
    int size = -1;
    EXPECT_NE(r.get_key(&size), nullptr);
    EXPECT_EQ(size, 0);
    // set never adds an id; only an apply with widening does, as the next call shows starting from
    // an empty schema.
    EXPECT_EQ(r.set(1, "a", 1), RT_E_NOT_FOUND);
    EXPECT_EQ(r.apply(make_msg("", {{1, "a"}}), true), RT_NO_ERROR);
    EXPECT_EQ(value_or_absent(r, 1), "a");
    RT_RecordInternal none(make_msg("", {}));
    RT_RecordInternal copy(none);
    EXPECT_NE(copy.offsets, nullptr);
    EXPECT_EQ(copy.used, 0u);
}

TEST(RecordStorage, CopiesAreDeepAndShareTheSchema) {
    RT_Message m = make_msg("AB", {{3, "xy"}, {1, ""}});
    m.set_permissions("P");
    m.set_stale(true, "S");
    RT_RecordInternal r(m);
    // Values no constructor would produce, so finding them in the copy shows they were carried
    // over and not set afresh.
    r.hash = 77;
    r.num_apply_upds = 5;
    const uint32_t h = holders(r.schema);

    const Counters before = Counters::now();
    RT_RecordInternal c(r);
    EXPECT_EQ(Counters::now().since(before).copies, 1u);
    EXPECT_EQ(c.schema, r.schema);
    EXPECT_EQ(holders(r.schema), h + 1);
    EXPECT_NE(c.data, r.data);
    EXPECT_EQ(bytes(c), bytes(r));
    EXPECT_EQ(offsets(c), offsets(r));
    EXPECT_EQ(c.cap, r.cap);
    EXPECT_EQ(c.hash, 77u);
    EXPECT_EQ(c.num_apply_upds, 5u);
    // The texts are owned by each record separately; sharing the pointer would leave one of the
    // two with freed memory.
    EXPECT_NE(c.get_permissions(nullptr), r.get_permissions(nullptr));
    EXPECT_STREQ(c.get_permissions(nullptr), "P");
    EXPECT_STREQ(c.get_stale_reason(nullptr), "S");
    // The longer value makes the copy grow and shift its slots, which would damage the original if
    // they shared a block.
    EXPECT_EQ(c.set(3, "changed", 7), RT_NO_ERROR);
    EXPECT_EQ(value_or_absent(r, 3), "xy");

    // Assignment copies and swaps: links and hash stay with the object.
    RT_RecordInternal other(make_msg("Z", {{5, "five"}}));
    other.hash = 9;
    other.next = &r;
    const SchemaEntry* other_schema = other.schema;
    const uint32_t other_holders = holders(other_schema);
    other = c;
    EXPECT_EQ(other.hash, 9u);
    EXPECT_EQ(other.next, &r);
    EXPECT_EQ(other.schema, c.schema);
    // Assignment gives back the reference to the schema the target had before.
    EXPECT_EQ(holders(other_schema), other_holders - 1);
    EXPECT_EQ(value_or_absent(other, 3), "changed");
    // The update count comes along with the contents. It is still 5 although the copy was changed
    // through set, since only apply counts as an update.
    EXPECT_EQ(other.num_apply_upds, 5u);
    other.next = nullptr;
}

TEST(RecordStorage, TextDumpListsEverySlotWithItsName) {
    RT_Message m = make_msg("AB", {{3, "xy"}, {1, ""}});
    RT_RecordInternal r(m);
    std::ostringstream os;
    os << std::hex << r;  // numbers stay decimal
    // The schema id is read from the record because its number is not fixed by the test.
    const std::string sid = std::to_string(r.schema->schema_id());
    EXPECT_EQ(os.str(), "R: key(2): AB upds: 1 num_fids: 2 schema:" + sid + "/1 used: 6/6\n"
                        "{NOMAP}[1] Val= Size=0\n"
                        "{NOMAP}[3] Val=xy Size=2\n");
}
