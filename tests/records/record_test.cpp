// Records in their four modes: own storage, own message, cache view and empty.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "record_test_util.h"
#include "test_support.h"
#include "zelk/RT_FidCache.h"
#include "zelk/RT_Message.h"
#include "zelk/RT_Record.h"
#include "zelk/private/RT_FidCacheImpl.h"
#include "zelk/private/RT_RecordInternal.h"

using namespace QUV;

namespace {

using namespace rec_test;

// Tells an absent key from an empty one: a null pointer reads as "<null>", while a key of length 0
// gives "". The size is only read once the pointer is known to be set.
std::string key_of(const RT_Record& r) {
    int size;
    const char* p = r.get_key(&size);
    return p ? std::string(p, static_cast<size_t>(size)) : std::string("<null>");
}

std::string dump(const RT_Record& r) {
    std::ostringstream os;
    os << r;
    return os.str();
}

enum Mode { EMPTY, OWN_STORAGE, OWN_MESSAGE, CACHE_VIEW };

// Derives the mode from which of the record's pointers is set. The order counts: the cache pointer
// is looked at first, so a record that has both a cache and storage is reported as a view, and a
// message is only reported when there is no storage.
Mode mode_of(const RT_Record& r) {
    if (r.cache) return CACHE_VIEW;
    if (r.rec) return OWN_STORAGE;
    if (r.msg) return OWN_MESSAGE;
    return EMPTY;
}

}  // namespace

