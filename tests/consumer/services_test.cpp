// Services, server loss with stale notifications, recovery with split-off groups, and
// disconnect keeping registrations.
#include <gtest/gtest.h>

#include <algorithm>

#include "consumer_test_util.h"

using namespace cons_test;
using QUV::RT_Message;
using QUV::RT_Request;
using QUV::SrvSubscription;

namespace {

// Follows two subscriptions through a lost connection: IBM, which has its image, and MSFT, still
// waiting for one. Both clients are told the data is stale, and both subscriptions are requested
// again on reconnection without the clients doing anything.
TEST(ConsumerServerLoss, StaleMessagesThenRecoveryUnderTheSameTags) {
    OfflineConsumer oc;
    zelk_test::LogCapture log;
    QUV::Logger::set_debug(QUV::DEB_APP);
    Recorder connected, pending, ctl;
    oc.consumer.set_connection_ctrl_cb(&Recorder::ctrl_cb, &ctl, nullptr);
    int t1 = 0, t2 = 0;
    oc.consumer.request(watch("IBM"), &Recorder::data_cb, &connected, &t1);
    oc.consumer.request(watch("MSFT"), &Recorder::data_cb, &pending, &t2);
    oc.push(response(1, kComplete, "IBM", {{22, "10"}}));
    oc.dispatch();
    // Reading the sent requests also empties the list, so the check after the reconnection sees
    // only what recovery sent.
    oc.sent();

    oc.push(control("DISCONNECTED"));
    EXPECT_EQ(oc.dispatch(), QUV::RT_E_NO_CONN);
    ASSERT_EQ(ctl.controls.size(), 1u);
    EXPECT_FALSE(ctl.controls[0].first);
    ASSERT_EQ(connected.calls.size(), 2u);
    const Call& stale = connected.calls[1];
    EXPECT_TRUE(stale.flags & RT_Message::MSG_STALE);
    EXPECT_EQ(stale.stale_reason, "Server Closed Connection");
    EXPECT_EQ(stale.key, "IBM");
    // The stale message carries no fields of its own; the cached record passed with it keeps the
    // last values, here 22 = 10, and is marked stale.
    EXPECT_TRUE(stale.fields.empty());
    EXPECT_EQ(stale.record_stale_reason, "Server Closed Connection");
    EXPECT_EQ(stale.record.at(22), "10");
    ASSERT_EQ(pending.calls.size(), 1u);
    EXPECT_EQ(pending.calls[0].key, "MSFT") << "the request's key names a record that never came";
    EXPECT_TRUE(pending.calls[0].record_stale) << "with caching, the record over the stale message";
    EXPECT_EQ(oc.engine.server_subs.at(1)->state, SrvSubscription::STATE_STALE_DISCONNECTED);
    EXPECT_EQ(oc.engine.server_subs.at(2)->state, SrvSubscription::STATE_STALE_DISCONNECTED);
    EXPECT_TRUE(oc.engine.srv_sub_map.empty());
    EXPECT_NE(log.text().find("Service: ALL is disconnected"), std::string::npos);

    oc.push(control("CONNECTED", {"QUV1"}));
    EXPECT_EQ(oc.dispatch(), QUV::RT_NO_ERROR);
    EXPECT_EQ(oc.sent_tags(RT_Request::REQUEST_TYPE_WATCH), (std::vector<int>{1, 2}));
    // The request going out again changes the reason but does not make the record fresh; only the
    // next complete image does that. Twelve is the length of the expected word, so just that many
    // bytes are compared.
    EXPECT_EQ(std::string(oc.engine.server_subs.at(1)->rec->get_stale_reason().ptr, 12), "Reconnecting");
    EXPECT_NE(log.text().find("DEBUG: recover S:QUV1 K:IBM Req:REQ(T:1 K:IBM"), std::string::npos);
    EXPECT_NE(log.text().find("DEBUG: server reconnect: QUV1, recovered: 2"), std::string::npos);
    oc.push(response(1, kComplete, "IBM", {{22, "12"}}));
    oc.dispatch();
    EXPECT_FALSE(connected.calls.back().record_stale);
    EXPECT_EQ(connected.calls.back().record, (std::map<int, std::string>{{22, "12"}}));
    // The debug setting belongs to Logger, not to this consumer, so it would otherwise carry over
    // into later tests.
    QUV::Logger::clear_debug();
}

// Three requests for one key start as server tags 1 to 3, and as their images arrive they are
// merged onto tag 1. After a loss each client needs a stream of its own again, so the group is
// split, and it is merged once more when the new images come in.
TEST(ConsumerServerLoss, MergedGroupSplitsAndMergesAgain) {
    OfflineConsumer oc;
    TestFilter* filter = enable_test_filter(oc.consumer);
    Recorder rec;
    std::vector<int> tags(3);
    for (int i = 0; i < 3; ++i) {
        oc.consumer.request(watch("IBM"), &Recorder::data_cb, &rec, &tags[i]);
        oc.push(response(i + 1, kComplete, "IBM"));
        oc.dispatch();
    }
    ASSERT_EQ(oc.engine.server_subs.at(1)->clnt_tags.size(), 3u);
    rec.calls.clear();
    filter->requests.clear();
    oc.sent();
    oc.push(control("DISCONNECTED"));
    oc.push(control("CONNECTED", {"QUV1"}));
    oc.dispatch();
    ASSERT_EQ(rec.calls.size(), 3u);
    EXPECT_EQ(rec.calls[0].tag, tags[2]) << "the most recently attached first";
    EXPECT_EQ(rec.calls[2].tag, tags[0]);
    // Server tags 2 and 3 were closed by the merges; the split uses new ones.
    EXPECT_EQ(oc.sent_tags(RT_Request::REQUEST_TYPE_WATCH), (std::vector<int>{1, 4, 5}));
    // Tag 1 is requested again too, but the filter already knows it, so only 4 and 5 are
    // announced.
    EXPECT_EQ(filter->requests, (std::vector<std::pair<int, std::string> >{{4, "IBM"}, {5, "IBM"}}))
        << "filters hear of the new server tags";
    EXPECT_EQ(oc.engine.server_subs.at(4)->clnt_tags.front(), tags[1]);
    EXPECT_TRUE(oc.engine.server_subs.at(5)->rec->is_stale()) << "a copy of the stale record";
    // Images are answered out of order on purpose: 5 comes first and becomes the stream the others
    // join, so 1 and 4 are the ones cancelled, although 1 was the survivor before the loss.
    oc.push(response(5, kComplete, "IBM"));
    oc.push(response(1, kComplete, "IBM"));
    oc.push(response(4, kComplete, "IBM"));
    oc.dispatch();
    EXPECT_EQ(oc.engine.server_subs.at(5)->clnt_tags.size(), 3u) << "the first registered serves them all";
    std::vector<int> cancels;
    for (const auto& r : oc.sent())
        if (r.type == RT_Request::REQUEST_TYPE_CANCEL) cancels.push_back(r.tag);
    EXPECT_EQ(cancels, (std::vector<int>{1, 4}));
}

// The same key on two services makes two separate subscriptions, server tags 1 and 2. Losing ALT2
// must leave the QUV1 one alone: its client gets no stale message and it is not requested again.
TEST(ConsumerServerLoss, OneServiceOfTwo) {
    OfflineConsumer oc;
    oc.deliver(control("SERVICE_ENABLE", {"ALT2"}));
    Recorder a, b;
    int ta = 0, tb = 0;
    oc.consumer.request(watch("IBM"), &Recorder::data_cb, &a, &ta);
    oc.consumer.request(watch("IBM", "ALT2"), &Recorder::data_cb, &b, &tb);
    oc.push(response(1, kComplete, "IBM", {{1, "x"}}));
    oc.push(response(2, kComplete, "IBM", {{1, "y"}}));
    oc.dispatch();
    oc.push(control("SERVICE_DISCONNECT", {"ALT2"}));
    oc.dispatch();
    EXPECT_EQ(a.calls.size(), 1u);
    ASSERT_EQ(b.calls.size(), 2u);
    EXPECT_EQ(b.calls[1].stale_reason, "Service Closed Connection");
    // The message and the record give different reasons for the same event: the message says
    // Service, the record says Server.
    EXPECT_EQ(b.calls[1].record_stale_reason, "Server Closed Connection");
    EXPECT_EQ(oc.engine.srv_sub_map.size(), 1u);
    EXPECT_EQ(oc.engine.available_services, (QUV::ServiceSet{"QUV1"}));
    oc.sent();
    int held = 0;
    EXPECT_EQ(oc.consumer.request(watch("MSFT", "ALT2"), nullptr, nullptr, &held), QUV::RT_E_NO_SERV);
    oc.push(control("SERVICE_ENABLE", {"ALT2"}));
    oc.dispatch();
    // Enabling ALT2 serves both kinds of waiting subscription at once: 2 is stale and recovers, 3
    // was held because the service was gone.
    EXPECT_EQ(oc.sent_tags(RT_Request::REQUEST_TYPE_WATCH), (std::vector<int>{2, 3}));
}

// One client watching IBM, whose complete image is queued and not yet dispatched.
struct WatchedIBM {
    // The members declared below are already built when this body runs. The request keeps the
    // address of rec as its closure, so the object must stay where it was created. The image uses
    // tag 1, the first server tag of a new consumer.
    WatchedIBM() {
        oc.consumer.request(watch("IBM"), &Recorder::data_cb, &rec, &tag);
        oc.push(response(1, kComplete, "IBM"));
    }
    OfflineConsumer oc;
    Recorder rec;
    int tag = 0;
};

// SERVICE_DISABLE differs from SERVICE_DISCONNECT: open streams stay connected and their clients
// hear nothing, the one call being the image. Enabling the service again therefore has nothing to
// recover.
TEST(ConsumerServerLoss, DisabledServiceKeepsItsStreams) {
    WatchedIBM w;
    w.oc.push(control("SERVICE_DISABLE", {"QUV1"}));
    w.oc.dispatch();
    EXPECT_EQ(w.rec.calls.size(), 1u);
    EXPECT_EQ(w.oc.engine.server_subs.at(1)->state, SrvSubscription::STATE_CONNECTED);
    w.oc.sent();
    w.oc.push(control("SERVICE_ENABLE", {"QUV1"}));
    w.oc.dispatch();
    EXPECT_TRUE(w.oc.sent().empty()) << "only stale and held subscriptions are requested again";
}

// A loss that arrives after the cancel ends the subscription for good: the client gets no stale
// message and nothing is kept to recover.
TEST(ConsumerServerLoss, CancelInProgressIsRemovedSilently) {
    WatchedIBM w;
    w.oc.dispatch();
    w.oc.consumer.cancel(w.tag, nullptr);
    w.oc.push(control("DISCONNECTED"));
    w.oc.dispatch();
    EXPECT_EQ(w.rec.calls.size(), 1u);
    EXPECT_TRUE(w.oc.engine.server_subs.empty());
}

TEST(ConsumerDisconnect, KeepingRegistrationsOutsideDispatch) {
    WatchedIBM w;
    w.oc.dispatch();
    EXPECT_EQ(w.oc.consumer.disconnect(true), QUV::RT_NO_ERROR);
    ASSERT_EQ(w.rec.calls.size(), 2u) << "stale callbacks ran before disconnect returned";
    EXPECT_EQ(w.rec.calls[1].stale_reason, "Server Closed Connection");
    EXPECT_FALSE(w.oc.consumer.is_connected());
    EXPECT_EQ(w.oc.engine.client_subs.size(), 1u);
    // The same call on a consumer that is already closed does the opposite of the first one: it
    // removes the client without another callback, yet still counts as a disconnect.
    EXPECT_EQ(w.oc.consumer.disconnect(true), QUV::RT_NO_ERROR);
    EXPECT_EQ(w.oc.engine.num_disconnects, 2u);
    EXPECT_EQ(w.rec.calls.size(), 2u) << "a closed consumer drops its registrations instead";
    EXPECT_TRUE(w.oc.engine.client_subs.empty());
}

TEST(ConsumerDisconnect, KeepingRegistrationsInsideACallback) {
    WatchedIBM w;
    Recorder ctl;
    w.oc.consumer.set_connection_ctrl_cb(&Recorder::ctrl_cb, &ctl, nullptr);
    w.rec.on_data = [&](const Call&) {
        // The stale message comes back through this same callback, so the size check limits the
        // disconnect to the first call. A second one would find the consumer closed and drop the
        // registration.
        if (w.rec.calls.size() == 1) w.oc.consumer.disconnect(true);
    };
    EXPECT_EQ(w.oc.dispatch(), QUV::RT_E_NO_CONN);
    ASSERT_EQ(ctl.controls.size(), 1u);
    EXPECT_EQ(ctl.controls[0].second, "DISCONNECTED");
    ASSERT_EQ(w.rec.calls.size(), 2u);
    EXPECT_EQ(w.rec.calls[1].stale_reason, "Server Closed Connection");
    EXPECT_EQ(w.oc.consumer.message_queue_size(), 0u);
}

// The first stale callback deletes the consumer while disconnect is still going through two
// subscriptions. Disconnect has to notice this, stop without touching the consumer again and
// return RT_E_SHUTDOWN; the single recorded call shows that the second subscription was not
// visited.
TEST(ConsumerDisconnect, ConsumerDestroyedByAStaleCallback) {
    OfflineConsumer oc;
    // The fixture gives up ownership here, because the callback is what deletes the consumer.
    QUV::RT_Consumer* c = oc.release();
    Recorder rec;
    int tag = 0;
    c->request(watch("IBM"), &Recorder::data_cb, &rec, &tag);
    c->request(watch("MSFT"), &Recorder::data_cb, &rec, &tag);
    rec.on_data = [&](const Call&) { delete c; };
    EXPECT_EQ(c->impl->disconnect(true), QUV::RT_E_SHUTDOWN);
    EXPECT_EQ(rec.calls.size(), 1u);
}

}  // namespace
