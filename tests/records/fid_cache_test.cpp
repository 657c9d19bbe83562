// The keyed record cache: table size, apply and insert, erase, rename, lookups that hold the
// lock, memory figures, statistics through the registry and the dump.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "record_test_util.h"
#include "test_support.h"
#include "zelk/Logger.h"
#include "zelk/RT_FidCache.h"
#include "zelk/RT_Message.h"
#include "zelk/RT_Record.h"
#include "zelk/StatsManager.h"
#include "zelk/private/RT_FidCacheImpl.h"
#include "zelk/private/RT_RecordInternal.h"

using namespace QUV;

namespace {

using namespace rec_test;

// The memory figures equal the sum over the records held.
void expect_figures_match(const RT_FidCache& c) {
    // The walk reads the table directly and takes no lock, so no other thread may be changing the
    // cache meanwhile. Callers join their threads first.
    unsigned alloc = 0, used = 0, items = 0;
    for (uint32_t b = 0; b < c.impl->hash_size; ++b) {
        for (const RT_RecordInternal* r = c.impl->h_table[b]; r; r = r->next) {
            alloc += r->bytes_allocated();
            used += r->bytes_used();
            ++items;
            // The table size is a power of two, so masking the hash with size minus one gives the
            // bucket. A record chained anywhere else could not be found by its key.
            EXPECT_EQ(r->hash & c.impl->hash_mask, b);
            // The chains are linked both ways, and a successor whose back link is stale would
            // corrupt the chain when a neighbour is unlinked.
            if (r->next) {
                EXPECT_EQ(r->next->prev, r);
            }
        }
    }
    EXPECT_EQ(c.impl->num_items.load(), items);
    EXPECT_EQ(c.impl->mem_allocated.load(), alloc);
    EXPECT_EQ(c.impl->mem_used.load(), used);
}

}  // namespace

TEST(FidCache, TableSizeIsThePowerOfTwoAboveTheCapacity) {
    zelk_test::LogCapture log;
    Logger::log_timestamps(false, false);
    Logger::log_lineno(false);
    // The bucket count lies strictly above the capacity: 1023 still fits 1024, but 1024 moves on
    // to 2048. Capacity 0 gets two buckets, not one, so the mask is never zero.
    const struct {
        unsigned max_items, buckets;
    } cases[] = {{0, 2}, {1, 2}, {2, 4}, {3, 4}, {1000, 1024}, {1023, 1024}, {1024, 2048}};
    for (const auto& c : cases) {
        RT_FidCache cache("quotes", c.max_items);
        EXPECT_EQ(cache.impl->hash_size, c.buckets) << c.max_items;
        EXPECT_EQ(cache.impl->hash_mask, c.buckets - 1) << c.max_items;
        EXPECT_EQ(cache.capacity(), c.max_items);
        EXPECT_EQ(cache.size(), 0u);
    }
    EXPECT_NE(log.text().find("INFO  Cache: quotes created(1000,1024)\n"), std::string::npos) << log.text();
}

TEST(FidCache, ApplyUpdatesInsertsOnlyWhenAskedAndIgnoresTheCapacity) {
    RT_FidCache cache("quotes", 2);
    // The first flag allows a missing key to be inserted, the second allows an existing record to
    // gain fields. With the first one false a missing key is an error and nothing is stored.
    EXPECT_EQ(cache.apply(make_msg("IBM", {{1, "a"}}), false, true), RT_E_NOT_FOUND);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.apply(make_msg("IBM", {{1, "a"}}), true, true), RT_NO_ERROR);
    EXPECT_EQ(cache.size(), 1u);
    // Five records end up in a cache of capacity 2. The capacity sizes the table and appears in
    // the statistics, but it neither refuses nor evicts records.
    for (const char* k : {"A", "B", "C", "D"}) EXPECT_EQ(cache.apply(make_msg(k, {{1, k}}), true, false), RT_NO_ERROR);
    EXPECT_EQ(cache.size(), 5u);
    EXPECT_EQ(cache.capacity(), 2u);

    // An existing record is updated, widening only when asked.
    EXPECT_EQ(cache.apply(make_msg("IBM", {{1, "b"}, {2, "new"}}), false, false), RT_NO_ERROR);
    EXPECT_EQ(cache.apply(make_msg("IBM", {{3, "three"}}), true, true), RT_NO_ERROR);
    EXPECT_EQ(cache.size(), 5u);
    std::unique_ptr<RT_Record> r = cache.find("IBM");
    ASSERT_TRUE(r);
    EXPECT_EQ(fields_of(*r), (Fields{{1, "b"}, {3, "three"}}));
    EXPECT_EQ(r->rec->num_apply_upds, 4u);  // built, two updates, one lookup for update
    r.reset();
    expect_figures_match(cache);

    // A message too large for a record inserts nothing.
    Fields full;
    // The values come to 254 * 255 = 64770 bytes, and the 1000-byte key below takes the total to
    // 65770, past what 16 bits can count.
    for (int id = 1; id <= 254; ++id) full.push_back({id, std::string(255, 'v')});
    zelk_test::LogCapture log;
    EXPECT_EQ(cache.apply(make_msg(std::string(1000, 'k'), full), true, true), RT_E_LIMIT);
    EXPECT_EQ(cache.size(), 5u);
    expect_figures_match(cache);
}

