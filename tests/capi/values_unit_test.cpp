// Messages, records, iterators, fields, field maps, requests and key-counter pairs through the
// C functions: the behaviour this layer adds over the C++ objects.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "c_enum_calls.h"
#include "current_field.h"
#include "private/RT_Handles_C.h"
#include "quvrt_c.h"
#include "test_support.h"

namespace {

// A message with fields 10 "A", 20 "BB", 30 "CCC".
RTMessageHandle* three_fields() {
    // The caller owns the returned message and has to release it with RT_Message_delete. The
    // fields keep the order in which they are appended, and the iterator tests rely on that.
    RTMessageHandle* m = RT_Message_new();
    rt_errno_c err;
    RT_Message_set_key(m, "KEY");
    RT_Message_append_str(m, 10, "A", &err);
    RT_Message_append_str(m, 20, "BB", &err);
    RT_Message_append_str(m, 30, "CCC", &err);
    return m;
}

// Message and record iterators share this walk because the C functions come in as arguments. Note
// the order of handles: begin takes the owner first and the iterator second, while is_end takes
// the iterator first. The result pairs each fid with its text, in visiting order.
template <class It, class Begin, class Next, class IsEnd, class Get, class Owner>
std::vector<std::pair<int, std::string> > walk(Owner* owner, It* it, Begin begin, Next next, IsEnd is_end, Get get) {
    std::vector<std::pair<int, std::string> > seen;
    // Both handles are reused for each step: get fills ff, RT_FidField_data passes its value on to
    // v, and RT_Field_str yields a pointer and a length from v.
    RTFidFieldHandle* ff = RT_FidField_new();
    RTFieldHandle* v = RT_Field_new();
    EXPECT_TRUE(begin(owner, it));
    bool end = false;
    // The loop ends when is_end fails, when it reports the end, or after 10 fields. That last
    // bound keeps an iterator which never arrives from hanging the test; three fields need three
    // rounds and a fourth is_end call.
    while (is_end(it, owner, &end) && !end && seen.size() < 10) {
        int fid = 0;
        const char* p = nullptr;
        int n = 0;
        EXPECT_TRUE(get(it, ff));
        RT_FidField_fid(ff, &fid);
        RT_FidField_data(ff, v);
        RT_Field_str(v, &p, &n);
        // The text is copied by its length into a string of its own, so the result does not depend
        // on the handles deleted below.
        seen.emplace_back(fid, std::string(p, static_cast<size_t>(n)));
        EXPECT_TRUE(next(it));
    }
    RT_FidField_delete(ff);
    RT_Field_delete(v);
    return seen;
}

TEST(Iterators, VisitEveryFieldOnceAndStopAtTheEnd) {
    RTMessageHandle* m = three_fields();
    RTRecordHandle* r = RT_Record_new_from_msg(m);
    const std::vector<std::pair<int, std::string> > want = {{10, "A"}, {20, "BB"}, {30, "CCC"}};

    // The walk leaves this iterator at the end of the message, which is where the repeated steps
    // further down start from. The same goes for rit and the record.
    RTMessage_field_iterator* mit = RT_Message_field_iterator_new();
    EXPECT_EQ(walk(m, mit, RT_Message_begin, RT_Message_field_iterator_next, RT_Message_field_iterator_is_end,
                   RT_Message_field_iterator_get_field),
              want);
    RTRecord_field_iterator* rit = RT_Record_field_iterator_new();
    EXPECT_EQ(walk(r, rit, RT_Record_begin, RT_Record_field_iterator_next, RT_Record_field_iterator_is_end,
                   RT_Record_field_iterator_get_field),
              want);

    // Stepping on at the end stays at the end.
    RTMessage_field_iterator* mend = RT_Message_field_iterator_new();
    RTRecord_field_iterator* rend = RT_Record_field_iterator_new();
    RT_Message_end(m, mend);
    RT_Record_end(r, rend);
    bool eq = false, end = false;
    // next returns true even at the end, so a caller cannot use its result to stop a loop and has
    // to ask is_end. Comparing with mend and rend afterwards shows that three extra steps did not
    // move either position.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(RT_Message_field_iterator_next(mit));
        EXPECT_TRUE(RT_Record_field_iterator_next(rit));
    }
    EXPECT_TRUE(RT_Message_field_iterator_equals(mit, mend, &eq));
    EXPECT_TRUE(eq);
    EXPECT_TRUE(RT_Message_field_iterator_is_end(mit, m, &end));
    EXPECT_TRUE(end);
    EXPECT_TRUE(RT_Record_field_iterator_equals(rit, rend, &eq));
    EXPECT_TRUE(eq);

