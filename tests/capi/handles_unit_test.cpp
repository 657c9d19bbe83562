// The bookkeeping of C callbacks: a pair lives exactly as long as the engine may call it, on
// own handles and on the default consumer's shared tables.
#include <gtest/gtest.h>

#include <malloc.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "capi_fixtures.h"
#include "level2_orders.h"
#include "token_peer_util.h"
#include "zelk/private/RT_ConsumerImpl.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps its own count (not every compiler ships its header).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

using capi_test::count_cb;
using capi_test::kBoundMs;
using capi_test::mono_ms;
using capi_test::Counter;
using capi_test::dispatch_until;
using capi_test::OfflineHandle;
using capi_test::pairs;
using capi_test::ServerHandle;
using capi_test::tags;

// Bytes allocated and not yet freed.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 mi = mallinfo2();
    // Large blocks are mapped outside the arenas and appear only in hblkhd, so both figures are
    // needed for the whole.
    return mi.uordblks + mi.hblkhd;
#endif
}

TEST_F(OfflineHandle, DisconnectDropsHeldRequestsAcrossTenThousandCycles) {
    Counter counter;
    for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(RT_Consumer_request(c, req, &count_cb, &counter, &tag, &err));
        // Offline, the call succeeds and reports RT_E_NO_CONN, yet the engine holds the request
        // for a later connect. That is why the next line finds a pair.
        ASSERT_EQ(err, RT_E_NO_CONN);
        // Exactly one in each cycle: a pair left behind by the disconnect before would make it
        // two.
        ASSERT_EQ(pairs(c), 1u);
        ASSERT_TRUE(RT_Consumer_disconnect(c, &err));
    }
    EXPECT_EQ(pairs(c), 0u);
    EXPECT_EQ(tags(c), 0u);
    // Ids keep counting; none is reused.
    EXPECT_EQ(c->next_map_id, 10000);
}

TEST_F(OfflineHandle, NoTagFromTheEngineLeavesNoPair) {
    // A consumer whose engine is gone (as while it is destroyed) gives no tag.
    QUV::RT_ConsumerImpl* engine = c->ptr->impl;
    // The engine is only detached here, not destroyed. It must be put back before the fixture's
    // destructor deletes the handle, and it is, ahead of the checks, so a failing one cannot skip
    // it.
    c->ptr->impl = nullptr;
    // A value the call has to overwrite: the 0 expected below then shows that the tag was written,
    // not left alone.
    tag = 42;
    EXPECT_TRUE(RT_Consumer_request(c, req, &count_cb, nullptr, &tag, &err));
    c->ptr->impl = engine;
    EXPECT_EQ(err, RT_E_INVAL);
    EXPECT_EQ(tag, 0);
    EXPECT_EQ(pairs(c), 0u);
    EXPECT_EQ(tags(c), 0u);
}

TEST_F(OfflineHandle, RequestTheWireCannotCarryIsRefusedAndLeavesNoPair) {
    // Held now, it would drop the line at the first connect.
    const std::string big(65536, 'K');
    RTRequestHandle* too_long = RT_Request_new("QUV1", big.c_str());
    EXPECT_TRUE(RT_Consumer_request(c, too_long, &count_cb, nullptr, &tag, &err));
    RT_Request_delete(too_long);
    // RT_E_INVAL, where a request that can be held gives RT_E_NO_CONN offline: the key is judged
    // when the request is made, not at the connect.
    EXPECT_EQ(err, RT_E_INVAL);
    EXPECT_EQ(tag, 0);
    EXPECT_EQ(pairs(c), 0u);
    EXPECT_EQ(tags(c), 0u);
}