TEST(FidCache, ToMessageOfPresentAndMissingKeys) {
    RT_FidCache cache("quotes", 16);
    RT_Message in = make_msg("IBM", {{22, "101"}, {3, ""}});
    in.set_permissions("P");
    ASSERT_EQ(cache.apply(in, true, true), RT_NO_ERROR);

    RT_Message out = make_msg("junk", {{9, "x"}});
    out.set_tag(5);
    cache.to_message("IBM", &out);
    EXPECT_STREQ(out.get_key(), "IBM");
    EXPECT_EQ(out.get_tag(), 0);  // cleared first
    // Field 3 has an empty value and still counts, while field 9 from the old content is gone,
    // which leaves 22 and 3.
    EXPECT_EQ(out.count(), 2);
    EXPECT_EQ(out.get(22).to_string(), "101");
    EXPECT_STREQ(out.get_permissions(), "P");
    EXPECT_TRUE(out.is_response());
    EXPECT_TRUE(out.is_complete());

    // A miss is reported inside the message: it carries the key that was asked for, no fields, the
    // error and the closed state. The IBM fields left in it from the call above must not survive.
    cache.to_message(std::string("MSFT"), &out);
    EXPECT_STREQ(out.get_key(), "MSFT");
    EXPECT_EQ(out.count(), 0);
    EXPECT_EQ(out.get_error(), RT_E_NOT_FOUND);
    EXPECT_STREQ(out.get_error_description(), "Symbol not found");
    EXPECT_TRUE(out.is_closed());
    EXPECT_TRUE(out.is_error());
}

TEST(FidCache, LookupsHoldTheCacheUntilTheHandleGoes) {
    RT_FidCache cache("quotes", 16);
    ASSERT_EQ(cache.apply(make_msg("IBM", {{1, "a"}}), true, true), RT_NO_ERROR);

    // A miss returns no handle, so nothing could release the mutex later. The lookup has to
    // release it before it returns.
    EXPECT_EQ(cache.m_find("MSFT", 4), nullptr);
    EXPECT_TRUE(cache_is_free(cache));
    EXPECT_EQ(cache.size(), 1u);  // same thread, still usable

    const RT_FidCache& ro = cache;
    const RT_Record* view = ro.m_find("IBM", 3);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->rec->num_apply_upds, 1u);  // the const lookup counts no update
    EXPECT_FALSE(cache_is_free(cache));
    // The caller owns the handle that m_find returns, and deleting it is what gives the mutex
    // back.
    delete view;
    EXPECT_TRUE(cache_is_free(cache));

    // Another thread's call waits for the handle.
    RT_Record* h = cache.m_find("IBM", 3);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->rec->num_apply_upds, 2u);
    std::atomic<bool> applied(false);
    // The thread may reach the mutex before or after the set below. Either way it cannot finish
    // while the handle lives, so the check on the flag does not depend on timing.
    std::thread other([&] {
        cache.apply(make_msg("IBM", {{1, "from other"}}), false, false);
        applied = true;
    });
    EXPECT_EQ(h->set(1, "held", 4), RT_NO_ERROR);
    EXPECT_FALSE(applied.load());  // cannot have got past the held mutex
    // The handle must go before the join: the other thread waits for the mutex, and joining first
    // would deadlock.
    delete h;
    other.join();
    EXPECT_TRUE(applied.load());
    std::unique_ptr<RT_Record> r = cache.find(std::string("IBM"));
    // The other thread's value replaced "held", which shows that its apply ran after the write
    // through the handle.
    EXPECT_EQ(r->get(1).to_string(), "from other");
}