    // An iterator that was never positioned refuses to step or read.
    RTMessage_field_iterator* fresh = RT_Message_field_iterator_new();
    RTFidFieldHandle* ff = RT_FidField_new();
    EXPECT_FALSE(RT_Message_field_iterator_next(fresh));
    EXPECT_FALSE(RT_Message_field_iterator_get_field(fresh, ff));
    // The false here means that the call failed, not that the iterator is short of the end. The
    // answer itself would go to the last argument.
    EXPECT_FALSE(RT_Message_field_iterator_is_end(fresh, m, &end));

    RT_FidField_delete(ff);
    for (RTMessage_field_iterator* it : {mit, mend, fresh}) RT_Message_field_iterator_delete(it);
    for (RTRecord_field_iterator* it : {rit, rend}) RT_Record_field_iterator_delete(it);
    RT_Record_delete(r);
    RT_Message_delete(m);
}

// Fields erased behind an iterator: a position past the count is the end, and stepping there
// moves no further.
TEST(Iterators, EndWhenFieldsGoFromBehindThem) {
    RTMessageHandle* m = three_fields();
    RTMessage_field_iterator* it = RT_Message_field_iterator_new();
    RTMessage_field_iterator* end_it = RT_Message_field_iterator_new();
    RTMessage_field_iterator* fresh_end = RT_Message_field_iterator_new();
    RT_Message_begin(m, it);
    RT_Message_end(m, end_it);
    // After two steps this iterator stands at 2 and end_it at 3. Erasing fields 10 and 20 leaves a
    // count of 1, so both positions are then past it.
    RT_Message_field_iterator_next(it);
    RT_Message_field_iterator_next(it);
    EXPECT_TRUE(RT_Message_erase(m, 10));
    EXPECT_TRUE(RT_Message_erase(m, 20));
    bool end = false;
    int steps = 0;
    // No round should run, because 2 is already past a count of 1. An end test that looked for
    // equality with the count would never be met from 2; the bound of 1000 turns that into a
    // failed step count instead of an endless loop.
    while (RT_Message_field_iterator_is_end(it, m, &end) && !end && steps < 1000) {
        RT_Message_field_iterator_next(it);
        ++steps;
    }
    EXPECT_TRUE(end);
    EXPECT_EQ(steps, 0);
    EXPECT_TRUE(RT_Message_field_iterator_is_end(end_it, m, &end));
    EXPECT_TRUE(end);
    // Past the end the current field is none, and a step leaves the position where it is.
    RTFidFieldHandle* ff = RT_FidField_new_from_field(7, nullptr);
    EXPECT_TRUE(RT_Message_field_iterator_get_field(end_it, ff));
    int fid = -1;
    RT_FidField_fid(ff, &fid);
    // The handle was created with fid 7, so a 0 here proves that get_field overwrote it and did
    // not merely return true.
    EXPECT_EQ(fid, 0);
    EXPECT_EQ(ff->ptr->data.ptr, nullptr);
    EXPECT_TRUE(RT_Message_field_iterator_next(end_it));
    EXPECT_TRUE(RT_Message_field_iterator_is_end(end_it, m, &end));
    EXPECT_TRUE(end);
    // Fields added again: the iterators stand where they stood.
    rt_errno_c err;
    // One field was left, so these three make the count 4 and fresh_end stands at 4. Had the step
    // past the end moved end_it from 3 to 4, the two would now compare equal.
    RT_Message_append_str(m, 40, "D", &err);
    RT_Message_append_str(m, 50, "E", &err);
    RT_Message_append_str(m, 60, "F", &err);
    RT_Message_end(m, fresh_end);
    bool eq = false;
    EXPECT_TRUE(RT_Message_field_iterator_equals(end_it, fresh_end, &eq));
    EXPECT_FALSE(eq);
    EXPECT_TRUE(RT_Message_field_iterator_equals(it, end_it, &eq));
    EXPECT_FALSE(eq) << "the walk stood at 2, the end at 3";
    RT_FidField_delete(ff);
    for (RTMessage_field_iterator* i : {it, end_it, fresh_end}) RT_Message_field_iterator_delete(i);
    RT_Message_delete(m);
}