TEST_F(OfflineHandle, CallbackReplacementKeepsOnePairPerTag) {
    Counter first, second;
    ASSERT_TRUE(RT_Consumer_request(c, req, &count_cb, &first, &tag, &err));
    void* old = nullptr;
    ASSERT_TRUE(RT_Consumer_update_cb(c, tag, &count_cb, &second, &old, &err));
    EXPECT_EQ(err, RT_NO_ERROR);
    // The replaced closure goes back to the caller, who may free it from here on. The pair count
    // stays at one because the new pair takes the place of the old.
    EXPECT_EQ(old, &first);
    EXPECT_EQ(pairs(c), 1u);
    // An unknown tag: the engine's code, the new pair not kept.
    old = &err;
    // Only one request was made, so tag + 100 belongs to no stream. `old` was set to a non-null
    // address first, so the null below shows it was written.
    ASSERT_TRUE(RT_Consumer_update_cb(c, tag + 100, &count_cb, &first, &old, &err));
    EXPECT_EQ(err, RT_E_INVAL);
    EXPECT_EQ(old, nullptr);
    EXPECT_EQ(pairs(c), 1u);
    void* closure = nullptr;
    ASSERT_TRUE(RT_Consumer_cancel_get_closure(c, tag, &closure, &err));
    // Still the second closure: the failed replacement did not disturb the pair that was already
    // in use.
    EXPECT_EQ(closure, &second);
    EXPECT_EQ(pairs(c), 0u);
}

TEST_F(ServerHandle, KeepingRegistrationsKeepsThePairs) {
    Counter counter;
    ASSERT_TRUE(RT_Consumer_request(c, req, &count_cb, &counter, &tag, &err));
    ASSERT_TRUE(dispatch_until(c, [&] { return counter.calls == 1; }));
    // The callback is called from inside this function: the count goes from 1 to 2 with no
    // dispatch in between. The pair therefore has to be alive during the disconnect as well as
    // after it.
    ASSERT_TRUE(RT_Consumer_disconnect_keep_registration(c, &err));
    // The stale notice reaches the callback through its pair.
    EXPECT_EQ(counter.calls, 2);
    EXPECT_EQ(pairs(c), 1u);
    // The registration outlives the connection, so the tag can still be cancelled while
    // disconnected.
    expect_cancel_returns(&counter);
}

// Snapshots cancelled once their image has come, in rounds: each cancel hands back the caller's
// closure, and the tables and the heap end where they were after the first round.
TEST_F(ServerHandle, HundredThousandSnapshotsCancelledAfterTheirImagesLeaveTheHeapFlat) {
    Counter counter;
    ASSERT_TRUE(RT_Request_set_snapshot(req, true));
    // This makes 200 rounds. The total is a multiple of the round, so the outer loop, which only
    // advances in the inner one, ends exactly on it.
    const int total = 100000, round = 500;
    std::vector<int> round_tags;
    round_tags.reserve(round);
    size_t heap_after_first = 0;
    int wrong_closures = 0;
    for (int sent = 0; sent < total;) {
        round_tags.clear();
        for (int i = 0; i < round; ++i, ++sent) {
            ASSERT_TRUE(RT_Consumer_request(c, req, &count_cb, &counter, &tag, &err));
            ASSERT_EQ(err, RT_NO_ERROR);
            round_tags.push_back(tag);
        }
        // `closed` runs on over all rounds, so it is compared with everything sent so far: 1500 at
        // the end of the third round, for example.
        ASSERT_TRUE(dispatch_until(c, [&] { return counter.closed == sent; })) << counter.closed;
        ASSERT_EQ(pairs(c), static_cast<size_t>(round)) << "a finished snapshot keeps its pair until cancelled";
        // The tags are cancelled from the test's own list and outside the callback, after every
        // image of the round has come.
        for (int t : round_tags) {
            void* closure = nullptr;
            ASSERT_TRUE(RT_Consumer_cancel_get_closure(c, t, &closure, &err));
            ASSERT_EQ(err, RT_NO_ERROR);
            // Counted here and judged once after the loop, so a wrong closure does not stop the
            // run.
            if (closure != &counter) ++wrong_closures;
        }
        ASSERT_EQ(pairs(c), 0u);
        // True after the first round only. By then buffers that grow once and are kept have been
        // allocated, so they do not count as growth later.
        if (sent == round) heap_after_first = heap_in_use();
    }
    EXPECT_EQ(wrong_closures, 0);
    EXPECT_EQ(tags(c), 0u);
    // Both start at 1, so the zeros below must have been written by the call.
    unsigned srv = 1, clients = 1;
    ASSERT_TRUE(RT_Consumer_num_tags(c, &srv, &clients));
    EXPECT_EQ(clients, 0u);
    EXPECT_EQ(srv, 0u);
    // One kept pair per request would be megabytes; what moves is the library's recycling.
    const size_t heap_end = heap_in_use();
    // After the baseline come 99,500 more requests. The 256 KiB allowed is under 3 bytes for each
    // of them, so even a tiny block left per request would exceed it.
    EXPECT_LT(heap_end, heap_after_first + 256 * 1024) << heap_after_first << " -> " << heap_end;
}

