// The bookkeeping of C callbacks: a pair lives exactly as long as the engine may call it, on
// own handles and on the default consumer's shared tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataserver_peer.h"
#include "private/RT_Handles_C.h"
#include "quvrt_c.h"
#include "test_support.h"

namespace {

using zelk_test::kBoundMs;
using zelk_test::mono_ms;

struct Counter {
    int calls = 0;
    int closed = 0;
};

void count_cb(int, RTMessage* msg, RTRecord*, void* closure) {
    Counter* c = static_cast<Counter*>(closure);
    ++c->calls;
    bool closed = false;
    if (RT_Message_is_closed(msg, &closed) && closed) ++c->closed;
}

size_t pairs(const RTConsumerHandle* c) { return c->wrapped_closures.size(); }
size_t tags(const RTConsumerHandle* c) { return c->tag_to_map_id.size(); }

bool dispatch_until(RTConsumerHandle* c, const std::function<bool()>& done) {
    const long end = mono_ms() + kBoundMs;
    while (!done()) {
        if (mono_ms() > end) return false;
        rt_errno_c err;
        RT_Consumer_dispatch_with_timeout(c, 20, &err);
    }
    return true;
}

// An own handle, not connected.
class OfflineHandle : public ::testing::Test {
protected:
    OfflineHandle() : c(RT_Consumer_new(dir.file("none.cfg").c_str())), req(RT_Request_new("QUV1", "SYM1")) {}
    ~OfflineHandle() override {
        RT_Request_delete(req);
        RT_Consumer_delete(c);
    }

    zelk_test::TempDir dir;
    RTConsumerHandle* c;
    RTRequestHandle* req;
    rt_errno_c err = RT_E_UNKNOWN;
    int tag = -1;
};

// A handle logged in to the data server.
class ServerHandle : public OfflineHandle {
protected:
    ServerHandle() : server({"--user", "demo:demo-pw", "--rate", "0"}) {
        host = "127.0.0.1:" + std::to_string(server.port());
        EXPECT_TRUE(RT_Consumer_set_connection_info_password(c, host.c_str(), "demo", "demo-pw", &err));
        EXPECT_TRUE(RT_Consumer_connect(c, &err));
        EXPECT_EQ(err, RT_NO_ERROR);
    }

    ds_test::ServerProcess server;
    std::string host;
};

TEST_F(OfflineHandle, DisconnectDropsHeldRequestsAcrossTenThousandCycles) {
    Counter counter;
    for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(RT_Consumer_request(c, req, &count_cb, &counter, &tag, &err));
        ASSERT_EQ(err, RT_E_NO_CONN);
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
    c->ptr->impl = nullptr;
    tag = 42;
    EXPECT_TRUE(RT_Consumer_request(c, req, &count_cb, nullptr, &tag, &err));
    c->ptr->impl = engine;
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
    EXPECT_EQ(old, &first);
    EXPECT_EQ(pairs(c), 1u);
    // An unknown tag: the engine's code, the new pair not kept.
    old = &err;
    ASSERT_TRUE(RT_Consumer_update_cb(c, tag + 100, &count_cb, &first, &old, &err));
    EXPECT_EQ(err, RT_E_INVAL);
    EXPECT_EQ(old, nullptr);
    EXPECT_EQ(pairs(c), 1u);
    void* closure = nullptr;
    ASSERT_TRUE(RT_Consumer_cancel_get_closure(c, tag, &closure, &err));
    EXPECT_EQ(closure, &second);
    EXPECT_EQ(pairs(c), 0u);
}

TEST_F(ServerHandle, KeepingRegistrationsKeepsThePairs) {
    Counter counter;
    ASSERT_TRUE(RT_Consumer_request(c, req, &count_cb, &counter, &tag, &err));
    ASSERT_TRUE(dispatch_until(c, [&] { return counter.calls == 1; }));
    ASSERT_TRUE(RT_Consumer_disconnect_keep_registration(c, &err));
    // The stale notice reaches the callback through its pair.
    EXPECT_EQ(counter.calls, 2);
    EXPECT_EQ(pairs(c), 1u);
    void* closure = nullptr;
    ASSERT_TRUE(RT_Consumer_cancel_get_closure(c, tag, &closure, &err));
    EXPECT_EQ(err, RT_NO_ERROR);
    EXPECT_EQ(closure, &counter);
    EXPECT_EQ(pairs(c), 0u);
}

TEST_F(ServerHandle, TenThousandSnapshotsLeaveNoPairs) {
    Counter counter;
    ASSERT_TRUE(RT_Request_set_snapshot(req, true));
    const int total = 10000;
    int sent = 0;
    while (sent < total) {
        // In rounds, so that the server's queue stays small.
        for (int i = 0; i < 500; ++i, ++sent) {
            ASSERT_TRUE(RT_Consumer_request(c, req, &count_cb, &counter, &tag, &err));
            ASSERT_EQ(err, RT_NO_ERROR);
        }
        ASSERT_TRUE(dispatch_until(c, [&] { return counter.closed == sent; })) << counter.closed;
    }
    EXPECT_EQ(pairs(c), 0u);
    EXPECT_EQ(tags(c), 0u);
    // The engine keeps a finished snapshot until it is cancelled; the C closure is gone by then.
    void* closure = &err;
    ASSERT_TRUE(RT_Consumer_cancel_get_closure(c, tag, &closure, &err));
    EXPECT_EQ(err, RT_NO_ERROR);
    EXPECT_EQ(closure, nullptr);
}

TEST_F(ServerHandle, WatchThenDisconnectOrReconnectDropsThePair) {
    Counter counter;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const int before = counter.calls;
        ASSERT_TRUE(RT_Consumer_request(c, req, &count_cb, &counter, &tag, &err));
        ASSERT_EQ(err, RT_NO_ERROR);
        ASSERT_TRUE(dispatch_until(c, [&] { return counter.calls == before + 1; }));
        EXPECT_EQ(pairs(c), 1u);
        if (round == 1) {
            // A connect on an open consumer drops its registrations first.
            ASSERT_TRUE(RT_Consumer_connect(c, &err));
        } else {
            ASSERT_TRUE(RT_Consumer_disconnect(c, &err));
            ASSERT_TRUE(RT_Consumer_connect(c, &err));
        }
        ASSERT_EQ(err, RT_NO_ERROR);
        EXPECT_EQ(pairs(c), 0u);
        EXPECT_EQ(tags(c), 0u);
    }
}