// The current field is read from the message as it is now: a change to it shows at once, also
// after the message's values have moved to a larger buffer.
TEST(Iterators, TheCurrentFieldIsTheMessagesValueNow) {
    RTMessageHandle* m = three_fields();
    RTMessage_field_iterator* it = RT_Message_field_iterator_new();
    RT_Message_begin(m, it);
    // Reads the field at the iterator's position anew on each call and renders it as fid=text, so
    // no result is carried over from before a change.
    auto current = [&] { return capi_test::current_field(&RT_Message_field_iterator_get_field, it); };
    rt_errno_c err = RT_E_UNKNOWN;
    // "Z" is as long as "A", and the field keeps its place: position 0 still holds field 10 after
    // the change.
    ASSERT_TRUE(RT_Message_set_str(m, 10, "Z", &err));
    EXPECT_EQ(current(), "10=Z");
    const std::string longest(255, 'L');
    // 200 values of 255 bytes add 51,000 bytes to a message that held six, which is what makes its
    // values move. The fids 100 to 299 do not collide with the three already there.
    for (int fid = 100; fid < 300; ++fid) RT_Message_append_str_len(m, fid, longest.data(), 255, &err);
    EXPECT_EQ(current(), "10=Z");
    // A longer value goes to the end: the position then holds the next field.
    ASSERT_TRUE(RT_Message_set_str_len(m, 10, longest.data(), 255, &err));
    EXPECT_EQ(current(), "20=BB");
    RT_Message_field_iterator_delete(it);
    RT_Message_delete(m);
}

// Each equals function returns whether the call was accepted and writes the answer through its
// last argument. Messages and records part ways in two of the cases: for two NULL iterators only
// the record function writes an answer that is checked, and two iterators that were never
// positioned are unequal for messages but equal for records.
TEST(Iterators, EqualityAtTheEdgesDiffersBetweenMessagesAndRecords) {
    RTMessageHandle* m = three_fields();
    RTRecordHandle* r = RT_Record_new_from_msg(m);
    RTMessage_field_iterator* m1 = RT_Message_field_iterator_new();
    RTMessage_field_iterator* m2 = RT_Message_field_iterator_new();
    RTRecord_field_iterator* r1 = RT_Record_field_iterator_new();
    RTRecord_field_iterator* r2 = RT_Record_field_iterator_new();
    struct Case {
        const char* what;
        bool msg_result, msg_out, rec_result, rec_out;
    };
    // The iterators travel as const void pointers so that one signature serves both kinds and
    // nullptr; each is cast back to its handle type at the call.
    auto run = [&](const Case& k, const void* mi, const void* mo, const void* ri, const void* ro) {
        SCOPED_TRACE(k.what);
        // Starting from the opposite of the expected answer makes the check fail if the function
        // returns without writing anything.
        bool out = !k.msg_out;
        EXPECT_EQ(RT_Message_field_iterator_equals(static_cast<const MessageIteratorHandle*>(mi),
                                                   static_cast<const MessageIteratorHandle*>(mo), &out),
                  k.msg_result);
        // When the message function refuses the call, its output is not part of what is tested.
        // The record output is checked in each case, even where the function returns false.
        if (k.msg_result) {
            EXPECT_EQ(out, k.msg_out);
        }
        out = !k.rec_out;
        EXPECT_EQ(RT_Record_field_iterator_equals(static_cast<const RecordIteratorHandle*>(ri),
                                                  static_cast<const RecordIteratorHandle*>(ro), &out),
                  k.rec_result);
        EXPECT_EQ(out, k.rec_out);
    };
    // The order of the runs matters: the four iterators are moved on between them, from
    // unpositioned, to one begun, to both begun, to one a step ahead.
    run({"both NULL", false, false, false, true}, nullptr, nullptr, nullptr, nullptr);
    run({"neither positioned", true, false, true, true}, m1, m2, r1, r2);
    RT_Message_begin(m, m1);
    RT_Record_begin(r, r1);
    run({"one positioned", true, false, true, false}, m1, m2, r1, r2);
    RT_Message_begin(m, m2);
    RT_Record_begin(r, r2);
    run({"both at the start", true, true, true, true}, m1, m2, r1, r2);
    RT_Message_field_iterator_next(m2);
    RT_Record_field_iterator_next(r2);
    run({"apart", true, false, true, false}, m1, m2, r1, r2);
    RT_Message_field_iterator_delete(m1);
    RT_Message_field_iterator_delete(m2);
    RT_Record_field_iterator_delete(r1);
    RT_Record_field_iterator_delete(r2);
    RT_Record_delete(r);
    RT_Message_delete(m);
}