TEST(Record, BuiltFromAMessageIteratesInIdOrder) {
    RT_Record r(make_msg("IBM", {{5, "five"}, {2, ""}}));
    EXPECT_EQ(mode_of(r), OWN_STORAGE);
    EXPECT_EQ(r.count(), 2);
    EXPECT_FALSE(r.empty());
    EXPECT_EQ(fields_of(r), (Fields{{2, ""}, {5, "five"}}));
    EXPECT_EQ(key_of(r), "IBM");

    // An empty value is present: a pointer with size 0.
    EXPECT_TRUE(r.exists(2));
    int size = -1;
    EXPECT_NE(r.get(2, &size), nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_FALSE(r.exists(3));
    EXPECT_FALSE(r.get(3));

    // With two fields the valid positions are 0 and 1, so -1 and 2 lie just outside on either
    // side. Both must give the null field, id 0 with no data, instead of reading out of range.
    for (int idx : {-1, 2}) {
        RT_FidField f = r.get_by_idx(idx);
        EXPECT_EQ(f.fid, 0);
        EXPECT_EQ(f.data.ptr, nullptr);
        EXPECT_EQ(f.data.size, 0);
    }
    // Walks over both fields and one step beyond. The postfix form hands back the old position (id
    // 2) while the iterator moves to id 5; the next step reaches the end, where dereferencing
    // still yields a field with id 0.
    RT_Record::const_iterator it = r.begin();
    RT_Record::const_iterator old = it++;
    EXPECT_EQ(old->fid, 2);
    EXPECT_EQ(it->fid, 5);
    EXPECT_EQ((*++it).fid, 0);
    EXPECT_EQ(it, r.end());
    EXPECT_EQ(r.end()->data.ptr, nullptr);
    // A default iterator belongs to no record, yet it equals one placed at 255 on a record of two
    // fields, so past-the-end positions compare equal without regard to the record.
    EXPECT_EQ(RT_Record::const_iterator(), RT_Record::const_iterator(&r, 255));

    // A message converts to a record implicitly.
    static_assert(std::is_convertible<const RT_Message&, RT_Record>::value, "a record converts from a message");
    const RT_Message msg = make_msg("MSFT", {{7, "seven"}});
    const RT_Record converted = msg;
    EXPECT_EQ(mode_of(converted), OWN_STORAGE);
    EXPECT_EQ(fields_of(converted), (Fields{{7, "seven"}}));
    EXPECT_EQ(key_of(converted), "MSFT");
}

TEST(Record, EmptyRecordsReadAsAbsentAndCopyAsEmpty) {
    RT_Record e;
    EXPECT_EQ(mode_of(e), EMPTY);
    EXPECT_TRUE(e.empty());
    EXPECT_EQ(e.count(), 0);
    EXPECT_FALSE(e.exists(1));
    EXPECT_FALSE(e.is_stale());
    EXPECT_FALSE(e.is_permissioned());
    int size = -1;
    EXPECT_EQ(e.get(1, &size), nullptr);
    EXPECT_EQ(size, 0);
    int fid = -1;
    size = -1;
    EXPECT_EQ(e.get_by_idx(0, &fid, &size), nullptr);
    EXPECT_EQ(fid, 0);
    EXPECT_EQ(size, 0);
    // The member pointer type picks the overload that takes a size pointer, which lets one loop
    // cover three getters. Each must write 0 over the -1 when it returns null, and must also
    // accept a null size pointer.
    struct Text {
        const char* what;
        const char* (RT_Record::*get)(int*) const;
    } texts[] = {{"key", &RT_Record::get_key},
                 {"stale reason", &RT_Record::get_stale_reason},
                 {"permissions", &RT_Record::get_permissions}};
    for (const Text& t : texts) {
        size = -1;
        EXPECT_EQ((e.*t.get)(&size), nullptr) << t.what;
        EXPECT_EQ(size, 0) << t.what;
        EXPECT_EQ((e.*t.get)(nullptr), nullptr) << t.what;
    }
    EXPECT_FALSE(e.get_key());
    EXPECT_EQ(e.begin(), e.end());
    // Writes to an empty record are refused and build nothing: set reports not found,
    // check_and_set returns -1, and set_stale leaves the mode at EMPTY.
    EXPECT_EQ(e.set(1, "a", 1), RT_E_NOT_FOUND);
    EXPECT_EQ(e.check_and_set(1, "a", 1), -1);
    e.set_stale(true, "x", 1);
    EXPECT_EQ(mode_of(e), EMPTY);
    EXPECT_EQ(dump(e), "<Empty RT_Record>");

    RT_Record copy(e);
    EXPECT_EQ(mode_of(copy), EMPTY);
    // Assigning an empty record must drop what the target had, whether that was storage or, as
    // with over_msg below, a message of its own.
    RT_Record full(make_msg("K", {{1, "a"}}));
    full = e;
    EXPECT_EQ(mode_of(full), EMPTY);
    RT_Record over_msg;
    over_msg.reset("K", 1);
    over_msg = e;
    EXPECT_EQ(mode_of(over_msg), EMPTY);
}

TEST(Record, ClearEmptiesAndTheNextApplyBuildsFromThatMessage) {
    RT_Record r(make_msg("K", {{1, "a"}}));
    r.clear();
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(mode_of(r), EMPTY);
    // Expansion is not allowed here, yet field 4 arrives: with no storage to update, the record
    // takes its fields and key from the message itself.
    EXPECT_EQ(r.apply(make_msg("NEW", {{4, "d"}}), false), RT_NO_ERROR);
    EXPECT_EQ(mode_of(r), OWN_STORAGE);
    EXPECT_EQ(key_of(r), "NEW");
    EXPECT_EQ(r.rec->num_apply_upds, 1u);  // built, not applied a second time
    EXPECT_EQ(fields_of(r), (Fields{{4, "d"}}));
}

TEST(Record, ResetTurnsStorageIntoAMessageThatTheNextApplyBuildsOn) {
    RT_Record r(make_msg("OLD", {{1, "a"}, {2, "b"}}));
    EXPECT_TRUE(r.reset("K", 1));
    EXPECT_EQ(mode_of(r), OWN_MESSAGE);
    EXPECT_EQ(key_of(r), "K");
    EXPECT_EQ(r.count(), 0);
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(dump(r), "<Empty RT_Record>");

    // Fields set on the message survive into the storage built from it.
    EXPECT_EQ(r.set(7, "seven", 5), RT_NO_ERROR);
    // Field 8 is new, and a record in message mode accepts it with result 0. Own storage would
    // return -1 here, because its set of ids is fixed until an apply expands it.
    EXPECT_EQ(r.check_and_set(8, "eight", 5), 0);
    EXPECT_TRUE(r.exists(7));
    r.set_stale(true, "why", 3);
    EXPECT_TRUE(r.is_stale());
    EXPECT_EQ(r.get_stale_reason().to_string(), "why");

    // Two steps happen in this call. Storage is first built from the record's own message (7 and
    // 8, key K), then the update goes on top, replacing 7 and adding 9. That makes two applied
    // updates, and the key "ignored" does not replace K.
    EXPECT_EQ(r.apply(make_msg("ignored", {{7, "7"}, {9, "nine"}}), true), RT_NO_ERROR);
    EXPECT_EQ(mode_of(r), OWN_STORAGE);
    EXPECT_EQ(key_of(r), "K");
    EXPECT_EQ(fields_of(r), (Fields{{7, "7"}, {8, "eight"}, {9, "nine"}}));
    EXPECT_EQ(r.rec->num_apply_upds, 2u);
    EXPECT_FALSE(r.is_stale());  // the update carried no stale state

    EXPECT_TRUE(r.reset("L", 1));
    EXPECT_TRUE(r.reset("M", 1));  // a message record clears its message
    EXPECT_EQ(key_of(r), "M");
    RT_Record e;
    EXPECT_TRUE(e.reset("E", 1));
    EXPECT_EQ(mode_of(e), OWN_MESSAGE);
}

TEST(Record, SetThroughEveryForm) {
    RT_Record r(make_msg("K", {{1, "a"}, {2, "b"}}));
    EXPECT_EQ(r.set(1, "x", 1), RT_NO_ERROR);
    EXPECT_EQ(r.set(2, RT_Field("yy", 2)), RT_NO_ERROR);
    EXPECT_EQ(r.set(RT_FidField(1, RT_Field("zzz", 3))), RT_NO_ERROR);
    EXPECT_EQ(r.set(2, RT_Field()), RT_NO_ERROR);  // no value: nothing set
    EXPECT_EQ(r.set(3, "c", 1), RT_E_NOT_FOUND);
    EXPECT_EQ(fields_of(r), (Fields{{1, "zzz"}, {2, "yy"}}));
    // The result tells three cases apart: 1 when the stored value already equals the new one, 0
    // when it was changed, and -1 when the record has no such field. A field without a value
    // counts as no change, so "q" stays.
    EXPECT_EQ(r.check_and_set(1, "zzz", 3), 1);
    EXPECT_EQ(r.check_and_set(1, RT_Field("q", 1)), 0);
    EXPECT_EQ(r.check_and_set(1, RT_Field()), 1);
    EXPECT_EQ(r.check_and_set(3, "c", 1), -1);
    EXPECT_EQ(value_or_absent(r, 1), "q");
}

TEST(Record, StaleAndPermissionTexts) {
    RT_Message m = make_msg("K", {{1, "a"}});
    m.set_permissions("PERM", 4);
    RT_Record r(m);
    EXPECT_TRUE(r.is_permissioned());
    EXPECT_EQ(r.get_permissions().to_string(), "PERM");
    const std::string reason(150, 'r');
    r.set_stale(true, reason.data(), 150);
    int size;
    ASSERT_NE(r.get_stale_reason(&size), nullptr);
    EXPECT_EQ(size, 150);
    // Clearing the stale flag must also take the 150-byte reason away, so that the getter gives no
    // text afterwards.
    r.set_stale(false, nullptr, 0);
    EXPECT_FALSE(r.is_stale());
    EXPECT_FALSE(r.get_stale_reason());
}

TEST(Record, AssignmentByTargetMode) {
    const RT_Record source(make_msg("SRC", {{3, "c"}}));
    // This source is never applied to, so it stays in message mode. Together with the storage
    // source it is tried against three target modes, which makes the six cases below.
    RT_Record msg_source;
    msg_source.reset("MSRC", 4);
    msg_source.set(4, "d", 1);

    struct Case {
        const char* what;
        Mode target;
        const RT_Record* from;
        Fields expect;
        std::string key;
    } cases[] = {
        {"empty from storage", EMPTY, &source, {{3, "c"}}, "SRC"},
        {"empty from message", EMPTY, &msg_source, {{4, "d"}}, "MSRC"},
        {"storage from storage", OWN_STORAGE, &source, {{3, "c"}}, "SRC"},
        {"storage from message", OWN_STORAGE, &msg_source, {{4, "d"}}, "MSRC"},
        {"message from storage", OWN_MESSAGE, &source, {{3, "c"}}, "SRC"},
        {"message from message", OWN_MESSAGE, &msg_source, {{4, "d"}}, "MSRC"},
    };
    for (const Case& c : cases) {
        RT_Record t;
        if (c.target == OWN_STORAGE) t = RT_Record(make_msg("T", {{1, "t"}}));
        if (c.target == OWN_MESSAGE) t.reset("T", 1);
        ASSERT_EQ(mode_of(t), c.target) << c.what;
        t = *c.from;
        EXPECT_EQ(mode_of(t), OWN_STORAGE) << c.what;
        EXPECT_EQ(fields_of(t), c.expect) << c.what;
        EXPECT_EQ(key_of(t), c.key) << c.what;
        // For a storage source this proves a deep copy, as two records sharing one storage would
        // change together. A message source has no storage, so there it only shows that the target
        // built some.
        EXPECT_NE(t.rec, c.from->rec) << c.what;
    }
    RT_Record self(make_msg("S", {{1, "s"}}));
    // Self-assignment must not give up the storage before it has been read as the source.
    self = self;
    EXPECT_EQ(fields_of(self), (Fields{{1, "s"}}));
}

TEST(Record, CopiesOfACacheViewOwnTheirStorageAndHoldNoLock) {
    RT_FidCache cache("records", 8);
    ASSERT_EQ(cache.apply(make_msg("IBM", {{1, "a"}, {2, "b"}}), true, true), RT_NO_ERROR);
    // The view returned here keeps the cache's mutex until it is deleted, which is why the next
    // check finds the cache taken. The caller owns the pointer.
    RT_Record* view = cache.m_find("IBM", 3);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(mode_of(*view), CACHE_VIEW);
    EXPECT_FALSE(cache_is_free(cache));
    RT_Record copy(*view);
    EXPECT_EQ(mode_of(copy), OWN_STORAGE);
    EXPECT_NE(copy.rec, view->rec);
    delete view;
    EXPECT_TRUE(cache_is_free(cache));
    EXPECT_EQ(copy.set(1, "changed", 7), RT_NO_ERROR);
    {
        // Making and destroying a copy of a copy, and clearing the first one, must leave the mutex
        // alone; the check afterwards would catch a lock that was kept.
        RT_Record second(copy);
    }
    copy.clear();
    EXPECT_TRUE(cache_is_free(cache));
    // Reads the cached value again to show that "changed" went to the copy only. It is declared
    // after the cache and is therefore destroyed before it.
    std::unique_ptr<RT_Record> again = cache.find("IBM");
    ASSERT_TRUE(again);
    EXPECT_EQ(value_or_absent(*again, 1), "a");
}

TEST(Record, ApplyThroughEachMode) {
    // Own storage: the update widens the schema when allowed.
    RT_Record r(make_msg("K", {{1, "a"}}));
    EXPECT_EQ(r.apply(make_msg("", {{2, "b"}}), true), RT_NO_ERROR);
    EXPECT_EQ(fields_of(r), (Fields{{1, "a"}, {2, "b"}}));
    // Without leave to expand, the unknown field 3 is dropped silently and the call still
    // succeeds.
    EXPECT_EQ(r.apply(make_msg("", {{3, "c"}}), false), RT_NO_ERROR);
    EXPECT_FALSE(r.exists(3));

    // Too large to build: the record stays as it was, in its mode.
    Fields full;
    // Sized to pass the limit by a little: 254 fields at 255 value bytes plus one more each come
    // to 65024, and the 1000-byte key brings that to 66024, the figure expected in the log,
    // against 65535.
    for (int id = 1; id <= 254; ++id) full.push_back({id, std::string(255, 'v')});
    const RT_Message huge = make_msg(std::string(1000, 'k'), full);
    zelk_test::LogCapture log;
    RT_Record e;
    EXPECT_EQ(e.apply(huge, true), RT_E_LIMIT);
    EXPECT_EQ(mode_of(e), EMPTY);
    RT_Record m;
    m.reset(std::string(1000, 'k').data(), 1000);
    for (int id = 1; id <= 254; ++id) ASSERT_EQ(m.set(id, std::string(255, 'v').data(), 255), RT_NO_ERROR);
    // The update would shorten field 1, but storage has to be built from the record's own message
    // first, and that already fails. The message must survive with its old value.
    EXPECT_EQ(m.apply(make_msg("", {{1, "x"}}), true), RT_E_LIMIT);
    EXPECT_EQ(mode_of(m), OWN_MESSAGE);
    EXPECT_EQ(value_or_absent(m, 1), std::string(255, 'v'));
    RT_Record copy(m);  // nor can a copy be built
    EXPECT_EQ(mode_of(copy), EMPTY);
    RT_Record target(make_msg("T", {{1, "t"}}));
    // Assignment differs from the copy constructor above when the build fails: the target keeps
    // its old contents instead of ending up empty.
    target = m;
    EXPECT_EQ(key_of(target), "T");
    EXPECT_NE(log.text().find("Record image of 66024 bytes exceeds 65535"), std::string::npos) << log.text();
}

TEST(Record, TextDump) {
    // The fields are given as 3, then 1, and must be printed in id order. An empty value has its
    // own form, "{} Size = 0", with other spacing than "Size=2".
    RT_Record r(make_msg("AB", {{3, "xy"}, {1, ""}}));
    EXPECT_EQ(dump(r), "Key: AB (NumFids = 2)\n"
                       "     {NOMAP}[1] Val = {} Size = 0\n"
                       "     {NOMAP}[3] Val = xy Size=2\n");
    RT_Record m;
    m.reset("MK", 2);
    m.set(9, "nine", 4);
    EXPECT_EQ(dump(m), "Key: MK (NumFids = 1)\n     {NOMAP}[9] Val = nine Size=4\n");
}
