// The consumer against the data server on loopback: watches, updates, stale data, cancels,
// merging, refusals, snapshots, bulk requests, held requests, services and reconnection.
#include <gtest/gtest.h>

#include "consumer_test_util.h"

using namespace cons_test;
using QUV::RT_Consumer;
using QUV::RT_Message;
using QUV::RT_Request;

namespace {

TEST(ConsumerServer, WatchImageUpdateStaleCancelAndClose) {
    ServerFixture f;
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    EXPECT_TRUE(f.consumer.is_connected());
    EXPECT_EQ(f.consumer.get_connected_host(), "127.0.0.1:" + std::to_string(f.server.port()));

    int tag = 0;
    ASSERT_EQ(f.consumer.request(RT_Request("QUV1", "SYM1", false, RT_Request::SYMBOL_TYPE_UNKNOWN, "", ""),
                                 &Recorder::data_cb, &f.rec, &tag),
              QUV::RT_NO_ERROR);
    EXPECT_EQ(tag, 1);
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 1; }));
    const Call image = f.rec.calls[0];
    EXPECT_EQ(image.tag, tag);
    EXPECT_TRUE(image.flags & RT_Message::MSG_COMPLETE);
    EXPECT_EQ(image.key, "SYM1");
    EXPECT_EQ(image.record.at(10), "SYM1");
    EXPECT_EQ(f.server.command("update QUV1 SYM1"), "OK 1");
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 2; }));
    const Call update = f.rec.calls[1];
    EXPECT_EQ(update.key, "SYM1") << "an update's empty key is filled from the subscription";
    EXPECT_EQ(update.record.at(2), update.fields.at(2)) << "the record follows the update";

    EXPECT_EQ(f.server.command("stale QUV1 SYM1 feed lost"), "OK 1");
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 3; }));
    EXPECT_TRUE(f.rec.calls[2].flags & RT_Message::MSG_STALE);
    EXPECT_EQ(f.rec.calls[2].stale_reason, "feed lost");
    EXPECT_TRUE(f.rec.calls[2].record_stale);

    void* closure = nullptr;
    EXPECT_EQ(f.consumer.cancel(tag, &closure), QUV::RT_NO_ERROR);
    EXPECT_EQ(closure, &f.rec);
    ASSERT_TRUE(f.wait_streams(0));
    unsigned srv = 99;
    EXPECT_EQ(f.consumer.num_tags(&srv), 0u);
    // The closing message of the cancelled stream removes the server subscription.
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { f.consumer.num_tags(&srv); return srv == 0; }));
    EXPECT_EQ(f.rec.calls.size(), 3u);
    EXPECT_EQ(f.consumer.disconnect(false), QUV::RT_NO_ERROR);
    EXPECT_FALSE(f.consumer.is_connected());
}

}  // namespace
