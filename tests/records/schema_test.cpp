/*
 * Checks the process-wide store that gives equal identifier lists one shared, reference-counted
 * entry. The tests obtain entries through alloc, hand their references to the fixture with hold,
 * and read the store's counters or its printed text to see what happened. Order matters at the
 * end: references go back first and the store is closed after that, since a close with references
 * outstanding leaves a shut store behind until the last release. Tests that release by hand do not
 * hold the entry, so that no reference is returned twice.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "test_support.h"
#include "zelk/Logger.h"
#include "zelk/Schema.h"

using namespace QUV;

namespace {

typedef std::vector<unsigned short> Ids;

// Each call takes one reference that the caller must return, either through hold or with its own
// release. An empty list is passed on with a count of 0.
const SchemaEntry* alloc(const Ids& ids) {
    return SchemaDB::allocate(static_cast<unsigned int>(ids.size()), ids.data());
}

Ids ids_of(const SchemaEntry* e) {
    return Ids(e->fids, e->fids + e->num_fids);
}

// Each test leaves the process with no store, so that the next one starts from identifier 1.
class SchemaTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (const SchemaEntry* e : held) SchemaDB::release(e);
        SchemaDB::close();
        EXPECT_EQ(s_default_schema_db, nullptr);
    }
    // Keeps one list element for each reference, not for each entry. When two calls return the
    // same pointer it is stored twice and released twice.
    const SchemaEntry* hold(const SchemaEntry* e) {
        held.push_back(e);
        return e;
    }
    std::vector<const SchemaEntry*> held;
};

}  // namespace

TEST_F(SchemaTest, HashAndBucketFollowTheIdBytesLowByteFirst) {
    // Expected values computed independently from the one-at-a-time definition.
    struct Case {
        Ids ids;
        uint32_t hash;
        // The bucket is the low 11 bits of the hash, giving 0 to 2047: 0x20e9c0b3 ends in 0x0b3,
        // which is 179. The lists {1} and {256} hold the same two bytes in opposite order, so they
        // would swap results if the high byte were hashed first.
        unsigned bucket;
    } cases[] = {
        {{}, 0u, 0}, {{1}, 0x20e9c0b3u, 179}, {{256}, 0x124ea49du, 1181}, {{1, 22}, 0x1fcc047bu, 1147}, {{1, 2, 7}, 0x296d03f6u, 1014},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(schema_hash(c.ids.data(), c.ids.size()), c.hash);
        const SchemaEntry* e = hold(alloc(c.ids));
        EXPECT_EQ(e->hash, c.hash);
        std::ostringstream os;
        SchemaDB::print(os);
        EXPECT_NE(os.str().find("  bkt: " + std::to_string(c.bucket) + " id: " + std::to_string(e->schema_id()) + " "),
                  std::string::npos)
            << os.str();
    }
}

TEST_F(SchemaTest, ListsAreSortedDeduplicatedAndShared) {
    const SchemaEntry* a = hold(alloc({5, 3, 5}));
    const SchemaEntry* b = hold(alloc({3, 5}));
    EXPECT_EQ(a, b);
    EXPECT_EQ(ids_of(a), (Ids{3, 5}));
    EXPECT_EQ(a->ref_count(), 2u);
    EXPECT_EQ(a->schema_id(), 1u);
    // Counts requests, not entries: both calls are included although the second one found the
    // entry made by the first.
    EXPECT_EQ(s_default_schema_db->allocations, 2u);

    const SchemaEntry* empty = hold(alloc({}));
    EXPECT_EQ(empty->num_fids, 0);
    EXPECT_EQ(empty->hash, 0u);
    EXPECT_EQ(empty->find(0), -1);

    const SchemaEntry* dup = hold(SchemaDB::duplicate(a));
    EXPECT_EQ(dup, a);
    EXPECT_EQ(a->ref_count(), 3u);
}

TEST_F(SchemaTest, PositionIndexFindsEveryIdIncludingSharedSlots) {
    // 1, 2049 and 4097 share index slot 1; the slot keeps the last of them.
    const Ids ids = {1, 7, 2049, 4097, 65535};
    const SchemaEntry* e = hold(alloc(ids));
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(e->find(ids[i]), static_cast<int>(i)) << ids[i];
    // 2050 lies 2048 above 2, and 6145 the same distance above 4097, so 6145 falls in the slot
    // that 1, 2049 and 4097 use without being in the list. A filled slot alone must therefore not
    // count as a match.
    for (unsigned short absent : {0, 2, 2050, 6145, 65534}) EXPECT_EQ(e->find(absent), -1) << absent;
}

TEST_F(SchemaTest, MoreThan255IdsAreCappedToTheLowestWithAnErrorEachTime) {
    zelk_test::LogCapture cap;
    Ids many;
    // The ids run downwards from 300, so cutting the list before sorting would keep 46 to 300. The
    // expected 1 to 255 shows that sorting comes first.
    for (unsigned short i = 300; i > 0; --i) many.push_back(i);
    const SchemaEntry* a = hold(alloc(many));
    const SchemaEntry* b = hold(alloc(many));
    EXPECT_EQ(a, b);
    ASSERT_EQ(a->num_fids, 255);
    EXPECT_EQ(a->fids[0], 1);
    EXPECT_EQ(a->fids[254], 255);
    const std::string text = cap.text();
    const std::regex record(R"(ERROR\[[^\]]+\] zelk_Schema:\d+ t:0x[0-9a-f]+ SchemaCache: NUM_FIDS > 255 300 capping to 255\n)");
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), record), std::sregex_iterator()), 2) << text;
}

TEST_F(SchemaTest, ExpandBuildsTheUnionAndLeavesTheOldReference) {
    const SchemaEntry* base = hold(alloc({1, 2}));
    // The id 2 is in both lists and appears once in the union. The caller now has two references
    // to return, one for the base and one for the wider entry.
    const SchemaEntry* wide = hold(SchemaDB::expand(base, 2, Ids{2, 7}.data()));
    EXPECT_EQ(ids_of(wide), (Ids{1, 2, 7}));
    EXPECT_EQ(base->ref_count(), 1u);
    EXPECT_EQ(s_default_schema_db->expansions, 1u);
    EXPECT_EQ(s_default_schema_db->allocations, 1u);
}

TEST_F(SchemaTest, UnreferencedEntriesStayForReuse) {
    const SchemaEntry* e = alloc({4, 9});
    const unsigned int id = e->schema_id();
    SchemaDB::release(e);
    SchemaDB::release(e);  // already at 0: ignored
    EXPECT_EQ(s_default_schema_db->unreferenced_items, 1u);
    EXPECT_EQ(s_default_schema_db->deallocations, 1u);
    // The same ids in another order find the entry left at 0 references, so it comes back with its
    // old id and moves from the unreferenced count to the rereferenced one.
    const SchemaEntry* again = hold(alloc({9, 4}));
    EXPECT_EQ(again, e);
    EXPECT_EQ(again->schema_id(), id);
    EXPECT_EQ(s_default_schema_db->rereferenced_items, 1u);
    EXPECT_EQ(s_default_schema_db->unreferenced_items, 0u);
}

TEST_F(SchemaTest, CloseRefusesNewSchemasAndTheLastReleaseDeletesTheStore) {
    zelk_test::LogCapture cap;
    // With timestamps and line numbers off, the log text is fixed enough to compare a whole record
    // below.
    Logger::log_timestamps(false, false);
    Logger::log_lineno(false);
    const SchemaEntry* kept = alloc({1, 22});
    SchemaDB::close();
    ASSERT_NE(s_default_schema_db, nullptr);
    try {
        alloc({3});
        FAIL() << "allocate on a closed store";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SchemaDBImpl::allocate called on a closed DB");
    }
    EXPECT_THROW(SchemaDB::expand(kept, 1, Ids{3}.data()), std::runtime_error);
    // This was the last reference, so the shut store goes with it. The clean-up record shows
    // bucket 1147, the one given for {1, 22} in the hash test.
    SchemaDB::release(kept);
    EXPECT_EQ(s_default_schema_db, nullptr);
    EXPECT_NE(cap.text().find("INFO   clean 1147id: 1 ref:0 [ 1 22  ]\n\n"), std::string::npos) << cap.text();
    const SchemaEntry* fresh = hold(alloc({5}));
    EXPECT_EQ(fresh->schema_id(), 1u);
}

TEST_F(SchemaTest, CleanupUnlinksUnreferencedEntriesAroundAHeldOne) {
    // 1, 387 and 2132 all hash to bucket 179.
    const SchemaEntry* first = alloc({1});
    const SchemaEntry* middle = alloc({387});
    const SchemaEntry* last = alloc({2132});
    SchemaDB::release(first);
    SchemaDB::release(last);
    // Closing removes the two released entries of the chain and must keep the one between them
    // reachable; the size and the printed bucket confirm that.
    SchemaDB::close();
    ASSERT_NE(s_default_schema_db, nullptr);
    EXPECT_EQ(s_default_schema_db->size(), 1u);
    std::ostringstream os;
    SchemaDB::print(os);
    EXPECT_NE(os.str().find("  bkt: 179 id: 2 ref:1 [ 387  ]\n"), std::string::npos) << os.str();
    SchemaDB::release(middle);
    EXPECT_EQ(s_default_schema_db, nullptr);
}

TEST_F(SchemaTest, PrintListsStatisticsAndEveryBucket) {
    hold(alloc({}));      // bucket 0
    // Buckets 0 and 2047 are the first and last of the table, so a print loop that starts late or
    // stops early would miss one.
    hold(alloc({3176}));  // bucket 2047
    std::ostringstream os;
    SchemaDB::print(os);
    const std::string text = os.str();
    EXPECT_EQ(text.rfind("SchemaStats:\n  NumSchemas = 2 Schema(Bytes) = ", 0), 0u) << text;
    EXPECT_NE(text.find("\n  Allocs = 2 Expansions = 0 Deallocs = 0\n  Unreferenced = 0 Rereferenced = 0\n"), std::string::npos);
    EXPECT_NE(text.find("  bkt: 0 id: 1 ref:1 [  ]\n"), std::string::npos);
    EXPECT_NE(text.find("  bkt: 2047 id: 2 ref:1 [ 3176  ]\n"), std::string::npos);
}