// The four ways to get a record without any source fields, including from an empty message and
// from NULL, agree: one field with fid 65535 and a zero-length value. A record's count is
// therefore 1 and its empty flag false even before anything is put in.
TEST(Records, ANewRecordHoldsOnePlaceholderField) {
    RTMessageHandle* empty = RT_Message_new();
    RTRecordHandle* records[] = {RT_Record_new(), RT_Record_new_from_msg(empty), RT_Record_new_from_msg(nullptr),
                                 RT_Record_new_copy(nullptr)};
    for (RTRecordHandle* r : records) {
        int count = 0;
        // These start out as the opposite of what is expected, and len as -1, so a call that
        // leaves its output alone cannot pass.
        bool exists = false, is_empty = true;
        const char* v = nullptr;
        int len = -1;
        EXPECT_TRUE(RT_Record_count(r, &count));
        EXPECT_EQ(count, 1);
        EXPECT_TRUE(RT_Record_exists(r, 65535, &exists));
        EXPECT_TRUE(exists);
        EXPECT_TRUE(RT_Record_empty(r, &is_empty));
        EXPECT_FALSE(is_empty);
        EXPECT_TRUE(RT_Record_get(r, 65535, &v, &len));
        EXPECT_EQ(len, 0);
        RT_Record_delete(r);
    }
    RT_Message_delete(empty);
}

TEST(Messages, FieldViewsInAndOut) {
    RTMessageHandle* m = three_fields();
    rt_errno_c err = RT_E_UNKNOWN;
    RTFieldHandle* f = RT_Field_new_args("kept", 4);
    const char* p = nullptr;
    int n = 0;

    // An absent field leaves the handle's view as it was.
    EXPECT_TRUE(RT_Message_get_fld(m, 99, f));
    EXPECT_TRUE(RT_Field_str(f, &p, &n));
    EXPECT_EQ(std::string(p, static_cast<size_t>(n)), "kept");
    EXPECT_TRUE(RT_Message_get_fld(m, 20, f));
    EXPECT_TRUE(RT_Field_str(f, &p, &n));
    EXPECT_EQ(std::string(p, static_cast<size_t>(n)), "BB");

    // Setting a view without a value erases the field.
    RTFieldHandle* none = RT_Field_new();
    EXPECT_TRUE(RT_Message_set_field(m, 20, none, &err));
    EXPECT_EQ(err, RT_NO_ERROR);
    // Starts as true so that the false below has to come from the call, which itself succeeds for
    // a missing field.
    bool exists = true;
    EXPECT_TRUE(RT_Message_exists(m, 20, &exists));
    EXPECT_FALSE(exists);

    // A field view follows the caller's bytes; swapping in a view without a pointer does nothing.
    char buf[] = "12";
    RTFieldHandle* live = RT_Field_new_args(buf, 2);
    int value = 0;
    // The view holds the address of buf and no copy. Changing the first byte after construction
    // turns "12" into "32", which is the number read next, so buf has to outlive the handle.
    buf[0] = '3';
    EXPECT_TRUE(RT_Field_to_int(live, &value));
    EXPECT_EQ(value, 32);
    RT_Field_swap(live, RTFieldView{nullptr, 0});
    EXPECT_TRUE(RT_Field_str(live, &p, &n));
    // Comparing the pointers, not the text, shows that the handle still views the very same bytes
    // after the swap.
    EXPECT_EQ(p, buf);
    // A fid-field swap takes even an empty view.
    RTFidFieldHandle* ff = RT_FidField_new_from_field(7, live);
    // Both parts are replaced: fid 7 becomes 8, and the view of buf gives way to a null pointer.
    // This differs from RT_Field_swap, which ignored the same empty view above.
    RT_FidField_swap(ff, RTFidFieldView{8, {nullptr, 0}});
    int fid = 0;
    EXPECT_TRUE(RT_FidField_fid(ff, &fid));
    EXPECT_EQ(fid, 8);
    EXPECT_EQ(ff->ptr->data.ptr, nullptr);

    RT_FidField_delete(ff);
    RT_Field_delete(live);
    RT_Field_delete(none);
    RT_Field_delete(f);
    RT_Message_delete(m);
}