TEST(FidCache, RenameMovesValuesAndTextsAndRefusesATakenKey) {
    RT_FidCache cache("quotes", 16);
    RT_Message a = make_msg("A", {{1, "one"}, {2, "two"}});
    a.set_permissions("PA");
    a.set_stale(true, "late");
    ASSERT_EQ(cache.apply(a, true, true), RT_NO_ERROR);
    ASSERT_EQ(cache.apply(make_msg("C", {{5, "c"}}), true, true), RT_NO_ERROR);
    {
        std::unique_ptr<RT_Record> h = cache.find("A");
        h->set(1, "1", 1);  // leaves a gap that the move drops
    }

    EXPECT_EQ(cache.rename("A", "B"), RT_NO_ERROR);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_FALSE(cache.find("A"));
    std::unique_ptr<RT_Record> b = cache.find("B");
    ASSERT_TRUE(b);
    EXPECT_EQ(fields_of(*b), (Fields{{1, "1"}, {2, "two"}}));
    EXPECT_EQ(b->get_permissions().to_string(), "PA");
    EXPECT_EQ(b->get_stale_reason().to_string(), "late");
    // The key "B" takes 1 byte, and the values "1" and "two" take one byte more than their length,
    // 2 and 4. The permissions and the stale reason are not part of this figure.
    EXPECT_EQ(b->rec->used, 1u + 2u + 4u);
    EXPECT_EQ(b->rec->num_apply_upds, 2u);  // fresh storage, then this lookup
    b.reset();

    // Renaming B to itself is refused like any taken target, because the record already holds that
    // key.
    const struct {
        const char* what;
        std::string from, to;
        rt_errno rc;
    } refusals[] = {
        {"missing source", "X", "Y", RT_E_NOT_FOUND},
        {"taken target", "B", "C", RT_E_EXISTS},
        {"same key", "B", "B", RT_E_EXISTS},
        {"key too long", "B", std::string(65535, 'k'), RT_E_LIMIT},
    };
    zelk_test::LogCapture log;
    // A refused rename must leave both sides as they were, so source and possible target are read
    // back after each case.
    for (const auto& c : refusals) {
        EXPECT_EQ(cache.rename(c.from, c.to), c.rc) << c.what;
        EXPECT_EQ(cache.size(), 2u) << c.what;
        std::unique_ptr<RT_Record> kept = cache.find("B");
        ASSERT_TRUE(kept) << c.what;
        EXPECT_EQ(fields_of(*kept), (Fields{{1, "1"}, {2, "two"}})) << c.what;
        kept.reset();
        std::unique_ptr<RT_Record> other = cache.find("C");
        ASSERT_TRUE(other) << c.what;
        EXPECT_EQ(fields_of(*other), (Fields{{5, "c"}})) << c.what;
    }
    // A null source counts as a key that is not there, whereas a null target for an existing
    // source is an invalid argument.
    EXPECT_EQ(cache.rename(nullptr, 1, "Z", 1), RT_E_NOT_FOUND);
    EXPECT_EQ(cache.rename("B", 1, nullptr, 1), RT_E_INVAL);
    expect_figures_match(cache);
}

TEST(FidCache, FiguresFollowEveryChangeAndReturnToZero) {
    RT_FidCache cache("quotes", 4);
    ASSERT_EQ(cache.apply(make_msg("IBM", {{1, "a"}, {2, "b"}}), true, true), RT_NO_ERROR);
    expect_figures_match(cache);
    EXPECT_EQ(cache.impl->mem_used.load(), sizeof(RT_RecordInternal) + 4 + 3 + 4);
    ASSERT_EQ(cache.apply(make_msg("IBM", {{1, std::string(100, 'x')}, {7, "new"}}), true, true), RT_NO_ERROR);
    expect_figures_match(cache);
    {
        // Growth through a handle is counted when it happens.
        std::unique_ptr<RT_Record> h = cache.find("IBM");
        // The temporary string lives only until the end of this statement, so the record has to
        // keep its own copy of the bytes.
        ASSERT_EQ(h->set(2, std::string(200, 'y').data(), 200), RT_NO_ERROR);
        // The message has an empty key. Applying through a handle changes the record it holds and
        // leaves the key alone, as the erase of "IBM" below relies on.
        ASSERT_EQ(h->apply(make_msg("", {{9, "nine"}}), true), RT_NO_ERROR);
        ASSERT_EQ(h->check_and_set(7, "longer value", 12), 0);
    }
    expect_figures_match(cache);
    EXPECT_EQ(cache.erase("IBM"), RT_NO_ERROR);
    EXPECT_EQ(cache.erase("IBM"), RT_E_NOT_FOUND);
    EXPECT_EQ(cache.erase(nullptr, 3), RT_E_NOT_FOUND);
    EXPECT_EQ(cache.size(), 0u);
    // The totals are unsigned. Growth through the handle that had been missed would leave them off
    // zero here, possibly wrapped to a huge value.
    EXPECT_EQ(cache.impl->mem_allocated.load(), 0u);
    EXPECT_EQ(cache.impl->mem_used.load(), 0u);
}

