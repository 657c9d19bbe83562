// What a C callback changes through its message and record handles stays in those handles: the
// engine, its record cache, later lookups and the other clients of the same update never see it,
// and the engine's bookkeeping goes on from what the server sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "capi_fixtures.h"
#include "current_field.h"

namespace {

using capi_test::count_cb;
using capi_test::current_field;
using capi_test::dispatch_until;
using capi_test::pairs;
using capi_test::ServerHandle;

// Every field of a message or record, each as " <prefix><fid>=<value>".
template <class H>
std::string fields(const char* prefix, H* h, bool (*count)(const H*, int*),
                   bool (*by_idx)(const H*, int, int*, const char**, int*)) {
    std::string out;
    int n = 0;
    count(h, &n);
    for (int i = 0; i < n; ++i) {
        int fid = 0, len = 0;
        const char* v = nullptr;
        by_idx(h, i, &fid, &v, &len);
        out += " " + std::string(prefix) + std::to_string(fid) + "=";
        if (v) out.append(v, static_cast<size_t>(len));
    }
    return out;
}

// A message and its record as a callback reads them, tag aside (each client sees its own).
std::string reading(RTMessage* msg, RTRecord* rec) {
    bool closed = false, complete = false, stale = false;
    RT_Message_is_closed(msg, &closed);
    RT_Message_is_complete(msg, &complete);
    RT_Message_is_stale(msg, &stale);
    std::string out = std::string("flags ") + (closed ? "C" : "-") + (complete ? "K" : "-") + (stale ? "S" : "-");
    const char* key = nullptr;
    int len = 0;
    if (RT_Message_get_key_len(msg, &key, &len) && key) out += " key " + std::string(key, static_cast<size_t>(len));
    return out + fields("m", msg, &RT_Message_count, &RT_Message_get_by_idx) +
           fields("r", rec, &RT_Record_count, &RT_Record_get_by_idx);
}

std::string field(const RTRecord* rec, int fid) {
    const char* v = nullptr;
    int len = 0;
    if (!RT_Record_get(rec, fid, &v, &len) || !v) return "<absent>";
    return std::string(v, static_cast<size_t>(len));
}

// A client that reads what it is given, and may change it first.
struct Client {
    std::vector<std::string> seen;
    std::function<void(RTMessage*, RTRecord*)> change;
    std::vector<std::string> after_change;
    static void cb(int, RTMessage* msg, RTRecord* rec, void* closure) {
        Client* self = static_cast<Client*>(closure);
        self->seen.push_back(reading(msg, rec));
        if (!self->change) return;
        self->change(msg, rec);
        self->after_change.push_back(reading(msg, rec));
    }
};

// The second call closes its message: a stream the server keeps open stays open, and its pair
// stays alive for the updates that follow.
TEST_F(ServerHandle, ClosingTheMessageInACallbackEndsNeitherStreamNorPair) {
    Client closer;
    closer.change = [&](RTMessage* msg, RTRecord*) {
        if (closer.seen.size() == 2) {
            EXPECT_TRUE(RT_Message_set_close(msg, true));
        }
    };
    ASSERT_TRUE(RT_Consumer_request(c, req, &Client::cb, &closer, &tag, &err));
    ASSERT_EQ(err, RT_NO_ERROR);
    ASSERT_TRUE(dispatch_until(c, [&] { return closer.seen.size() == 1; }));
    for (size_t round = 0; round < 5; ++round) {
        ASSERT_EQ(server.command("update QUV1 SYM1"), "OK 1");
        ASSERT_TRUE(dispatch_until(c, [&] { return closer.seen.size() == round + 2; })) << round;
    }
    EXPECT_EQ(closer.after_change[1].compare(0, 7, "flags C"), 0) << "the handle shows its own change";
    for (const std::string& s : closer.seen) EXPECT_EQ(s.compare(0, 7, "flags -"), 0) << s;
    EXPECT_EQ(pairs(c), 1u);
    expect_cancel_returns(&closer);
}

// Three clients of one record, called later-attached first: `first` reads, `changer` changes its
// handles in one way per update, `last` must read what `first` read.
TEST_F(ServerHandle, ACallbacksChangesReachNeitherTheEngineNorTheNextClient) {
    Client last, changer, first;
    int last_tag = 0, changer_tag = 0, first_tag = 0, other_tag = 0;
    RTRequestHandle* other = RT_Request_new("QUV1", "SYM2");
    Client other_client;
    ASSERT_TRUE(RT_Consumer_request(c, other, &Client::cb, &other_client, &other_tag, &err));
    for (auto& k : {std::make_pair(&last, &last_tag), std::make_pair(&changer, &changer_tag),
                    std::make_pair(&first, &first_tag)}) {
        ASSERT_TRUE(RT_Consumer_request(c, req, &Client::cb, k.first, k.second, &err));
        ASSERT_EQ(err, RT_NO_ERROR);
        ASSERT_TRUE(dispatch_until(c, [&] { return !k.first->seen.empty(); }));
    }
    ASSERT_TRUE(dispatch_until(c, [&] { return !other_client.seen.empty(); }));
    RT_Request_delete(other);

    struct Case {
        const char* what;
        std::function<void(RTMessage*, RTRecord*)> change;
        const char* shown;  // what the changer's own handles show afterwards
    };
    rt_errno_c code = RT_E_UNKNOWN;
    size_t services = 0;
    const Case cases[] = {
        {"record field set", [&](RTMessage*, RTRecord* rec) { RT_Record_set(rec, 5, "TAMPERED", 8, &code); },
         " r5=TAMPERED"},
        {"message field added", [&](RTMessage* msg, RTRecord*) { RT_Message_set_str(msg, 7777, "ADDED", &code); },
         " m7777=ADDED"},
        {"message cleared", [&](RTMessage* msg, RTRecord*) { RT_Message_clear(msg); }, nullptr},
        {"message flags and key", [&](RTMessage* msg, RTRecord*) {
             RT_Message_set_stale(msg, true, "mine");
             RT_Message_set_key(msg, "OTHER");
         }, " key OTHER"},
        {"services into the message",
         [&](RTMessage* msg, RTRecord*) { RT_Consumer_get_services(c, msg, &services); }, " m9000=QUV1"},
        {"another record into the record",
         [&](RTMessage*, RTRecord* rec) { RT_Consumer_get_record(c, other_tag, rec, &code); }, " r10=SYM2"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(cases[i].what);
        changer.change = cases[i].change;
        const size_t before = last.seen.size();
        // Streams the merge cancelled may still count on the server's side.
        ASSERT_EQ(server.command("update QUV1 SYM1").compare(0, 3, "OK "), 0);
        ASSERT_TRUE(dispatch_until(c, [&] { return last.seen.size() == before + 1; }));
        ASSERT_EQ(changer.after_change.size(), i + 1);
        if (cases[i].shown) {
            EXPECT_NE(changer.after_change[i].find(cases[i].shown), std::string::npos) << changer.after_change[i];
        }
        EXPECT_NE(changer.after_change[i], changer.seen.back()) << "the change shows through the changer's handles";
        EXPECT_EQ(changer.seen.back(), first.seen.back()) << "the changer was given what the first client read";
        EXPECT_EQ(last.seen.back(), first.seen.back()) << "the next client reads what the first client read";
    }
    changer.change = nullptr;

    // The engine's record is the server's: a lookup, and the next update, show no change.
    RTRecordHandle* r = RT_Record_new();
    ASSERT_TRUE(RT_Consumer_get_record(c, last_tag, r, &err));
    EXPECT_EQ(err, RT_NO_ERROR);
    EXPECT_NE(field(r, 5), "TAMPERED");
    EXPECT_EQ(field(r, 10), "SYM1");
    RT_Record_delete(r);
    EXPECT_EQ(last.seen.back().find("TAMPERED"), std::string::npos);
    EXPECT_EQ(last.seen.back().find("SYM2"), std::string::npos);
}

// A walk over a callback's handles that changes them on its way goes on over the copies the
// change took: it reads the changed values and ends at the copy's end.
TEST_F(ServerHandle, AWalkGoesOnOverTheCopyItsChangeTook) {
    struct Walk {
        int message_fields = 0, message_steps = 0, last_message_fid = 0;
        int record_fields = 0, record_steps = 0;
        std::string second_record_value;
    } walk;
    auto cb = [](int, RTMessage* msg, RTRecord* rec, void* closure) {
        Walk* w = static_cast<Walk*>(closure);
        if (w->message_steps) return;
        rt_errno_c code;
        RTFidFieldHandle* ff = RT_FidField_new();
        RTFieldHandle* value = RT_Field_new();
        bool end = false;
        RT_Message_count(msg, &w->message_fields);
        RTMessage_field_iterator* mit = RT_Message_field_iterator_new();
        RT_Message_begin(msg, mit);
        while (RT_Message_field_iterator_is_end(mit, msg, &end) && !end && w->message_steps < 300) {
            if (w->message_steps == 0) RT_Message_append_str(msg, 7777, "ADDED", &code);
            RT_Message_field_iterator_get_field(mit, ff);
            RT_FidField_fid(ff, &w->last_message_fid);
            RT_Message_field_iterator_next(mit);
            ++w->message_steps;
        }
        RT_Message_field_iterator_delete(mit);
        RT_Record_count(rec, &w->record_fields);
        RTRecord_field_iterator* rit = RT_Record_field_iterator_new();
        RT_Record_begin(rec, rit);
        while (RT_Record_field_iterator_is_end(rit, rec, &end) && !end && w->record_steps < 300) {
            if (w->record_steps == 0) {
                int second = 0, len = 0;
                const char* v = nullptr;
                RT_Record_get_by_idx(rec, 1, &second, &v, &len);
                RT_Record_set(rec, second, "CHANGED", 7, &code);
            }
            RT_Record_field_iterator_next(rit);
            ++w->record_steps;
            if (w->record_steps == 1) {
                const char* p = nullptr;
                int n = 0;
                RT_Record_field_iterator_get_field(rit, ff);
                RT_FidField_data(ff, value);
                if (RT_Field_str(value, &p, &n) && p) w->second_record_value.assign(p, static_cast<size_t>(n));
            }
        }
        RT_Record_field_iterator_delete(rit);
        RT_FidField_delete(ff);
        RT_Field_delete(value);
    };
    ASSERT_TRUE(RT_Consumer_request(c, req, cb, &walk, &tag, &err));
    ASSERT_TRUE(dispatch_until(c, [&] { return walk.message_steps != 0; }));
    EXPECT_EQ(walk.message_steps, walk.message_fields + 1);
    EXPECT_EQ(walk.last_message_fid, 7777);
    EXPECT_EQ(walk.record_steps, walk.record_fields);
    EXPECT_EQ(walk.second_record_value, "CHANGED");
}

// A message and record as a callback reads them, with the stale state and reasons of both.
std::string whole_reading(RTMessage* msg, RTRecord* rec) {
    std::string out = reading(msg, rec);
    bool stale = false;
    const char* p = nullptr;
    int n = 0;
    RT_Record_is_stale(rec, &stale);
    out += stale ? " record stale" : " record fresh";
    if (RT_Record_get_stale_reason(rec, &p, &n) && p) out += " (" + std::string(p, static_cast<size_t>(n)) + ")";
    if (RT_Message_get_stale_reason_len(msg, &p, &n) && p)
        out += " message (" + std::string(p, static_cast<size_t>(n)) + ")";
    return out;
}

// The texts a callback was handed, each with what it read: they must stay readable, and read the
// same, while the callback runs.
class HandedTexts {
public:
    HandedTexts(RTMessage* msg, RTRecord* rec) {
        const char* p = nullptr;
        int n = 0, fid = 0;
        if (RT_Record_get_stale_reason(rec, &p, &n)) keep(p, n);
        if (RT_Record_get_key_str(rec, &n, &p)) keep(p, n);
        if (RT_Record_get_by_idx(rec, 0, &fid, &p, &n)) keep(p, n);
        if (RT_Message_get_key_len(msg, &p, &n)) keep(p, n);
        if (RT_Message_get_stale_reason_len(msg, &p, &n)) keep(p, n);
        if (RT_Message_get_by_idx(msg, 0, &fid, &p, &n)) keep(p, n);
    }
    const std::vector<std::string>& first() const { return m_first; }
    // Every text read again through the pointer handed out.
    std::vector<std::string> now() const {
        std::vector<std::string> out;
        for (const auto& t : m_texts) out.emplace_back(t.first, t.second);
        return out;
    }

private:
    void keep(const char* p, int n) {
        if (!p) return;
        m_texts.emplace_back(p, static_cast<size_t>(n));
        m_first.emplace_back(p, static_cast<size_t>(n));
    }
    std::vector<std::pair<const char*, size_t> > m_texts;
    std::vector<std::string> m_first;
};

// A callback's handles and the texts they handed out, read before and after it asks the engine
// for something.
struct ActOnce {
    std::string before, after;
    std::vector<std::string> texts_before, texts_after;
    void run(RTMessage* msg, RTRecord* rec, const std::function<void()>& act) {
        before = whole_reading(msg, rec);
        const HandedTexts texts(msg, rec);
        texts_before = texts.first();
        act();
        after = whole_reading(msg, rec);
        texts_after = texts.now();
    }
    bool held() const { return after == before && texts_after == texts_before; }
};

// A callback that, once armed, reads its handles, asks the engine for something and reads them
// again. The engine may call it again meanwhile (a stale pass): such a call does the same with
// `nested_act`, when there is one, and notes whether its handles held.
struct Probe : ActOnce {
    std::function<void(int tag)> act;
    std::function<void()> nested_act;
    bool armed = false, acting = false, done = false;
    int calls = 0;
    std::vector<bool> nested_held;
    static void cb(int tag, RTMessage* msg, RTRecord* rec, void* closure) {
        Probe* self = static_cast<Probe*>(closure);
        ++self->calls;
        if (self->acting && self->nested_act) {
            ActOnce nested;
            nested.run(msg, rec, self->nested_act);
            self->nested_held.push_back(nested.held());
        }
        if (!self->armed || self->acting) return;
        self->armed = false;
        self->acting = true;
        self->run(msg, rec, [&] { self->act(tag); });
        self->acting = false;
        self->done = true;
    }
};

// Whatever a callback asks of the engine, its handles go on showing what it was given, and the
// texts it took from them stay readable: the engine may change or free its own objects meanwhile.
TEST_F(ServerHandle, ACallbacksHandlesKeepWhatItWasGivenWhateverItAsksOfTheEngine) {
    struct Case {
        const char* what;
        bool stale;  // the message acted on marks the record stale with a reason of the server's
        std::function<void(RTConsumerHandle*, int)> act;
        bool deletes;  // the consumer is gone afterwards
        bool nested;   // the stale pass the action starts calls back, and that call asks too
    };
    rt_errno_c code = RT_E_UNKNOWN;
    capi_test::Counter again;
    auto reconnect = [&](RTConsumerHandle* k, int) {
        RT_Consumer_disconnect_keep_registration(k, &code);
        RT_Consumer_connect(k, &code);
    };
    const Case cases[] = {
        {"reconnect keeping registrations, stale record", true, reconnect, false, true},
        {"reconnect keeping registrations, fresh record", false, reconnect, false, false},
        {"connect while connected", false, [&](RTConsumerHandle* k, int) { RT_Consumer_connect(k, &code); }, false,
         false},
        {"disconnect keeping registrations", true,
         [&](RTConsumerHandle* k, int) { RT_Consumer_disconnect_keep_registration(k, &code); }, false, false},
        {"disconnect dropping registrations", false,
         [&](RTConsumerHandle* k, int) { RT_Consumer_disconnect(k, &code); }, false, false},
        {"clear the queue", false, [&](RTConsumerHandle* k, int) { RT_Consumer_clear_queue(k); }, false, false},
        {"request the record again, then cancel its own tag", true,
         [&](RTConsumerHandle* k, int tag) {
             int other = 0;
             RT_Consumer_request(k, req, &count_cb, &again, &other, &code);
             RT_Consumer_cancel(k, tag, &code);
         },
         false, false},
        {"look its record up", true,
         [&](RTConsumerHandle* k, int tag) {
             RTRecordHandle* r = RT_Record_new();
             RT_Consumer_get_record(k, tag, r, &code);
             RT_Record_delete(r);
         },
         false, false},
        {"delete the consumer", true, [&](RTConsumerHandle* k, int) { RT_Consumer_delete(k); }, true, false},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.what);
        // A record of its own for each case: the server keeps a record's stale mark.
        const std::string key = "SYM" + std::to_string(i + 10);
        ASSERT_TRUE(RT_Request_set_key(req, key.c_str()));
        RTConsumerHandle* own = RT_Consumer_new(dir.file("none.cfg").c_str());
        ASSERT_TRUE(log_in(own));
        Probe probe;
        probe.act = [&](int t) { k.act(own, t); };
        if (k.nested) {
            probe.nested_act = [&] {
                int other = 0;
                RTRequestHandle* q = RT_Request_new("QUV1", "SYM2");
                RT_Consumer_request(own, q, &count_cb, &again, &other, &code);
                RT_Consumer_cancel(own, other, &code);
                RT_Request_delete(q);
            };
        }
        int t = 0;
        ASSERT_TRUE(RT_Consumer_request(own, req, &Probe::cb, &probe, &t, &err));
        ASSERT_TRUE(dispatch_until(own, [&] { return probe.calls == 1; }));
        probe.armed = true;
        const std::string command = k.stale ? "stale QUV1 " + key + " ReasonFromServer" : "update QUV1 " + key;
        ASSERT_EQ(server.command(command), "OK 1");
        ASSERT_TRUE(dispatch_until(own, [&] { return probe.done; }));
        EXPECT_EQ(probe.after, probe.before);
        EXPECT_EQ(probe.texts_after, probe.texts_before);
        if (k.nested) {
            EXPECT_FALSE(probe.nested_held.empty());
            EXPECT_EQ(std::count(probe.nested_held.begin(), probe.nested_held.end(), false), 0);
        }
        if (k.stale) {
            EXPECT_NE(probe.before.find("record stale (ReasonFromServer)"), std::string::npos) << probe.before;
        } else {
            EXPECT_NE(probe.before.find("record fresh"), std::string::npos) << probe.before;
        }
        if (!k.deletes) RT_Consumer_delete(own);
    }
}

// A field walk over a callback's handles reads the object each handle holds now, its current
// field included, and ends however many fields go from under it.
TEST_F(ServerHandle, AWalkOverACallbacksHandlesReadsWhatTheyHoldNowAndEnds) {
    struct Case {
        const char* what;
        // Runs in the callback; the walk's reading afterwards.
        std::function<std::string(RTMessage*, RTRecord*)> run;
        const char* want;  // null: the reading before the engine call
    };
    rt_errno_c code = RT_E_UNKNOWN;
    std::string expected;
    const Case cases[] = {
        {"the message's current field changed",
         [&](RTMessage* msg, RTRecord*) {
             RTMessage_field_iterator* it = RT_Message_field_iterator_new();
             RT_Message_begin(msg, it);
             int fid = 0, n = 0;
             const char* p = nullptr;
             RT_Message_get_by_idx(msg, 0, &fid, &p, &n);
             // As long as the value it replaces: it stays in its place.
             const std::string changed(static_cast<size_t>(n), 'C');
             RT_Message_set_str(msg, fid, changed.c_str(), &code);
             expected = std::to_string(fid) + "=" + changed;
             const std::string out = current_field(&RT_Message_field_iterator_get_field, it);
             RT_Message_field_iterator_delete(it);
             return out;
         },
         nullptr},
        {"the record's current field changed",
         [&](RTMessage*, RTRecord* rec) {
             RTRecord_field_iterator* it = RT_Record_field_iterator_new();
             RT_Record_begin(rec, it);
             int fid = 0, n = 0;
             const char* p = nullptr;
             RT_Record_get_by_idx(rec, 0, &fid, &p, &n);
             RT_Record_set(rec, fid, "CHANGED0", 8, &code);
             expected = std::to_string(fid) + "=CHANGED0";
             const std::string out = current_field(&RT_Record_field_iterator_get_field, it);
             RT_Record_field_iterator_delete(it);
             return out;
         },
         nullptr},
        {"the message emptied at its last field",
         [&](RTMessage* msg, RTRecord*) {
             RTMessage_field_iterator* it = RT_Message_field_iterator_new();
             RTMessage_field_iterator* end_it = RT_Message_field_iterator_new();
             RT_Message_begin(msg, it);
             RT_Message_end(msg, end_it);
             int count = 0;
             RT_Message_count(msg, &count);
             for (int i = 1; i < count; ++i) RT_Message_field_iterator_next(it);
             RT_Message_clear(msg);
             int steps = 0;
             bool end = false, end_too = false;
             while (RT_Message_field_iterator_is_end(it, msg, &end) && !end && steps < 1000) {
                 RT_Message_field_iterator_next(it);
                 ++steps;
             }
             RT_Message_field_iterator_is_end(end_it, msg, &end_too);
             RT_Message_field_iterator_delete(it);
             RT_Message_field_iterator_delete(end_it);
             expected = "steps 0, end";
             return "steps " + std::to_string(steps) + (end_too ? ", end" : ", not end");
         },
         nullptr},
        {"an engine call in the middle of a record walk",
         [&](RTMessage*, RTRecord* rec) {
             RTRecord_field_iterator* it = RT_Record_field_iterator_new();
             RT_Record_begin(rec, it);
             RT_Record_field_iterator_next(it);
             expected = current_field(&RT_Record_field_iterator_get_field, it);
             RTRecordHandle* other = RT_Record_new();
             RT_Consumer_get_record(c, tag, other, &code);
             RT_Record_delete(other);
             const std::string out = current_field(&RT_Record_field_iterator_get_field, it);
             RT_Record_field_iterator_delete(it);
             return out;
         },
         nullptr},
    };
    struct Walker {
        std::function<std::string(RTMessage*, RTRecord*)> run;
        std::string result;
        int calls = 0;
        static void cb(int, RTMessage* msg, RTRecord* rec, void* closure) {
            Walker* self = static_cast<Walker*>(closure);
            ++self->calls;
            if (self->run) self->result = self->run(msg, rec);
            self->run = nullptr;
        }
    } walker;
    ASSERT_TRUE(RT_Consumer_request(c, req, &Walker::cb, &walker, &tag, &err));
    ASSERT_TRUE(dispatch_until(c, [&] { return walker.calls == 1; }));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        walker.run = k.run;
        const int before = walker.calls;
        ASSERT_EQ(server.command("update QUV1 SYM1"), "OK 1");
        ASSERT_TRUE(dispatch_until(c, [&] { return walker.calls > before; }));
        EXPECT_EQ(walker.result, expected);
    }
}

