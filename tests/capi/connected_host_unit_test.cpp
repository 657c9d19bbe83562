// The connected host's text, read from two threads while the consumer reconnects to the same
// server under another name: every text handed out stays as it was for the consumer's life.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "capi_fixtures.h"

namespace {

using capi_test::kBoundMs;
using capi_test::mono_ms;

// One consumer as C sees it: an own handle, or the default consumer through JQX_.
struct Road {
    const char* name;
    std::function<const char*()> host;
    std::function<bool(const std::string&)> set_host;  // the server entry, before a (re)connect
    std::function<bool()> connect;
    std::function<void()> dispatch;
    std::function<void()> disconnect;
};

// The lambdas copy the handle pointer, not the handle, so a road built here must not be called
// once RT_Consumer_delete has run on `c`.
Road own_road(RTConsumerHandle* c) {
    Road r;
    r.name = "RT_Consumer_get_connected_host";
    r.host = [=] {
        const char* h = nullptr;
        // A refused call becomes a null text, which the reader threads skip just as they skip a
        // connection that has no name yet.
        return RT_Consumer_get_connected_host(c, &h) ? h : nullptr;
    };
    r.set_host = [=](const std::string& host) {
        rt_errno_c err = RT_E_UNKNOWN;
        return RT_Consumer_set_connection_info_password(c, host.c_str(), "demo", "demo-pw", &err) &&
               err == RT_NO_ERROR;
    };
    r.connect = [=] {
        // Starting from RT_E_UNKNOWN, a call that returns true without writing a code still counts
        // as a failure.
        rt_errno_c err = RT_E_UNKNOWN;
        return RT_Consumer_connect(c, &err) && err == RT_NO_ERROR;
    };
    r.dispatch = [=] {
        rt_errno_c err;
        RT_Consumer_dispatch_with_timeout(c, 20, &err);
    };
    r.disconnect = [=] {
        rt_errno_c err;
        RT_Consumer_disconnect(c, &err);
    };
    return r;
}

Road jqx_road() {
    Road r;
    r.name = "JQX_get_connected_host";
    r.host = &JQX_get_connected_host;
    r.set_host = [](const std::string& host) {
        return JQX_set_connection_info_password(host.c_str(), "demo", "demo-pw") == RT_NO_ERROR;
    };
    r.connect = [] { return JQX_connect() == RT_NO_ERROR; };
    r.dispatch = [] { JQX_dispatch_with_timeout(20); };
    r.disconnect = [] { JQX_disconnect(); };
    return r;
}

TEST(ConnectedHost, TwoThreadsReadItThroughAReconnectionToAnotherName) {
    zelk_test::TempDir dir;
    RTConsumerHandle* c = RT_Consumer_new(dir.file("none.cfg").c_str());
    ASSERT_NE(c, nullptr);
    const Road roads[] = {own_road(c), jqx_road()};
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        ds_test::ServerProcess server({"--user", "demo:demo-pw", "--rate", "0"});
        const std::string port = std::to_string(server.port());
        // Two spellings of one loopback port: the server stays the same, so a change of text can
        // only come from the new entry.
        const std::string by_name = "localhost:" + port, by_address = "127.0.0.1:" + port;
        ASSERT_TRUE(road.set_host(by_name));
        ASSERT_TRUE(road.connect());
        // This pointer is kept through the reconnection and compared again at the end, so the
        // reconnection may neither free nor overwrite the old text.
        const char* const first = road.host();
        ASSERT_NE(first, nullptr);
        ASSERT_STREQ(first, by_name.c_str());

        std::atomic<bool> stop{false};
        std::atomic<int> strange{0};
        std::atomic<long> reads{0};
        // The readers only count mismatches in atomics; the checks on the counts run on the test's
        // own thread after the joins.
        auto reader = [&] {
            while (!stop.load()) {
                const char* h = road.host();
                // Between the two servers' names the connection may hold none.
                if (h && strcmp(h, by_name.c_str()) != 0 && strcmp(h, by_address.c_str()) != 0) ++strange;
                ++reads;
            }
        };
        std::thread a(reader), b(reader);
        // The new entry has to be in place before the server command, because the reconnection
        // takes its address from it.
        ASSERT_TRUE(road.set_host(by_address));
        EXPECT_EQ(server.command("reconnect last 0"), "OK");
        const long end = mono_ms() + kBoundMs;
        const char* now = nullptr;
        // The consumer reconnects only while this thread dispatches. On a timeout `now` still
        // holds the last text read, so the check below shows what was there instead.
        while (mono_ms() < end) {
            road.dispatch();
            now = road.host();
            if (now && strcmp(now, by_address.c_str()) == 0) break;
        }
        stop = true;
        a.join();
        b.join();
        ASSERT_NE(now, nullptr);
        EXPECT_STREQ(now, by_address.c_str());
        EXPECT_STREQ(first, by_name.c_str()) << "a text handed out before stays as it was";
        EXPECT_EQ(strange.load(), 0);
        // Without at least one read, a zero in `strange` would prove nothing.
        EXPECT_GT(reads.load(), 0);
        road.disconnect();
    }
    // The consumer goes last: `first` points to text that is promised only for the consumer's
    // life.
    RT_Consumer_delete(c);
}

}  // namespace