TEST_F(ServerHandle, WatchThenDisconnectOrReconnectDropsThePair) {
    Counter counter;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The counter is shared by all rounds, and dropping a registration may call the callback
        // too. Counting from here leaves out whatever the previous round added.
        const int before = counter.calls;
        ASSERT_TRUE(RT_Consumer_request(c, req, &count_cb, &counter, &tag, &err));
        ASSERT_EQ(err, RT_NO_ERROR);
        ASSERT_TRUE(dispatch_until(c, [&] { return counter.calls == before + 1; }));
        EXPECT_EQ(pairs(c), 1u);
        // Round 1 connects over the open connection; rounds 0 and 2 disconnect first. The round
        // after each one also shows that the consumer still serves requests.
        if (round == 1) {
            // A connect on an open consumer drops its registrations first.
            ASSERT_TRUE(RT_Consumer_connect(c, &err));
        } else {
            ASSERT_TRUE(RT_Consumer_disconnect(c, &err));
            ASSERT_TRUE(RT_Consumer_connect(c, &err));
        }
        ASSERT_EQ(err, RT_NO_ERROR);
        // Checked without a dispatch in between: the pair must be gone by the time the connect
        // returns.
        EXPECT_EQ(pairs(c), 0u);
        EXPECT_EQ(tags(c), 0u);
    }
}

// A consumer's callback functions, through an own handle or through the JQX_ family.
struct Road {
    const char* name;
    std::function<rt_errno_c(RTRequestHandle*, void*, int*)> request;
    std::function<void()> dispatch;
    // Turns the client's tag into the server's number for the same stream, or -1 if the tag is not
    // open.
    std::function<int(int)> server_tag;
    std::function<rt_errno_c(int, RTRecordHandle*, void**)> get_record_and_closure;
    // The callback stays count_cb; only the closure is exchanged, and the former one comes back
    // through the last argument.
    std::function<rt_errno_c(int, void*, void**)> update_cb;
    std::function<rt_errno_c(int, void**)> cancel_get_closure;
    // Pairs and tag entries added together, so each stream held counts for two.
    std::function<size_t()> table_size;
};

// The engine's code of a handle function, or RT_E_UNKNOWN when it refused its arguments.
template <class F>
rt_errno_c code_of(F call) {
    // The start value also shows up when a function returns true but writes no code, so such a
    // case cannot pass for RT_NO_ERROR.
    rt_errno_c err = RT_E_UNKNOWN;
    return call(&err) ? err : RT_E_UNKNOWN;
}

// Each lambda holds a copy of the pointer `c`, so the handle has to outlive the road.
Road own_road(RTConsumerHandle* c) {
    Road r;
    r.name = "RT_Consumer_";
    r.request = [=](RTRequestHandle* req, void* closure, int* tag) {
        return code_of([&](rt_errno_c* err) { return RT_Consumer_request(c, req, &count_cb, closure, tag, err); });
    };
    r.dispatch = [=] {
        rt_errno_c err;
        RT_Consumer_dispatch_with_timeout(c, 20, &err);
    };
    r.server_tag = [=](int tag) {
        unsigned srv = 0;
        int next = 0;
        // There is no direct lookup, so this asks for the tag that follows tag - 1. For tag 7 it
        // asks after 6: if 7 is open the answer is 7 and `srv` is its server number; any other
        // answer means it is not open.
        RT_Consumer_get_next_tag(c, tag - 1, &srv, &next);
        return next == tag ? static_cast<int>(srv) : -1;
    };
    r.get_record_and_closure = [=](int tag, RTRecordHandle* rec, void** closure) {
        return code_of(
            [&](rt_errno_c* err) { return RT_Consumer_get_record_and_closure(c, tag, rec, closure, err); });
    };
    r.update_cb = [=](int tag, void* closure, void** old_closure) {
        return code_of(
            [&](rt_errno_c* err) { return RT_Consumer_update_cb(c, tag, &count_cb, closure, old_closure, err); });
    };
    r.cancel_get_closure = [=](int tag, void** closure) {
        return code_of([&](rt_errno_c* err) { return RT_Consumer_cancel_get_closure(c, tag, closure, err); });
    };
    r.table_size = [=] { return pairs(c) + tags(c); };
    return r;
}