// An owned record whose walk stands past the end of the record that replaces its own.
TEST_F(ServerHandle, AWalkOverARecordReplacedByASmallerOneEnds) {
    Client watcher;
    ASSERT_TRUE(RT_Consumer_request(c, req, &Client::cb, &watcher, &tag, &err));
    ASSERT_TRUE(dispatch_until(c, [&] { return watcher.seen.size() == 1; }));
    RTMessageHandle* m = RT_Message_new();
    rt_errno_c code = RT_E_UNKNOWN;
    for (int fid = 1000; fid < 1100; ++fid) RT_Message_append_str(m, fid, "V", &code);
    RTRecordHandle* r = RT_Record_new_from_msg(m);
    RTRecord_field_iterator* it = RT_Record_field_iterator_new();
    RT_Record_begin(r, it);
    for (int i = 0; i < 90; ++i) RT_Record_field_iterator_next(it);
    ASSERT_TRUE(RT_Consumer_get_record(c, tag, r, &err));
    ASSERT_EQ(err, RT_NO_ERROR);
    int count = 0, steps = 0;
    RT_Record_count(r, &count);
    ASSERT_LT(count, 90);
    bool end = false;
    while (RT_Record_field_iterator_is_end(it, r, &end) && !end && steps < 1000) {
        RT_Record_field_iterator_next(it);
        ++steps;
    }
    EXPECT_TRUE(end);
    EXPECT_EQ(steps, 0);
    RT_Record_field_iterator_delete(it);
    RT_Record_delete(r);
    RT_Message_delete(m);
}