TEST(TextDumps, EndWithANulCountedInTheLength) {
    RTMessageHandle* m = three_fields();
    RTRecordHandle* r = RT_Record_new_from_msg(m);
    RTRequestHandle* q = RT_Request_new("QUV1", "SYM1");
    char* text = nullptr;
    int len = 0;
    RT_Message_to_string(m, &text, &len);
    ASSERT_NE(text, nullptr);
    // The reported length is one more than strlen finds, because the terminating NUL is included.
    // A caller that builds a string from pointer and length has to take one off.
    EXPECT_EQ(static_cast<size_t>(len), strlen(text) + 1);
    EXPECT_NE(std::string(text).find("CCC"), std::string::npos);
    // The text belongs to the caller once returned. Message, record and request dumps are all
    // released through this one function.
    RT_Message_delete_string(text);
    // Cleared so that the next assertion proves the record dump set the pointer, not that the old
    // one was still there.
    text = nullptr;
    RT_Record_to_string(r, &text, &len);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(static_cast<size_t>(len), strlen(text) + 1);
    RT_Message_delete_string(text);
    text = nullptr;
    RT_Request_to_string(q, &text, &len);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(static_cast<size_t>(len), strlen(text) + 1);
    EXPECT_NE(std::string(text).find("SYM1"), std::string::npos);
    RT_Message_delete_string(text);
    // A NULL handle: -1, and the text pointer left alone.
    char* untouched = reinterpret_cast<char*>(&len);
    RT_Message_to_string(nullptr, &untouched, &len);
    EXPECT_EQ(len, -1);
    EXPECT_EQ(untouched, reinterpret_cast<char*>(&len));
    RT_Request_delete(q);
    RT_Record_delete(r);
    RT_Message_delete(m);
}

TEST(Requests, ConstructionAndTypeChanges) {
    RTRequestHandle* q = RT_Request_new(nullptr, nullptr);
    const char* p = nullptr;
    int n = -1;
    // Starts at a type other than the expected one, so REQUEST_TYPE_WATCH can only come from the
    // call.
    RTRequest_ReqType type = REQUEST_TYPE_CANCEL;
    EXPECT_TRUE(RT_Request_get_service(q, &p, &n));
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(RT_Request_get_type(q, &type));
    EXPECT_EQ(type, REQUEST_TYPE_WATCH);
    bool snap = false;
    EXPECT_TRUE(RT_Request_set_snapshot(q, true));
    EXPECT_TRUE(RT_Request_is_snapshot(q, &snap));
    EXPECT_TRUE(snap);
    // Turning the snapshot flag off brings the type back to watch, the type a request built from
    // two NULLs starts with.
    EXPECT_TRUE(RT_Request_set_snapshot(q, false));
    EXPECT_TRUE(RT_Request_get_type(q, &type));
    EXPECT_EQ(type, REQUEST_TYPE_WATCH);
    RTRequestHandle* args = RT_Request_new_args("S", "K", true, SYMBOL_TYPE_ISIN, "opt", nullptr);
    // The copy is a handle of its own carrying symbol type and options over from args, and each of
    // the two is deleted separately.
    RTRequestHandle* copy = RT_Request_new_copy(args);
    RTRequest_SymbolType sym = SYMBOL_TYPE_UNKNOWN;
    EXPECT_TRUE(RT_Request_get_symbol_type(copy, &sym));
    EXPECT_EQ(sym, SYMBOL_TYPE_ISIN);
    EXPECT_TRUE(RT_Request_get_options(copy, &p, &n));
    EXPECT_EQ(std::string(p, static_cast<size_t>(n)), "opt");
    RT_Request_delete(copy);
    RT_Request_delete(args);
    RT_Request_delete(q);
}

