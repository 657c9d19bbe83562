#ifndef QUVRT_TESTS_CAPI_FIXTURES_H
#define QUVRT_TESTS_CAPI_FIXTURES_H

// What the C interface's tests share: a counting C callback, the handle's callback tables, a
// bounded dispatch loop, and handles offline or logged in to the data server.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dataserver_peer.h"
#include "private/RT_Handles_C.h"
#include "quvrt_c.h"
#include "test_support.h"

namespace capi_test {

using zelk_test::kBoundMs;
using zelk_test::mono_ms;

struct Counter {
    int calls = 0;
    int closed = 0;
};

inline void count_cb(int, RTMessage* msg, RTRecord*, void* closure) {
    Counter* c = static_cast<Counter*>(closure);
    ++c->calls;
    bool closed = false;
    if (RT_Message_is_closed(msg, &closed) && closed) ++c->closed;
}

inline size_t pairs(const RTConsumerHandle* c) { return c->wrapped_closures.size(); }
inline size_t tags(const RTConsumerHandle* c) { return c->tag_to_map_id.size(); }

inline bool dispatch_until(RTConsumerHandle* c, const std::function<bool()>& done) {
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

    // Cancels `tag`: the engine accepts, hands back the caller's closure, and no pair is left.
    void expect_cancel_returns(const void* caller) {
        void* closure = nullptr;
        ASSERT_TRUE(RT_Consumer_cancel_get_closure(c, tag, &closure, &err));
        EXPECT_EQ(err, RT_NO_ERROR);
        EXPECT_EQ(closure, caller);
        EXPECT_EQ(pairs(c), 0u);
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
        EXPECT_TRUE(log_in(c));
    }

    // Connects `k`, the fixture's handle or another of the test's own, to the server as its user.
    ::testing::AssertionResult log_in(RTConsumerHandle* k) {
        if (!RT_Consumer_set_connection_info_password(k, host.c_str(), "demo", "demo-pw", &err))
            return ::testing::AssertionFailure() << "connection info refused, error " << err;
        if (!RT_Consumer_connect(k, &err)) return ::testing::AssertionFailure() << "connect refused, error " << err;
        if (err != RT_NO_ERROR) return ::testing::AssertionFailure() << "connected with error " << err;
        return ::testing::AssertionSuccess();
    }

    ds_test::ServerProcess server;
    std::string host;
};

}  // namespace capi_test

#endif