// Nothing is captured, since the JQX_ functions act on the one default consumer of the process.
// They return the engine's code directly and need no code_of.
Road jqx_road() {
    Road r;
    r.name = "JQX_";
    r.request = [](RTRequestHandle* req, void* closure, int* tag) { return JQX_request(req, &count_cb, closure, tag); };
    r.dispatch = [] { JQX_dispatch_with_timeout(20); };
    r.server_tag = [](int tag) {
        unsigned srv = 0;
        return JQX_get_next_tag(tag - 1, &srv) == tag ? static_cast<int>(srv) : -1;
    };
    r.get_record_and_closure = &JQX_get_record_and_closure;
    r.update_cb = [](int tag, void* closure, void** old_closure) {
        return JQX_update_cb(tag, &count_cb, closure, old_closure);
    };
    r.cancel_get_closure = &JQX_cancel_get_closure;
    // These tables belong to the process, so entries from elsewhere may be in them; compare sizes
    // with an earlier reading, not with zero.
    r.table_size = [] { return jqx_wrapped_closures.size() + jqx_tag_to_map_id.size(); };
    return r;
}

// A completed snapshot and a stream the server closed stay the engine's until cancelled, and so
// do their pairs: every road to a tag's closure finds the caller's.
TEST_F(ServerHandle, ClosedStreamsKeepTheCallersClosureUntilCancelled) {
    // Each road has a server of its own, so the close command sent in the loop goes to the server
    // which that road is logged in to.
    ds_test::ServerProcess jqx_server({"--user", "demo:demo-pw", "--rate", "0"});
    const std::string jqx_host = "127.0.0.1:" + std::to_string(jqx_server.port());
    ASSERT_EQ(JQX_set_connection_info_password(jqx_host.c_str(), "demo", "demo-pw"), RT_NO_ERROR);
    ASSERT_EQ(JQX_connect(), RT_NO_ERROR);
    struct Case {
        Road road;
        ds_test::ServerProcess* server;
    };
    const Case cases[] = {{own_road(c), &server}, {jqx_road(), &jqx_server}};
    for (const Case& k : cases) {
        const Road& road = k.road;
        SCOPED_TRACE(road.name);
        // Read before the two requests, so that the later sizes can be checked as differences on
        // both roads.
        const size_t start = road.table_size();
        Counter snap, watch, replacement;
        RTRequestHandle* snap_req = RT_Request_new_args("QUV1", "SYM2", true, SYMBOL_TYPE_UNKNOWN, "", "");
        int snap_tag = 0, watch_tag = 0;
        ASSERT_EQ(road.request(snap_req, &snap, &snap_tag), RT_NO_ERROR);
        // The request handle is not needed once the request is made: the snapshot is served and
        // closed further down without it.
        RT_Request_delete(snap_req);
        ASSERT_EQ(road.request(req, &watch, &watch_tag), RT_NO_ERROR);
        // One deadline covers both waits below, so the second gets only the time the first has
        // left.
        const long end = mono_ms() + kBoundMs;
        while ((snap.closed != 1 || watch.calls != 1) && mono_ms() < end) road.dispatch();
        // The snapshot's closing message has been delivered here, but the tag is still open to the
        // calls below. Closed by the server does not mean cancelled.
        ASSERT_EQ(snap.closed, 1);
        ASSERT_EQ(watch.calls, 1);
        // The server knows the stream by its own number, so the client's tag is translated first.
        // This works only while the watch is open, hence before the close.
        EXPECT_EQ(k.server->command("close last " + std::to_string(road.server_tag(watch_tag)) + " -53 gone"), "OK");
        while (watch.closed != 1 && mono_ms() < end) road.dispatch();
        ASSERT_EQ(watch.closed, 1);
        // Two streams with one pair and one tag each make 4, although both have been closed by
        // now.
        EXPECT_EQ(road.table_size(), start + 4) << "two pairs, two tags";

        const std::pair<int, Counter*> streams[] = {{snap_tag, &snap}, {watch_tag, &watch}};
        // The order within a round matters: the record lookup changes nothing, the replacement
        // swaps the closure, and the cancel ends the stream and must come last.
        for (const auto& s : streams) {
            RTRecordHandle* r = RT_Record_new();
            void* closure = nullptr;
            EXPECT_EQ(road.get_record_and_closure(s.first, r, &closure), RT_NO_ERROR);
            EXPECT_EQ(closure, s.second) << "record with closure";
            RT_Record_delete(r);
            // Cleared before each call, so the answer of the call before cannot pass for a new
            // one.
            closure = nullptr;
            EXPECT_EQ(road.update_cb(s.first, &replacement, &closure), RT_NO_ERROR);
            EXPECT_EQ(closure, s.second) << "callback replacement";
            closure = nullptr;
            EXPECT_EQ(road.cancel_get_closure(s.first, &closure), RT_NO_ERROR);
            // The cancel returns the closure in force, which is the replacement; the original was
            // already handed back by the update.
            EXPECT_EQ(closure, &replacement) << "cancel with closure";
        }
        // Both tables are back at their start size, so neither the replaced pairs nor the new ones
        // remain.
        EXPECT_EQ(road.table_size(), start);
    }
    // The default consumer belongs to the process and not to this test, so it is disconnected here
    // while its server still runs.
    EXPECT_EQ(JQX_disconnect(), RT_NO_ERROR);
}