// Enumeration values are ints in C: one beyond the named ones is refused by a function that
// takes only those, and an error code, which may be any int, is carried as it is.
TEST(Requests, EnumerationValuesBeyondTheNamedOnes) {
    RTRequestHandle* q = RT_Request_new("QUV1", "SYM1");
    struct Case {
        const char* what;
        // These functions take and return plain ints, so the table can pass 99 or -7 without first
        // forming an enumeration value that C++ does not define.
        bool (*set)(RTRequestHandle*, int);
        int (*get)(const RTRequestHandle*);
        int value;
        bool taken;
    };
    // The cases share one request and run in order, so a refused value is compared with whatever
    // was in place just before it. Both tables of types contain gaps as well as values outside the
    // range: 0 and 6 are refused, and so is symbol type 5.
    const Case cases[] = {
        {"type 99", c_request_set_type, c_request_type, 99, false},
        {"type 0", c_request_set_type, c_request_type, 0, false},
        {"type 6", c_request_set_type, c_request_type, 6, false},
        {"type -1", c_request_set_type, c_request_type, -1, false},
        {"type logout", c_request_set_type, c_request_type, REQUEST_TYPE_LOGOUT, true},
        {"type watch", c_request_set_type, c_request_type, REQUEST_TYPE_WATCH, true},
        {"symbol type -7", c_request_set_symbol_type, c_request_symbol_type, -7, false},
        {"symbol type 5", c_request_set_symbol_type, c_request_symbol_type, 5, false},
        {"symbol type 40", c_request_set_symbol_type, c_request_symbol_type, 40, false},
        {"symbol type sedol", c_request_set_symbol_type, c_request_symbol_type, SYMBOL_TYPE_SEDOL, true},
        {"symbol type unknown", c_request_set_symbol_type, c_request_symbol_type, SYMBOL_TYPE_UNKNOWN, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const int before = k.get(q);
        EXPECT_EQ(k.set(q, k.value), k.taken);
        // An accepted value has to read back as given; a refused one must leave the earlier value,
        // not a default.
        EXPECT_EQ(k.get(q), k.taken ? k.value : before);
    }
    RT_Request_delete(q);

    // The constructor refuses by returning NULL, so there is no handle to delete. The accepted
    // ISIN request below does need its delete.
    EXPECT_EQ(c_request_new_args(40), nullptr);
    EXPECT_EQ(c_request_new_args(-7), nullptr);
    RTRequestHandle* isin = c_request_new_args(SYMBOL_TYPE_ISIN);
    ASSERT_NE(isin, nullptr);
    EXPECT_EQ(c_request_symbol_type(isin), SYMBOL_TYPE_ISIN);
    RT_Request_delete(isin);
}

TEST(Messages, ErrorCodesBeyondTheNamedOnesAreCarried) {
    RTMessageHandle* m = RT_Message_new();
    // The smallest int is written as a subtraction because 2147483648 does not fit an int, so its
    // negation would have a wider type.
    for (int code : {-1000, 5000, 111, static_cast<int>(RT_E_ACCESS), -2147483647 - 1, 2147483647, 0}) {
        SCOPED_TRACE(code);
        EXPECT_TRUE(c_message_set_error(m, code, "first"));
        EXPECT_EQ(c_message_error(m), code);
        // Clears the first error, so that the code and text checked next come from the form that
        // takes a length.
        RT_Message_reset(m);
        // The length of 4 cuts "description" down to "desc", which shows that the function goes by
        // the count and not by the terminating NUL.
        EXPECT_TRUE(c_message_set_error_len(m, code, "description", 4));
        EXPECT_EQ(c_message_error(m), code);
        const char* desc = nullptr;
        int len = 0;
        EXPECT_TRUE(RT_Message_get_error_description_len(m, &desc, &len));
        // Code 0 is no error: no description shows.
        EXPECT_EQ(std::string(desc, static_cast<size_t>(len)), code ? "desc" : "");
        bool is_error = false;
        EXPECT_TRUE(RT_Message_is_error(m, &is_error));
        EXPECT_EQ(is_error, c_message_error(m) != 0);
    }
    RT_Message_delete(m);
}

// A log level beyond the named ones changes nothing and writes nothing.
TEST(Log, LevelsBeyondTheNamedOnes) {
    zelk_test::TempDir dir;
    const std::string path = dir.file("c.log");
    ASSERT_EQ(JQX_log_open(path.c_str(), false), RT_NO_ERROR);
    // The call returns the level that was in force before it. It is used in three ways here: to
    // save the old level, to see that a refused level left WARN in place, and to restore the old
    // one at the end.
    const int old = c_log_level(RT_LOGLEVEL_WARN);
    for (int level : {9, 7, -1, 1000}) {
        SCOPED_TRACE(level);
        EXPECT_EQ(c_log_level(level), RT_LOGLEVEL_WARN);
        // Both texts begin with "bad-", so one search of the file at the end covers both
        // functions.
        c_log(level, "bad-level-record");
        c_log_p(level, "bad-severity-record");
    }
    c_log(RT_LOGLEVEL_ERROR, "good-record");
    c_log_p(RT_LOGLEVEL_ERROR, "good-positioned-record");
    EXPECT_EQ(c_log_level(old), RT_LOGLEVEL_WARN);
    // The log is closed before the file is read back, so the checks see the finished file.
    JQX_log_close();
    const std::string text = zelk_test::read_file(path);
    EXPECT_NE(text.find("good-record"), std::string::npos) << text;
    EXPECT_NE(text.find("good-positioned-record"), std::string::npos) << text;
    EXPECT_EQ(text.find("bad-"), std::string::npos) << text;
}

TEST(KeyCounters, MoveLeavesTheSourceEmpty) {
    KeyCounter* a = KeyCounter_new_from_args("k1", "c1");
    KeyCounter* b = KeyCounter_new_move(a);
    const char* text = nullptr;
    // A moved-from pair no longer has a key to give, so the getter returns false instead of an
    // empty text.
    EXPECT_FALSE(KeyCounter_get_key(a, &text));
    EXPECT_TRUE(KeyCounter_get_key(b, &text));
    EXPECT_STREQ(text, "k1");
    // Copying the emptied pair works and yields one with empty texts. The copy answers where its
    // source refuses.
    KeyCounter* c = KeyCounter_new_copy(a);
    EXPECT_TRUE(KeyCounter_get_counter(c, &text));
    EXPECT_STREQ(text, "");
    KeyCounter* d = KeyCounter_new_copy(b);
    EXPECT_TRUE(KeyCounter_get_counter(d, &text));
    EXPECT_STREQ(text, "c1");
    // Moving takes the contents, not the handle: a still has to be deleted along with the other
    // three.
    for (KeyCounter* k : {a, b, c, d}) KeyCounter_delete(k);
}

TEST(FieldMaps, NamesIdsAndAFailedLoad) {
    const std::string xml =
        "<?xml version=\"1.0\"?><FieldDictionary><Field name=\"SYMBOL\" id=\"10\" type=\"2\"/>"
        "<Field name=\"BID_1\" id=\"100\" type=\"4\"/></FieldDictionary>";
    RTFieldMapHandle* map = RT_FieldMap_create_from_data(xml.data(), xml.size());
    const char* name = nullptr;
    EXPECT_TRUE(RT_FieldMap_get_name(map, 100, &name));
    EXPECT_STREQ(name, "BID_1");
    // An unknown id is not a failure: the call returns true with an empty name. The variant with a
    // default returns the caller's text in the same situation.
    EXPECT_TRUE(RT_FieldMap_get_name(map, 555, &name));
    EXPECT_STREQ(name, "");
    EXPECT_TRUE(RT_FieldMap_get_name_or_default(map, 555, "dflt", &name));
    EXPECT_STREQ(name, "dflt");
    int id = 0;
    FieldType type = RT_FieldType_Null;
    EXPECT_TRUE(RT_FieldMap_get_id_and_type(map, "SYMBOL", &type, &id));
    EXPECT_EQ(id, 10);
    EXPECT_EQ(type, RT_FieldType_String);
    unsigned count = 0;
    EXPECT_TRUE(RT_FieldMap_count(map, &count));
    EXPECT_EQ(count, 2u);
    RT_FieldMap_destroy(map);

    RTFieldMapHandle* failed = RT_FieldMap_create("/nonexistent/fields.xml");
    // A load that fails still yields a handle. The failure shows when the handle is used, since
    // count returns false, and the handle has to be destroyed like a working one.
    ASSERT_NE(failed, nullptr);
    EXPECT_FALSE(RT_FieldMap_count(failed, &count));
    RT_FieldMap_destroy(failed);
}

TEST(Label, FitsItsBufferAndEndsWithANewline) {
    char label[MAX_LABEL_LEN];
    // With no zero byte left in the buffer, the comparison holds only if the function writes its
    // own terminator.
    memset(label, 'x', sizeof label);
    // The function is given no size, so the caller's buffer must hold MAX_LABEL_LEN bytes.
    get_quvrt_label(label);
#ifdef EXPECT_DEBUG_FLAVOUR
    // The build defines the macro for the debug flavour; the two labels differ only in the word
    // Debug.
    EXPECT_STREQ(label, "QRN Linux Debug C 5.7.1.2\n");
#else
    EXPECT_STREQ(label, "QRN Linux C 5.7.1.2\n");
#endif
}

}  // namespace