TEST(FidCache, HandlesAssignAndResetWithinTheirCache) {
    RT_FidCache cache("quotes", 16);
    ASSERT_EQ(cache.apply(make_msg("IBM", {{1, "i"}}), true, true), RT_NO_ERROR);
    ASSERT_EQ(cache.apply(make_msg("MSFT", {{2, "m"}}), true, true), RT_NO_ERROR);
    RT_Record* h = cache.m_find("IBM", 3);
    ASSERT_NE(h, nullptr);

    // A successful reset moves the handle to another record of the same cache without giving up
    // the lock.
    EXPECT_TRUE(h->reset("MSFT", 4));
    EXPECT_EQ(fields_of(*h), (Fields{{2, "m"}}));
    EXPECT_FALSE(cache_is_free(cache));

    // Assignment rewrites the cached record under the source's key.
    const RT_Record src(make_msg("ORCL", {{3, "o"}}));
    *h = src;
    EXPECT_NE(h->cache, nullptr);
    EXPECT_FALSE(cache_is_free(cache));
    // The lookup goes straight to the implementation, as the handle already holds the lock. The
    // old key must be gone, and the new one must lead to the very storage the handle points at.
    EXPECT_EQ(cache.impl->find(reinterpret_cast<const unsigned char*>("MSFT"), 4), nullptr);
    EXPECT_EQ(cache.impl->find(reinterpret_cast<const unsigned char*>("ORCL"), 4), h->rec);
    expect_figures_match(cache);
    *h = RT_Record();  // nothing to copy: the cached record stays
    EXPECT_EQ(fields_of(*h), (Fields{{3, "o"}}));

    // A failed reset detaches the handle and releases the mutex at once. The empty handle object
    // still exists and has to be deleted.
    EXPECT_FALSE(h->reset("NONE", 4));
    EXPECT_EQ(h->cache, nullptr);
    EXPECT_TRUE(h->empty());
    EXPECT_TRUE(cache_is_free(cache));
    delete h;
    // IBM and ORCL remain, since the assignment replaced MSFT and did not add a record.
    EXPECT_EQ(cache.size(), 2u);
}

TEST(FidCache, StatisticsThroughTheRegistry) {
    // A new cache zeroes the storage counters that every cache reports.
    {
        RT_RecordInternal r(make_msg("K", {{1, "a"}}));
        RT_RecordInternal copy(r);
        // The counters are static and shared by all records. The copy above makes this one
        // nonzero, so that the zero after the cache is built proves a reset.
        ASSERT_NE(RT_RecordInternal::num_copy_constructions.load(), 0u);
    }
    RT_FidCache cache("quotes", 10);
    EXPECT_EQ(RT_RecordInternal::num_copy_constructions.load(), 0u);
    ASSERT_EQ(cache.apply(make_msg("IBM", {{1, "a"}}), true, true), RT_NO_ERROR);
    // This one apply moves three counters: field 2 is new to the schema, field 1 grows from 1 byte
    // to 3, hence the 2 bytes of field expansion, and the storage itself has to grow.
    ASSERT_EQ(cache.apply(make_msg("IBM", {{1, "abc"}, {2, "b"}}), true, true), RT_NO_ERROR);
    {
        // The temporary handle lasts until the end of the declaration, so the copy is made under
        // the lock. It accounts for the single CopyConstructs.
        RT_Record copy(*cache.find("IBM"));
    }

    std::ostringstream os;
    StatsManager::print_stats(time(nullptr), os);
    const std::string text = os.str();
    const unsigned used = cache.impl->mem_used.load();
    const unsigned alloc = cache.impl->mem_allocated.load();
    const std::string expect = "Module: quotes\n"
                               "Items:1/10 Memory: " + std::to_string(used) + "/" + std::to_string(alloc) + "\n"
                               "SchemaExps = 1 FieldExps = 1 CapacityExps = 1\n"
                               "Field_expansion(bytes) = 2 CapacityExpansions(bytes) = 10 CopyConstructs = 1\n"
                               "SchemaStats:\n";
    EXPECT_NE(text.find(expect), std::string::npos) << text;
    // The heading depends on the clock, so only its shape is matched: a number after a colon, a
    // delta that may be negative, and a rule of 40 dashes.
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(:\d+ Statistics - [^\n]*\[Delta:-?\d+\]\n-{40}\n)"))) << text;

    // Clearing the registry zeroes the shared counters but not the cache's own figures.
    StatsManager::clear_stats();
    std::ostringstream after;
    StatsManager::print_stats(time(nullptr), after);
    EXPECT_NE(after.str().find("Items:1/10 Memory: " + std::to_string(used) + "/" + std::to_string(alloc) +
                               "\nSchemaExps = 0 FieldExps = 0 CapacityExps = 0\n"
                               "Field_expansion(bytes) = 0 CapacityExpansions(bytes) = 0 CopyConstructs = 0\n"),
              std::string::npos)
        << after.str();
}