TEST_F(ServerHandle, Level2SwitchesAndTheRowIndicesTheyBring) {
    // Set to the opposite of the expected answer, here and before most calls below, so that an
    // unwritten flag fails the check.
    bool flag = true;
    ASSERT_TRUE(Level2Feature_is_active(c, &flag));
    EXPECT_FALSE(flag);
    RTRequestHandle* l2 = RT_Request_new("QUV1", "SYM3-XSYN:L2");
    // Without the feature the orders come as the server sends them, with no row index.
    capi_test::Orders plain;
    ASSERT_TRUE(RT_Consumer_request(c, l2, &capi_test::Orders::cb, &plain, &tag, &err));
    ASSERT_EQ(err, RT_NO_ERROR);
    ASSERT_TRUE(dispatch_until(c, [&] { return plain.orders >= 20; }));
    EXPECT_EQ(plain.indexed, 0);
    // The first stream ends before the feature is switched on, so `plain` counts only orders
    // delivered without it.
    ASSERT_TRUE(RT_Consumer_cancel(c, tag, &err));

    flag = false;
    ASSERT_TRUE(Level2Feature_enable(c, &flag));
    EXPECT_TRUE(flag);
    ASSERT_TRUE(RT_Consumer_enable_Level2Feature(c, nullptr)) << "the result is optional";
    flag = false;
    // Switched on under one family of names and read under the other: both work on the same switch
    // of the consumer.
    ASSERT_TRUE(RT_Consumer_is_Level2Feature_enabled(c, &flag));
    EXPECT_TRUE(flag);
    // A fresh counter and a new request, so that only orders delivered with the feature on are
    // compared.
    capi_test::Orders books;
    ASSERT_TRUE(RT_Consumer_request(c, l2, &capi_test::Orders::cb, &books, &tag, &err));
    ASSERT_TRUE(dispatch_until(c, [&] { return books.orders >= 20; }));
    // Compared with the full count rather than with 20, because one dispatch may deliver several
    // messages and pass that mark.
    EXPECT_EQ(books.indexed, books.orders) << "every order carries its row";

    flag = false;
    ASSERT_TRUE(RT_Consumer_disable_Level2Feature(c, &flag));
    EXPECT_TRUE(flag);
    ASSERT_TRUE(Level2Feature_is_active(c, &flag));
    EXPECT_FALSE(flag);
    ASSERT_TRUE(Level2Feature_disable(c, &flag));
    EXPECT_TRUE(flag) << "disabling twice is no failure";
    RT_Request_delete(l2);
}