// A control callback that empties its message: the engine still learns which service went.
TEST_F(ServerHandle, AControlCallbacksChangesLeaveTheEngineToTheServersMessage) {
    std::vector<std::string> controls;
    auto erase_services = [](bool, RTMessage* msg, void* closure) {
        const char* key = nullptr;
        RT_Message_get_key(msg, &key);
        static_cast<std::vector<std::string>*>(closure)->push_back(key ? key : "");
        RT_Message_erase(msg, 9000);
        RT_Message_set_key(msg, "SERVICE_ENABLE");
    };
    ASSERT_TRUE(RT_Consumer_set_connection_ctrl_cb(c, erase_services, &controls, nullptr));
    Client watcher;
    ASSERT_TRUE(RT_Consumer_request(c, req, &Client::cb, &watcher, &tag, &err));
    ASSERT_TRUE(dispatch_until(c, [&] { return watcher.seen.size() == 1; }));
    ASSERT_EQ(server.command("service-disconnect last QUV1"), "OK");
    ASSERT_TRUE(dispatch_until(c, [&] { return watcher.seen.size() == 2; })) << "the stale notice";
    EXPECT_EQ(watcher.seen[1].compare(0, 9, "flags --S"), 0) << watcher.seen[1];
    ASSERT_FALSE(controls.empty());
    EXPECT_EQ(controls.back(), "SERVICE_DISCONNECT");
}