TEST(FidCache, StatisticsPassesRunWhileOtherThreadsApply) {
    RT_FidCache cache("busy", 64);
    std::atomic<bool> stop(false);
    std::thread stats([&] {
        // Nothing is asserted about the output, as clearing races with the counting on purpose.
        // The pass must not crash, deadlock or disturb the cache's own figures, which are checked
        // at the end.
        while (!stop.load()) {
            std::ostringstream os;
            StatsManager::print_stats(time(nullptr), os);
            StatsManager::clear_stats();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t) {
        writers.emplace_back([&cache, t] {
            for (int i = 0; i < 2000; ++i) {
                // The thread number in the key keeps the writers on separate records, 50 each, so
                // they compete only for the cache itself.
                const std::string key = "K" + std::to_string(t) + "_" + std::to_string(i % 50);
                // Field ids run from 1 to 7 and lengths from 0 to 39, so a record gains fields and
                // its values both grow and shrink.
                cache.apply(make_msg(key, {{1 + i % 7, std::string(static_cast<size_t>(i % 40), 'v')}}), true, true);
                // Erasing now and then, first at 0 and then at 97, makes later applies insert the
                // key anew, so the totals have to follow removals too.
                if (i % 97 == 0) cache.erase(key);
            }
        });
    }
    // The writers finish before the stop flag is set, so statistics passes can overlap the whole
    // of the writing. Both joins must come before the unlocked walk.
    for (std::thread& w : writers) w.join();
    stop = true;
    stats.join();
    expect_figures_match(cache);
}

TEST(FidCache, DumpListsStatisticsThenRecordsByBucket) {
    RT_FidCache cache("dumped", 10);  // 16 buckets
    // The fields are given as 3 then 1, while the dump below lists them by ascending id.
    ASSERT_EQ(cache.apply(make_msg("AB", {{3, "xy"}, {1, ""}}), true, true), RT_NO_ERROR);
    ASSERT_EQ(cache.apply(make_msg("IBM", {{2, "z"}}), true, true), RT_NO_ERROR);
    ASSERT_EQ(cache.apply(make_msg("A", {{2, "a"}}), true, true), RT_NO_ERROR);
    std::ostringstream os;
    os << cache;
    const std::string text = os.str();
    // One-at-a-time hashes: "A" 0x820103f0, "IBM" 0xadf6ed1d, "AB" 0x17f8e69e.
    const size_t a = text.find("H[0] R: key(1): A upds: 1 num_fids: 1 schema:");
    // With 16 buckets the mask is 15, so the last hex digit of the hash picks the bucket:
    // 0xadf6ed1d ends in d, which is 13.
    const size_t ibm = text.find("H[13] R: key(3): IBM upds: 1 num_fids: 1 schema:");
    const size_t ab = text.find("H[14] R: key(2): AB upds: 1 num_fids: 2 schema:");
    ASSERT_NE(a, std::string::npos) << text;
    ASSERT_NE(ibm, std::string::npos) << text;
    ASSERT_NE(ab, std::string::npos) << text;
    // The records went in as AB, IBM, A and come out reversed, so the order follows the buckets
    // and not the insertion.
    EXPECT_LT(a, ibm);
    EXPECT_LT(ibm, ab);
    // The 15 characters compared stop short of the memory figures, which depend on the size of the
    // record structure.
    EXPECT_EQ(text.compare(0, 15, "Items:3/10 Memo"), 0) << text;
    EXPECT_LT(text.find("SchemaStats:\n"), a);
    // The 6 bytes used are the key "AB" with 2, "xy" with 2 + 1 and the empty value with 0 + 1.
    EXPECT_NE(text.find(" used: 6/6\n{NOMAP}[1] Val= Size=0\n{NOMAP}[3] Val=xy Size=2\n\n"), std::string::npos) << text;
    // The dump shows only the low four bits of the hash, so the full value is checked here.
    EXPECT_EQ(detail::record_key_hash(reinterpret_cast<const unsigned char*>("AB"), 2), 0x17f8e69eu);
}
