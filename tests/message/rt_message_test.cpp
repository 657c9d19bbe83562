// Messages: fields (lookup, in-place replacement, moves, erase), texts and flags, copies.
#include "zelk/RT_Message.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "message_test_util.h"
#include "test_support.h"
#include "wire_bytes.h"

using QUV::RT_FidField;
using QUV::RT_Field;
using QUV::RT_Message;
using zelk_test::encode;
using zelk_test::Fields;
using zelk_test::fields_of;

namespace {


TEST(Message, NewMessageIsEmpty) {
    RT_Message m;
    EXPECT_EQ(m.get_tag(), 0);
    EXPECT_EQ(m.get_error(), QUV::RT_NO_ERROR);
    EXPECT_EQ(m.flags, 0);
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.count(), 0);
    // Starting at -1 makes the later 0 prove that the getter writes the length even when it has
    // nothing to return.
    int len = -1;
    EXPECT_STREQ(m.get_key(&len), "");
    EXPECT_EQ(len, 0);
    EXPECT_EQ(m.get(1, &len), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_FALSE(m.get(0));
    EXPECT_EQ(m.begin(), m.end());
    EXPECT_EQ(m.get_msg_time(), 0u);
}

TEST(Message, HoldsAtMost254Fields) {
    RT_Message m;
    for (int i = 0; i < QUV::MAX_FIDS_PER_MSG; ++i) ASSERT_EQ(m.append(i + 1, "v"), QUV::RT_NO_ERROR);
    // Taken before the refused calls, so the comparison below shows that a field over the limit
    // leaves no partial entry and no extra bytes.
    const unsigned size = m.size();
    EXPECT_EQ(m.append(999, "v"), QUV::RT_E_LIMIT);
    EXPECT_EQ(m.set(999, "v", 1), QUV::RT_E_LIMIT);
    EXPECT_EQ(m.count(), 254);
    EXPECT_EQ(m.size(), size);
    EXPECT_FALSE(m.exists(999));
    // Replacing an existing field still works on a full message.
    EXPECT_EQ(m.set(254, "w"), QUV::RT_NO_ERROR);
    EXPECT_EQ(m.get(254).to_string(), "w");
}

TEST(Message, ShorterValueStaysInPlaceAndLeavesNoGapOnTheWire) {
    RT_Message m;
    m.append(1, "a");
    m.append(2, "abcde");
    m.append(3, "c");
    const unsigned before = m.size();
    ASSERT_EQ(m.set(2, "xy"), QUV::RT_NO_ERROR);
    EXPECT_EQ(fields_of(m), (Fields{{1, "a"}, {2, "xy"}, {3, "c"}}));
    // "abcde" became "xy", 3 bytes less. size() counts live bytes only, not the unused rest of the
    // old slot.
    EXPECT_EQ(m.size(), before - 3);
    // Equal length still fits its slot.
    ASSERT_EQ(m.set(2, "pq"), QUV::RT_NO_ERROR);
    EXPECT_EQ(fields_of(m), (Fields{{1, "a"}, {2, "pq"}, {3, "c"}}));
    m.erase(2);
    // The erased field takes 5 more bytes with it: 2 for the id, 1 for the length and 2 for the
    // value.
    EXPECT_EQ(m.size(), before - 3 - 5);
    EXPECT_EQ(fields_of(m), (Fields{{1, "a"}, {3, "c"}}));
    RT_Message back;
    // The encoded string is a temporary that is gone after this statement, so back must hold its
    // own copy of the bytes for the check below.
    ASSERT_EQ(back.deserialize(encode(m).data(), m.size()), QUV::RT_NO_ERROR);
    EXPECT_EQ(fields_of(back), (Fields{{1, "a"}, {3, "c"}}));
}

// A value that does not fit its slot is dropped there and appended again. Replacing a value can
// therefore change the field order, and positions taken before the call may name other fields
// afterwards.
TEST(Message, LongerValueMovesTheFieldToTheEnd) {
    RT_Message m;
    m.append(1, "a");
    m.append(2, "b");
    m.append(3, "c");
    ASSERT_EQ(m.set(1, "longer"), QUV::RT_NO_ERROR);
    EXPECT_EQ(fields_of(m), (Fields{{2, "b"}, {3, "c"}, {1, "longer"}}));
    for (int fid : {1, 2, 3}) EXPECT_TRUE(m.exists(fid));
    // 11 fixed bytes, 6 for three ids, then each value with its length byte: 1 + 1, 1 + 1 and 1 +
    // 6, so 28.
    EXPECT_EQ(m.size(), 11u + 6 + 2 + 2 + 7);
}

TEST(Message, ErasingKeepsOtherFieldsReachable) {
    RT_Message m;
    // Field n gets n copies of the letter 'a' + n, so field 2 holds "cc". Both length and content
    // then reveal a lookup that lands on a neighbour after the entries have moved up.
    for (int fid = 1; fid <= 6; ++fid) m.append(fid, std::string(static_cast<size_t>(fid), 'a' + fid).c_str());
    m.erase(3);
    m.erase(1);
    m.erase(42);  // absent: nothing happens
    EXPECT_EQ(fields_of(m), (Fields{{2, "cc"}, {4, "eeee"}, {5, "fffff"}, {6, "gggggg"}}));
    for (int fid : {2, 4, 5, 6}) EXPECT_EQ(m.get(fid).size, fid);
    EXPECT_FALSE(m.exists(1));
    EXPECT_FALSE(m.exists(3));
    // 11 fixed bytes, 8 for four ids, and values of 2, 4, 5 and 6 bytes with a length byte each:
    // 40.
    EXPECT_EQ(m.size(), 11u + 8 + 3 + 5 + 6 + 7);
}

// Ids that share a hash slot (low nine bits) or a bloom bit are still told apart.
TEST(Message, CollidingIdsAreFound) {
    RT_Message m;
    m.append(1, "one");
    // 513 is 512 + 1, so its low nine bits equal those of id 1 and it takes over the slot. Id 1
    // must still be found afterwards.
    m.append(513, "five13");
    m.append(65, "sixty5");  // same bloom bit as 1
    EXPECT_EQ(m.get(1).to_string(), "one");
    EXPECT_EQ(m.get(513).to_string(), "five13");
    EXPECT_EQ(m.get(65).to_string(), "sixty5");
    EXPECT_FALSE(m.exists(1025));  // slot and bloom bit taken, id absent
    EXPECT_FALSE(m.exists(2));
    // Erasing the id that took the slot last must not hide the others: a slot that does not name
    // the wanted id is no proof that the id is absent.
    m.erase(513);
    EXPECT_EQ(m.get(1).to_string(), "one");
    EXPECT_EQ(m.get(65).to_string(), "sixty5");
    EXPECT_FALSE(m.exists(513));
    m.erase(1);
    EXPECT_FALSE(m.exists(1));
    EXPECT_EQ(m.get(65).to_string(), "sixty5");
}

// append does not look for an existing field, so the same id can be stored twice. Use set to
// replace a value.
TEST(Message, DuplicateIdsFollowTheHashSlot) {
    RT_Message m;
    m.append(7, "first");
    m.append(7, "second");
    EXPECT_EQ(m.count(), 2);
    EXPECT_EQ(m.get(7).to_string(), "second");
    // Another id takes the slot: the scan finds the first copy.
    m.append(519, "other");
    // 519 is 512 + 7 and displaces id 7 from its slot. get(7) now scans from the front, so its
    // answer changes from "second" to "first" although neither copy was touched.
    EXPECT_EQ(m.get(7).to_string(), "first");
}

TEST(Message, IdsAreSixteenBits) {
    RT_Message m;
    ASSERT_EQ(m.append(-1, ""), QUV::RT_NO_ERROR);
    int fid = 0, len = -1;
    EXPECT_NE(m.get_by_idx(0, &fid, &len), nullptr);
    // Storing keeps the low 16 bits: -1 becomes 65535, and 65541 becomes 5 below. Lookups do not
    // cut the id in the same way, so exists(-1) and exists(65541) are false right after those
    // appends.
    EXPECT_EQ(fid, 65535);
    EXPECT_EQ(len, 0);
    EXPECT_TRUE(m.exists(65535));
    EXPECT_FALSE(m.exists(-1));
    m.append(65536 + 5, "x");
    EXPECT_TRUE(m.exists(5));
    EXPECT_FALSE(m.exists(65536 + 5));
}

TEST(Message, IndexAccessOutsideTheFieldsIsEmpty) {
    RT_Message m;
    m.append(9, "v");
    for (int idx : {-1, 1, 255}) {
        // Both start at 77, so the zeros below show that a bad index overwrites the outputs and
        // does not leave stale values with the caller.
        int fid = 77, len = 77;
        EXPECT_EQ(m.get_by_idx(idx, &fid, &len), nullptr);
        EXPECT_EQ(fid, 0);
        EXPECT_EQ(len, 0);
        RT_FidField f = m.get_by_idx(idx);
        EXPECT_EQ(f.fid, 0);
        EXPECT_FALSE(f.data);
    }
    EXPECT_EQ(m.get_by_idx(0).fid, 9);
}

TEST(Message, AbsentViewsEraseOrDoNothing) {
    RT_Message m;
    m.append(1, "a");
    m.append(2, "b");
    // Appending an absent view succeeds without adding anything, while setting one erases the
    // field. A caller who passes on the result of get() for a missing id can thus delete a field
    // and still receive RT_NO_ERROR.
    EXPECT_EQ(m.append(3, RT_Field()), QUV::RT_NO_ERROR);
    EXPECT_EQ(m.count(), 2);
    EXPECT_EQ(m.set(1, RT_Field()), QUV::RT_NO_ERROR);
    EXPECT_EQ(fields_of(m), (Fields{{2, "b"}}));
    EXPECT_EQ(m.set(RT_FidField(2, RT_Field())), QUV::RT_NO_ERROR);
    EXPECT_TRUE(m.empty());
    // A present empty view is a value.
    const char* empty = "";
    EXPECT_EQ(m.append(RT_FidField(4, RT_Field(empty, 0))), QUV::RT_NO_ERROR);
    EXPECT_TRUE(m.get(4));
    EXPECT_TRUE(m.get(4).empty());
}

TEST(Message, RefusesValuesOutsideTheModel) {
    RT_Message m;
    const std::string v255(255, 'x'), v256(256, 'x');
    // 255 is the largest size that the single length byte of a value can hold.
    EXPECT_EQ(m.append(1, v255.data(), 255), QUV::RT_NO_ERROR);
    EXPECT_EQ(m.get(1).size, 255);
    EXPECT_EQ(m.append(2, v256.data(), 256), QUV::RT_E_LIMIT);
    EXPECT_EQ(m.set(1, v256.data(), 256), QUV::RT_E_LIMIT);
    // A negative size, or a null pointer with a positive size, is an invalid argument, while a
    // value that is too long is a limit error. None of these calls changes the message, so field 1
    // keeps its 255 bytes.
    EXPECT_EQ(m.append(3, "x", -1), QUV::RT_E_INVAL);
    EXPECT_EQ(m.append(3, nullptr, 2), QUV::RT_E_INVAL);
    EXPECT_EQ(fields_of(m), (Fields{{1, v255}}));
}

// A value handed back from the same message must survive the move of the buffer it lives in.
TEST(Message, ValueFromTheSameMessageSurvivesTheMove) {
    RT_Message m;
    const std::string big(250, 'B');
    m.append(1, "s");
    m.append(2, big.c_str());
    // Fill the buffer close to its first capacity so that the next move reallocates it.
    m.append(3, std::string(200, 'c').c_str());
    // The view points into the buffer of m itself. 250 bytes do not fit the slot of "s", so the
    // field moves to the end, and the source has to be copied before the old buffer is released.
    ASSERT_EQ(m.set(1, m.get(2)), QUV::RT_NO_ERROR);
    EXPECT_EQ(m.get(1).to_string(), big);
    ASSERT_EQ(m.append(4, m.get(1)), QUV::RT_NO_ERROR);
    EXPECT_EQ(m.get(4).to_string(), big);
    // Here 200 bytes fit into the slot of 250, so the value is written in place while its source
    // lies in the same buffer.
    ASSERT_EQ(m.set(4, m.get(3)), QUV::RT_NO_ERROR);
    EXPECT_EQ(m.get(4).to_string(), std::string(200, 'c'));
    // In place, overlapping its own slot.
    RT_Field own = m.get(2);
    // Source and target ranges overlap by 9 bytes, so the copy must be one that allows overlap.
    ASSERT_EQ(m.set(2, own.ptr + 1, 10), QUV::RT_NO_ERROR);
    EXPECT_EQ(m.get(2).to_string(), std::string(10, 'B'));
}

TEST(Message, TextsFollowTheirFlags) {
    RT_Message m;
    int len = -1;
    m.set_stale(true, "r1");
    EXPECT_TRUE(m.is_stale());
    EXPECT_STREQ(m.get_stale_reason(&len), "r1");
    EXPECT_EQ(len, 2);
    // Clearing the flag also drops the text, and the reason passed with false is not stored.
    m.set_stale(false, "ignored");
    EXPECT_FALSE(m.is_stale());
    EXPECT_STREQ(m.get_stale_reason(&len), "");
    EXPECT_EQ(len, 0);
    m.set_stale(true, "s");
    EXPECT_STREQ(m.get_stale_reason(), "s");

    m.set_permissions("perm", 4);
    EXPECT_TRUE(m.is_permissioned());
    EXPECT_STREQ(m.get_permissions(&len), "perm");
    // Permissions have no separate switch: an empty text clears the flag, a non-empty one sets it.
    m.set_permissions("");
    EXPECT_FALSE(m.is_permissioned());
    EXPECT_STREQ(m.get_permissions(&len), "");
    EXPECT_EQ(len, 0);

    // Setting RT_NO_ERROR closes the message but raises no error flag, and the description passed
    // with it is not kept.
    m.set_error(QUV::RT_NO_ERROR, "not an error");
    EXPECT_TRUE(m.is_closed());
    EXPECT_FALSE(m.is_error());
    EXPECT_STREQ(m.get_error_description(&len), "");
    EXPECT_EQ(len, 0);
    m.set_error(QUV::RT_E_NOT_FOUND, "Symbol not found");
    EXPECT_TRUE(m.is_error());
    EXPECT_EQ(m.get_error(), QUV::RT_E_NOT_FOUND);
    EXPECT_STREQ(m.get_error_description(&len), "Symbol not found");
    EXPECT_EQ(len, 16);
    m.set_error(QUV::RT_E_LIMIT, "");
    EXPECT_STREQ(m.get_error_description(&len), "");

    m.set_key("AB\0CD", 5);
    // The key is counted and may contain a zero byte. The string is built with an explicit length
    // because a C string comparison would stop after "AB".
    EXPECT_EQ(std::string(m.get_key(&len), 5), std::string("AB\0CD", 5));
    EXPECT_EQ(len, 5);
    m.set_key(nullptr);
    EXPECT_STREQ(m.get_key(&len), "");
}

TEST(Message, FlagSettersAndTests) {
    // One row per flag, with pointers to its setter and its test. bit_when_true is false for
    // aggregatable because its bit means the opposite: set when the message is not aggregatable.
    struct Case {
        const char* name;
        RT_Message& (RT_Message::*set)(bool);
        bool (RT_Message::*test)() const;
        unsigned bit;
        bool bit_when_true;
    };
    const Case cases[] = {
        {"aggregated", &RT_Message::set_aggregated, &RT_Message::is_aggregated, 1, true},
        {"response", &RT_Message::set_response_flag, &RT_Message::is_response, 2, true},
        {"aggregatable", &RT_Message::set_aggregatable, &RT_Message::is_aggregatable, 4, false},
        {"complete", &RT_Message::set_complete, &RT_Message::is_complete, 32, true},
        {"closed", &RT_Message::set_close, &RT_Message::is_closed, 64, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RT_Message m;
        // Every bit except the tested one starts at 1, so a setter that disturbs a neighbour is
        // noticed. For aggregatable the start is 0xFB; true leaves 0xFB and false gives 0xFF.
        m.flags = 0xFF & ~c.bit;
        (m.*c.set)(true);
        EXPECT_TRUE((m.*c.test)());
        EXPECT_EQ(m.flags, c.bit_when_true ? 0xFFu : 0xFFu & ~c.bit);
        (m.*c.set)(false);
        EXPECT_FALSE((m.*c.test)());
        EXPECT_EQ(m.flags, c.bit_when_true ? 0xFFu & ~c.bit : 0xFFu);
    }
    RT_Message m;
    EXPECT_TRUE(m.is_update());
    m.set_response_flag(true);
    EXPECT_FALSE(m.is_update());
}

TEST(Message, ClearAndReset) {
    RT_Message m;
    // Decoding is used here because it stamps a receive time, which the test needs to follow
    // through reset and clear. The bytes hold tag 5, the response flag, key "K" and field 1 = "v".
    ASSERT_EQ(m.deserialize(zelk_test::hex_bytes("00 00 00 05 02 66 00 01 4B 00 05 01 01 00 01 76").data(), 16),
              QUV::RT_NO_ERROR);
    const uint64_t t = m.get_msg_time();
    m.set_error(QUV::RT_E_ACCESS, "e").set_stale(true, "s").set_permissions("p");
    m.mb_rep->m_originator_id = "feature";
    // reset returns the header and the texts to their defaults but keeps the fields, the
    // originator id and the receive time.
    m.reset();
    EXPECT_EQ(m.flags, 0);
    EXPECT_EQ(m.get_tag(), 0);
    EXPECT_EQ(m.get_error(), QUV::RT_NO_ERROR);
    EXPECT_STREQ(m.get_key(), "");
    EXPECT_EQ(fields_of(m), (Fields{{1, "v"}}));
    EXPECT_EQ(m.mb_rep->m_originator_id, "feature");
    EXPECT_EQ(m.get_msg_time(), t);

    m.set_key("K");
    m.append(2, "w");
    // clear also removes the fields and the originator id. The receive time survives both calls,
    // so it does not show that a message holds freshly decoded content.
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_FALSE(m.exists(1));
    EXPECT_FALSE(m.exists(2));
    EXPECT_STREQ(m.get_key(), "");
    EXPECT_TRUE(m.mb_rep->m_originator_id.empty());
    EXPECT_EQ(m.size(), 11u);
    EXPECT_EQ(m.get_msg_time(), t);
    // Usable again after clear.
    m.append(3, "z");
    EXPECT_EQ(fields_of(m), (Fields{{3, "z"}}));
}

TEST(Message, CopiesAreDeep) {
    RT_Message m;
    m.set_tag(4);
    m.set_key("KEY").set_stale(true, "st").set_error(QUV::RT_E_TIMEDOUT, "late");
    m.append(1, "abcdef");
    m.append(2, "xyz");
    // The copies must read and encode like the source even though its value area is no longer
    // contiguous.
    m.set(1, "a");  // leaves a gap
    m.mb_rep->m_originator_id = "feature";

    RT_Message copy(m);
    RT_Message assigned;
    assigned.append(99, std::string(600, 'q').c_str());
    assigned = m;
    // The copy constructor and the assignment operator go through the same checks. The differing
    // mb_rep pointers show that the copies do not share one representation.
    for (const RT_Message* c : {&copy, &assigned}) {
        EXPECT_EQ(fields_of(*c), fields_of(m));
        EXPECT_EQ(c->size(), m.size());
        EXPECT_EQ(encode(*c), encode(m));
        EXPECT_EQ(c->flags, m.flags);
        EXPECT_EQ(c->get_tag(), 4);
        EXPECT_EQ(c->get_error(), QUV::RT_E_TIMEDOUT);
        EXPECT_STREQ(c->get_stale_reason(), "st");
        EXPECT_EQ(c->mb_rep->m_originator_id, "feature");
        EXPECT_NE(c->mb_rep, m.mb_rep);
        EXPECT_FALSE(c->exists(99));
    }
    copy.set(2, "changed");
    copy.set_key("OTHER");
    EXPECT_EQ(m.get(2).to_string(), "xyz");
    EXPECT_STREQ(m.get_key(), "KEY");
    // Self-assignment must not release the content before it has been copied, or the fields would
    // be lost.
    assigned = assigned;
    EXPECT_EQ(fields_of(assigned), fields_of(m));
}

TEST(Message, IteratorsWalkTheFieldOrder) {
    RT_Message m;
    m.append(10, "a");
    m.append(20, "bb");
    RT_Message::const_iterator it = m.begin();
    EXPECT_EQ(it->fid, 10);
    RT_Message::const_iterator old = it++;
    EXPECT_EQ(old->fid, 10);
    EXPECT_EQ((*it).fid, 20);
    RT_Message::const_iterator next = ++it;
    EXPECT_EQ(next, m.end());
    // Reading through the end iterator gives id 0 and an absent view, the same answer as an index
    // outside the fields.
    EXPECT_EQ(it->fid, 0);
    EXPECT_FALSE(it->data);
    RT_Message::const_iterator none;
    RT_Message::const_iterator at255(&m, 255);
    // A default iterator equals one at position 255 although only the second was given a message.
    // It differs from end() of this message, which lies just after its two fields.
    EXPECT_EQ(none, at255);
    EXPECT_NE(none, m.end());
}

TEST(Message, FreeListStatisticsReportNone) {
    zelk_test::LogCapture log;
    EXPECT_EQ(QUV::RT_MessageRep::rep_freelist_size(), 0u);
    EXPECT_EQ(QUV::RT_MessageRep::rep_freelist_total_size(true), 0u);
    const std::string text = log.text();
    // The captured text starts with the level, so the first four characters must be WARN.
    EXPECT_EQ(text.compare(0, 4, "WARN"), 0) << text;
    EXPECT_NE(text.find("RT_Message freeList is not maintained on Linux or when a replacement heap is enabled\n"),
              std::string::npos)
        << text;
}

}  // namespace