// Every refusal writes nothing: the flags, the code and the key pair keep their values.
TEST_F(OfflineHandle, Level2AndPasscodeFunctionsRefuseNullArguments) {
    // Known texts, so that a refused call which wrote into the pair would show up below.
    KeyCounterHandle* kc = KeyCounter_new_from_args("k0", "c0");
    // A handle that was never given a pair, as opposed to a null handle; both have to be refused.
    KeyCounterHandle empty;
    bool flag = true;
    // Copies taken before the calls, since the setters below are given "A" and "D" and must leave
    // the engine's values alone even when only the error pointer is missing.
    const std::string app_id = c->ptr->impl->connection.get_otp_app_id();
    const std::string device_id = c->ptr->impl->connection.get_otp_device_id();
    struct Case {
        const char* what;
        bool got;
    };
    // All these calls run while the array is being filled, before the first check. They share
    // `flag`, `err` and `kc`, so the checks after the loop show that none of them wrote anything,
    // but not which one did.
    const Case cases[] = {
        {"Level2Feature_enable(NULL)", Level2Feature_enable(nullptr, &flag)},
        {"Level2Feature_disable(NULL)", Level2Feature_disable(nullptr, &flag)},
        {"Level2Feature_is_active(NULL)", Level2Feature_is_active(nullptr, &flag)},
        {"Level2Feature_is_active(c, NULL)", Level2Feature_is_active(c, nullptr)},
        {"RT_Consumer_enable_Level2Feature(NULL)", RT_Consumer_enable_Level2Feature(nullptr, &flag)},
        {"RT_Consumer_disable_Level2Feature(NULL)", RT_Consumer_disable_Level2Feature(nullptr, &flag)},
        {"RT_Consumer_is_Level2Feature_enabled(NULL)", RT_Consumer_is_Level2Feature_enabled(nullptr, &flag)},
        {"RT_Consumer_is_Level2Feature_enabled(c, NULL)", RT_Consumer_is_Level2Feature_enabled(c, nullptr)},
        {"set_otp_app_id(NULL)", RT_Consumer_set_otp_app_id(nullptr, "A", &err)},
        {"set_otp_app_id(c, NULL)", RT_Consumer_set_otp_app_id(c, nullptr, &err)},
        {"set_otp_app_id(no err_out)", RT_Consumer_set_otp_app_id(c, "A", nullptr)},
        {"set_otp_device_id(NULL)", RT_Consumer_set_otp_device_id(nullptr, "D", &err)},
        {"set_otp_device_id(c, NULL)", RT_Consumer_set_otp_device_id(c, nullptr, &err)},
        {"set_otp_device_id(no err_out)", RT_Consumer_set_otp_device_id(c, "D", nullptr)},
        {"request_passcode(NULL)", RT_Consumer_request_passcode(nullptr, "u", "s", &err)},
        {"request_passcode(no err_out)", RT_Consumer_request_passcode(c, "u", "s", nullptr)},
        {"get_key_and_counter(NULL)", RT_Consumer_get_key_and_counter(nullptr, "u", "s", "p", kc, &err)},
        {"get_key_and_counter(no pair)", RT_Consumer_get_key_and_counter(c, "u", "s", "p", nullptr, &err)},
        {"get_key_and_counter(empty pair)", RT_Consumer_get_key_and_counter(c, "u", "s", "p", &empty, &err)},
        {"get_key_and_counter(no err_out)", RT_Consumer_get_key_and_counter(c, "u", "s", "p", kc, nullptr)},
    };
    for (const Case& k : cases) EXPECT_FALSE(k.got) << k.what;
    EXPECT_TRUE(flag);
    // Still the value the fixture gave it, as no call before this point was allowed to write it.
    EXPECT_EQ(err, RT_E_UNKNOWN);
    EXPECT_EQ(c->ptr->impl->connection.get_otp_app_id(), app_id);
    EXPECT_EQ(c->ptr->impl->connection.get_otp_device_id(), device_id);
    const char* text = nullptr;
    ASSERT_TRUE(KeyCounter_get_key(kc, &text));
    EXPECT_STREQ(text, "k0");

    // Missing texts of the services themselves are the engine's refusal, sent nowhere.
    ASSERT_TRUE(RT_Consumer_request_passcode(c, nullptr, "s", &err));
    // Two kinds of refusal: a missing handle or output makes the function return false, while a
    // missing text returns true and reports RT_E_INVAL through `err`.
    EXPECT_EQ(err, RT_E_INVAL);
    // The call before left RT_E_INVAL, the very code expected next, so it is cleared to show that
    // the second call writes its own.
    err = RT_E_UNKNOWN;
    ASSERT_TRUE(RT_Consumer_get_key_and_counter(c, "u", "s", nullptr, kc, &err));
    EXPECT_EQ(err, RT_E_INVAL);
    ASSERT_TRUE(KeyCounter_get_counter(kc, &text));
    EXPECT_STREQ(text, "c0");
    KeyCounter_delete(kc);
}