TEST_F(ServerHandle, StreamClosedByTheServerDropsThePair) {
    Counter counter;
    ASSERT_TRUE(RT_Consumer_request(c, req, &count_cb, &counter, &tag, &err));
    ASSERT_TRUE(dispatch_until(c, [&] { return counter.calls == 1; }));
    EXPECT_EQ(server.command("close last 1 -53 gone"), "OK");
    ASSERT_TRUE(dispatch_until(c, [&] { return counter.closed == 1; }));
    EXPECT_EQ(pairs(c), 0u);
    RTRecordHandle* r = RT_Record_new();
    void* closure = &err;
    ASSERT_TRUE(RT_Consumer_get_record_and_closure(c, tag, r, &closure, &err));
    EXPECT_EQ(closure, nullptr);
    RT_Record_delete(r);
}

TEST(DefaultHandles, ShareTheProcessTablesAndOutliveEachOther) {
    RTConsumerHandle* a = RT_Consumer_get_default();
    RTConsumerHandle* b = RT_Consumer_get_default();
    ASSERT_NE(a, b);
    EXPECT_EQ(a->ptr, b->ptr);
    EXPECT_TRUE(a->default_consumer);
    RTRequestHandle* req = RT_Request_new("QUV1", "SYM1");
    const size_t start = jqx_wrapped_closures.size();
    int tag = 0;
    rt_errno_c err = RT_E_UNKNOWN;
    Counter counter;
    ASSERT_TRUE(RT_Consumer_request(a, req, &count_cb, &counter, &tag, &err));
    EXPECT_EQ(err, RT_E_NO_CONN);
    EXPECT_EQ(jqx_wrapped_closures.size(), start + 1);
    EXPECT_EQ(jqx_tag_to_map_id.count(tag), 1u);
    EXPECT_EQ(pairs(a), 0u) << "a default handle keeps nothing of its own";
    RT_Consumer_delete(a);
    // Cancelled through the other handle, which hands back the caller's closure.
    void* closure = nullptr;
    ASSERT_TRUE(RT_Consumer_cancel_get_closure(b, tag, &closure, &err));
    EXPECT_EQ(err, RT_NO_ERROR);
    EXPECT_EQ(closure, &counter);
    EXPECT_EQ(jqx_wrapped_closures.size(), start);
    // And a disconnect drops what is held on the default consumer.
    ASSERT_TRUE(RT_Consumer_request(b, req, &count_cb, &counter, &tag, &err));
    EXPECT_EQ(jqx_wrapped_closures.size(), start + 1);
    ASSERT_TRUE(RT_Consumer_disconnect(b, &err));
    EXPECT_EQ(jqx_wrapped_closures.size(), start);
    EXPECT_EQ(jqx_tag_to_map_id.count(tag), 0u);
    RT_Request_delete(req);
    RT_Consumer_delete(b);
}

}  // namespace
