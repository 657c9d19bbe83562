// Memory running out inside RT_Consumer_request, at each of its allocations in turn: whatever
// fails, nothing the engine holds is freed, and every stream the engine goes on to serve reaches
// its caller's closure.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "alloc_failure.h"
#include "capi_fixtures.h"

namespace {

using capi_test::dispatch_until;
using capi_test::OfflineHandle;

// The tags a callback was called with, for one closure.
struct Tags {
    std::set<int> seen;
    static void cb(int tag, RTMessage*, RTRecord*, void* closure) { static_cast<Tags*>(closure)->seen.insert(tag); }
};

TEST_F(OfflineHandle, NoAllocationFailureFreesAPairTheEngineHolds) {
    Tags swept, last;
    int failures = 0;
    for (long point = 1;; ++point) {
        ASSERT_LT(point, 1000) << "the request never got through whole";
        // Held requests, one record each: the engine keeps them until it is connected.
        ASSERT_TRUE(RT_Request_set_key(req, ("SYM" + std::to_string(point % 100)).c_str()));
        int t = 0;
        zelk_test::fail_allocation_in = point;
        const bool usable = RT_Consumer_request(c, req, &Tags::cb, &swept, &t, &err);
        const bool failed = zelk_test::fail_allocation_in == 0;
        zelk_test::fail_allocation_in = 0;
        ASSERT_TRUE(usable);
        if (!failed) break;
        ++failures;
    }
    EXPECT_GT(failures, 2);

    // Once logged in, the engine requests every record it holds; the last one answered is the
    // request made after the sweep, so every earlier stream has been called by then.
    ds_test::ServerProcess server({"--user", "demo:demo-pw", "--rate", "0"});
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    ASSERT_TRUE(RT_Consumer_set_connection_info_password(c, host.c_str(), "demo", "demo-pw", &err));
    int last_tag = 0;
    ASSERT_TRUE(RT_Request_set_key(req, "SYM99"));
    ASSERT_TRUE(RT_Consumer_request(c, req, &Tags::cb, &last, &last_tag, &err));
    ASSERT_TRUE(RT_Consumer_connect(c, &err));
    ASSERT_EQ(err, RT_NO_ERROR);
    ASSERT_TRUE(dispatch_until(c, [&] { return last.seen.count(last_tag) == 1; }));
    EXPECT_FALSE(swept.seen.empty());
    for (int t : swept.seen) {
        RTRecordHandle* r = RT_Record_new();
        void* closure = nullptr;
        EXPECT_TRUE(RT_Consumer_get_record_and_closure(c, t, r, &closure, &err));
        EXPECT_EQ(closure, &swept) << "tag " << t;
        RT_Record_delete(r);
    }
}

}  // namespace