// Three clients of one record, called later-attached first: the first one called asks the
// engine for something, which may change or free the engine's message and record; the two
// called after it read what the first was given (the engine's objects hold copies now), and the
// texts the first took stay readable. After a reconnect the later clients get their stale notice
// instead, and never the old update after it.
TEST_F(ServerHandle, LaterClientsOfAFanOutReadWhatTheFirstWasGivenWhateverItAskedOfTheEngine) {
    struct Case {
        const char* what;
        std::function<void(RTConsumerHandle*, int own, int other)> act;
        bool reconnects;
    };
    rt_errno_c code = RT_E_UNKNOWN;
    capi_test::Counter again;
    const Case cases[] = {
        {"request another record and cancel it",
         [&](RTConsumerHandle* k, int, int) {
             int t = 0;
             RTRequestHandle* q = RT_Request_new("QUV1", "SYM3");
             RT_Consumer_request(k, q, &count_cb, &again, &t, &code);
             RT_Consumer_cancel(k, t, &code);
             RT_Request_delete(q);
         },
         false},
        {"cancel its own tag", [&](RTConsumerHandle* k, int own, int) { RT_Consumer_cancel(k, own, &code); }, false},
        {"look its record and another one up",
         [&](RTConsumerHandle* k, int own, int other) {
             RTRecordHandle* r = RT_Record_new();
             RT_Consumer_get_record(k, own, r, &code);
             RT_Consumer_get_record(k, other, r, &code);
             RT_Record_delete(r);
         },
         false},
        {"clear the queue", [&](RTConsumerHandle* k, int, int) { RT_Consumer_clear_queue(k); }, false},
        {"reconnect keeping registrations",
         [&](RTConsumerHandle* k, int, int) {
             RT_Consumer_disconnect_keep_registration(k, &code);
             RT_Consumer_connect(k, &code);
         },
         true},
    };
    struct Member : ActOnce {
        std::function<void(int)> act;  // once, by the first called
        std::vector<std::string> seen;
        static void cb(int tag, RTMessage* msg, RTRecord* rec, void* closure) {
            Member* self = static_cast<Member*>(closure);
            self->seen.push_back(whole_reading(msg, rec));
            if (!self->act) return;
            const std::function<void(int)> act = self->act;
            self->act = nullptr;
            self->run(msg, rec, [&] { act(tag); });
        }
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        RTConsumerHandle* own = RT_Consumer_new(dir.file("none.cfg").c_str());
        ASSERT_TRUE(log_in(own));
        Member members[3];
        int tags[3] = {0, 0, 0};
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(RT_Consumer_request(own, req, &Member::cb, &members[i], &tags[i], &err));
            ASSERT_TRUE(dispatch_until(own, [&] { return members[i].seen.size() == 1; }));
        }
        Member other;
        int other_tag = 0;
        RTRequestHandle* q = RT_Request_new("QUV1", "SYM2");
        ASSERT_TRUE(RT_Consumer_request(own, q, &Member::cb, &other, &other_tag, &err));
        RT_Request_delete(q);
        ASSERT_TRUE(dispatch_until(own, [&] { return other.seen.size() == 1; }));

        Member& first = members[2];
        first.act = [&](int t) { k.act(own, t, other_tag); };
        ASSERT_EQ(server.command("update QUV1 SYM1").compare(0, 3, "OK "), 0);
        ASSERT_TRUE(dispatch_until(own, [&] { return !first.act && members[0].seen.size() > 1; }));
        const std::string& given = first.before;
        EXPECT_EQ(first.after, given);
        EXPECT_EQ(first.texts_after, first.texts_before);
        for (int i = 0; i < 2; ++i) {
            ASSERT_GE(members[i].seen.size(), 2u);
            if (k.reconnects) {
                EXPECT_NE(members[i].seen[1].find("message (Server Closed Connection)"), std::string::npos)
                    << members[i].seen[1];
                for (size_t j = 2; j < members[i].seen.size(); ++j)
                    EXPECT_EQ(members[i].seen[j].compare(0, 8, "flags -K"), 0) << "an old update after the loss";
            } else {
                EXPECT_EQ(members[i].seen[1], given) << "client " << i;
            }
        }
        RT_Consumer_delete(own);
    }
}

}  // namespace