// The passcode services of a handle's consumer reach the service its configuration names.
class PasscodeHandle : public token_test::TokenPeerTest {
protected:
    void TearDown() override {
        // The handle goes before the base class clean-up, so the consumer is gone before what the
        // base class set up is taken down.
        RT_Consumer_delete(c);
        token_test::TokenPeerTest::TearDown();
    }
    // A handle whose passcode services live at `host`.
    void make_handle(const std::string& host) {
        const std::string cfg = m_dir.file("consumer.cfg");
        // The file has to be complete before the handle is made from its path. One host serves
        // both services, which differ only in their paths.
        zelk_test::write_file(cfg, "OTP_INDIV_SERVICE_HOST = \"" + host +
                                       "\"\nOTP_INDIV_PASSCODE_PATH = \"/services/Passcode\"\n"
                                       "OTP_INDIV_KEY_PATH = \"/services/OtpKey\"\n");
        c = RT_Consumer_new(cfg.c_str());
        // A fatal failure leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop the test as well.
        ASSERT_NE(c, nullptr);
    }
    RTConsumerHandle* c = nullptr;
    rt_errno_c err = RT_E_UNKNOWN;
};

TEST_F(PasscodeHandle, IdentifiersPasscodeRequestAndKeyExchange) {
    ASSERT_NO_FATAL_FAILURE(start_peer(R"({"passcode": "PC-778899", "kc_key": "kc-Secret-91",
        "key_reply": "{\"key\":\"kc-Secret-91\",\"counter\":\"1f\"}"})"));
    ASSERT_NO_FATAL_FAILURE(make_handle(peer_host()));
    // Capturing starts before the first call that handles a secret, so the check at the end covers
    // the log of the whole exchange.
    zelk_test::LogCapture log;
    ASSERT_TRUE(RT_Consumer_set_otp_app_id(c, "APP-C", &err));
    EXPECT_EQ(err, RT_NO_ERROR);
    ASSERT_TRUE(RT_Consumer_set_otp_device_id(c, "DEV-C", &err));
    EXPECT_EQ(err, RT_NO_ERROR);
    // Read from the engine's connection, to show that the identifiers went through the handle to
    // the consumer it wraps.
    EXPECT_EQ(c->ptr->impl->connection.get_otp_app_id(), "APP-C");
    EXPECT_EQ(c->ptr->impl->connection.get_otp_device_id(), "DEV-C");

    ASSERT_TRUE(RT_Consumer_request_passcode(c, "u", "s", &err));
    EXPECT_EQ(err, RT_NO_ERROR);
    KeyCounterHandle* kc = KeyCounter_new();
    ASSERT_TRUE(RT_Consumer_get_key_and_counter(c, "u", "s", "PC-778899", kc, &err));
    EXPECT_EQ(err, RT_NO_ERROR);
    const char* key = nullptr;
    const char* counter = nullptr;
    ASSERT_TRUE(KeyCounter_get_key(kc, &key));
    ASSERT_TRUE(KeyCounter_get_counter(kc, &counter));
    EXPECT_EQ(std::string(key), "kc-Secret-91");
    // Hex 1f is 1 * 16 + 15 = 31, so the caller gets the counter as decimal text and must not read
    // it as hex.
    EXPECT_EQ(std::string(counter), "31") << "the service's hex counter in decimal";
    KeyCounter_delete(kc);

    const std::vector<token_test::Recorded> got = recorded();
    // Exactly two: setting the identifiers sent nothing, and each service was called once, in the
    // order of the calls above.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].method + " " + got[0].path, "POST /services/Passcode");
    // The application id set earlier travels in the body next to the user and serial given to the
    // call.
    EXPECT_NE(got[0].body.find(R"("appId":"APP-C","username":"u","serial":"s")"), std::string::npos) << got[0].body;
    EXPECT_EQ(got[1].method + " " + got[1].path, "POST /services/OtpKey");
    // The recorded body holds a placeholder where the passcode goes, so printing the body when
    // this fails does not show the code.
    EXPECT_NE(got[1].body.find(R"("passcode":"<passcode>")"), std::string::npos) << got[1].body;
    token_test::expect_no_secrets({log.all()}, {"PC-778899", "kc-Secret-91"});
}

TEST_F(PasscodeHandle, NoServiceGivesTheEngineCodeAndKeepsThePair) {
    // Nothing listens on port 1: both services fail at once, on loopback.
    ASSERT_NO_FATAL_FAILURE(make_handle("127.0.0.1:1"));
    ASSERT_TRUE(RT_Consumer_request_passcode(c, "u", "s", &err));
    EXPECT_EQ(err, RT_E_NO_CONN);
    KeyCounterHandle* kc = KeyCounter_new_from_args("k0", "c0");
    // Both services give the same code, so without this reset the second check could pass on what
    // the first call left.
    err = RT_E_UNKNOWN;
    ASSERT_TRUE(RT_Consumer_get_key_and_counter(c, "u", "s", "PC-1", kc, &err));
    EXPECT_EQ(err, RT_E_NO_CONN);
    const char* key = nullptr;
    ASSERT_TRUE(KeyCounter_get_key(kc, &key));
    // A failed exchange leaves the output pair as the caller filled it; only a successful one
    // replaces it.
    EXPECT_STREQ(key, "k0");
    KeyCounter_delete(kc);
}

TEST(DefaultHandles, ShareTheProcessTablesAndOutliveEachOther) {
    RTConsumerHandle* a = RT_Consumer_get_default();
    RTConsumerHandle* b = RT_Consumer_get_default();
    // Each call makes a new handle around the one default consumer, so every handle needs its own
    // delete.
    ASSERT_NE(a, b);
    EXPECT_EQ(a->ptr, b->ptr);
    EXPECT_TRUE(a->default_consumer);
    RTRequestHandle* req = RT_Request_new("QUV1", "SYM1");
    // The process tables may already hold entries from elsewhere, so the sizes below are compared
    // with this one.
    const size_t start = jqx_wrapped_closures.size();
    int tag = 0;
    rt_errno_c err = RT_E_UNKNOWN;
    Counter counter;
    ASSERT_TRUE(RT_Consumer_request(a, req, &count_cb, &counter, &tag, &err));
    // Not connected, so the request is only held, but it has a tag and a pair already.
    EXPECT_EQ(err, RT_E_NO_CONN);
    EXPECT_EQ(jqx_wrapped_closures.size(), start + 1);
    EXPECT_EQ(jqx_tag_to_map_id.count(tag), 1u);
    EXPECT_EQ(pairs(a), 0u) << "a default handle keeps nothing of its own";
    // This frees the handle alone: the consumer, the held request and its pair live on, as the
    // cancel through `b` shows.
    RT_Consumer_delete(a);
    // Cancelled through the other handle, which hands back the caller's closure.
    void* closure = nullptr;
    ASSERT_TRUE(RT_Consumer_cancel_get_closure(b, tag, &closure, &err));
    EXPECT_EQ(err, RT_NO_ERROR);
    EXPECT_EQ(closure, &counter);
    // The pair was made through `a` and dropped through `b`, which works because both use the
    // tables of the process.
    EXPECT_EQ(jqx_wrapped_closures.size(), start);
    // And a disconnect drops what is held on the default consumer.
    ASSERT_TRUE(RT_Consumer_request(b, req, &count_cb, &counter, &tag, &err));
    EXPECT_EQ(jqx_wrapped_closures.size(), start + 1);
    ASSERT_TRUE(RT_Consumer_disconnect(b, &err));
    EXPECT_EQ(jqx_wrapped_closures.size(), start);
    // The tag's entry goes together with its pair, so a later lookup cannot find a closure that is
    // no longer held.
    EXPECT_EQ(jqx_tag_to_map_id.count(tag), 0u);
    RT_Request_delete(req);
    RT_Consumer_delete(b);
}

}  // namespace
