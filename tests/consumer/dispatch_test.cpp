// Dispatch: the server subscription's state machine, merging, control messages, high water,
// unchanged fields, callback timing and what callbacks may do.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "consumer_test_util.h"

using namespace cons_test;
using QUV::RT_Consumer;
using QUV::RT_Message;
using QUV::RT_Request;
using QUV::SrvSubscription;

namespace {

// Gives -1 once the engine holds no subscription under that server tag, so a single comparison can
// check either the state or the removal.
int state_of(OfflineConsumer& oc, int srv_tag) {
    auto it = oc.engine.server_subs.find(srv_tag);
    return it == oc.engine.server_subs.end() ? -1 : static_cast<int>(it->second->state);
}

// An empty queue is no error while the connection is up. Once DISCONNECTED has been handled, the
// same empty call reports the lost connection instead.
TEST(ConsumerDispatch, ResultsWithoutMessages) {
    OfflineConsumer oc;
    EXPECT_EQ(oc.dispatch(), QUV::RT_NO_ERROR);
    oc.deliver(control("DISCONNECTED"));
    EXPECT_EQ(oc.dispatch(), QUV::RT_E_NO_CONN);
}

// The literal 1 in the responses is the server tag given to the first request, not the client tag
// written to `tag`. The record accumulates: 22 goes 10 to 12 and 25 goes 11 to 13, and each call
// still shows the values as they stood at its own time.
TEST(ConsumerDispatch, ImageUpdatesAndStaleFlag) {
    OfflineConsumer oc;
    Recorder rec;
    int tag = 0;
    oc.consumer.request(watch("IBM"), &Recorder::data_cb, &rec, &tag);
    oc.push(response(1, kComplete, "IBM", {{22, "10"}, {25, "11"}}));
    oc.push(response(1, kStale, "", {{22, "12"}}));
    // An update without the stale flag ends the stale state that the previous message set, which
    // is why the subscription is plain connected after this pass.
    oc.push(response(1, 0, "", {{25, "13"}}));
    ASSERT_EQ(oc.dispatch(), QUV::RT_NO_ERROR);
    ASSERT_EQ(rec.calls.size(), 3u);
    EXPECT_EQ(rec.calls[0].record, (std::map<int, std::string>{{22, "10"}, {25, "11"}}));
    EXPECT_EQ(rec.calls[1].key, "IBM");
    EXPECT_EQ(rec.calls[2].record, (std::map<int, std::string>{{22, "12"}, {25, "13"}}));
    EXPECT_EQ(state_of(oc, 1), SrvSubscription::STATE_CONNECTED);
    // A stale message without any fields still changes the state and still calls the client, as
    // call number 3.
    oc.push(response(1, kStale, ""));
    oc.dispatch();
    EXPECT_EQ(state_of(oc, 1), SrvSubscription::STATE_STALE_CONNECTED);
    // The record object stays the same across updates, so a client may compare pointers to
    // recognise it.
    EXPECT_EQ(rec.calls[0].rec_ptr, rec.calls[3].rec_ptr);
}

// An image part without the complete flag is passed on at once, but the subscription stays
// pending. The callback sees field 22 while the subscription's own record is still empty.
TEST(ConsumerDispatch, PartialImagesReachTheFirstClientOnly) {
    OfflineConsumer oc;
    Recorder rec;
    int tag = 0;
    oc.consumer.request(watch("IBM"), &Recorder::data_cb, &rec, &tag);
    oc.push(response(1, QUV::RT_Message::MSG_INITIAL, "IBM", {{22, "1"}}));
    oc.dispatch();
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].record, (std::map<int, std::string>{{22, "1"}}));
    EXPECT_EQ(state_of(oc, 1), SrvSubscription::STATE_PENDING_CONNECT);
    EXPECT_EQ(oc.engine.server_subs.at(1)->rec->count(), 0) << "the cache waits for the complete image";
}

// A second watch of a key first goes to the server under its own tag, 2. Its complete image moves
// the client over to subscription 1, and tag 2 is then cancelled but kept until the server
// confirms the close.
TEST(ConsumerDispatch, SecondWatchOfOneRecordMerges) {
    OfflineConsumer oc;
    TestFilter* filter = enable_test_filter(oc.consumer);
    Recorder first, second;
    int t1 = 0, t2 = 0;
    oc.consumer.request(watch("IBM"), &Recorder::data_cb, &first, &t1);
    oc.push(response(1, kComplete, "IBM", {{22, "10"}}));
    oc.dispatch();
    oc.consumer.request(watch("IBM"), &Recorder::data_cb, &second, &t2);
    EXPECT_EQ(oc.engine.client_subs.at(t2)->srv_tag, 2);
    // Takes away the requests sent so far, so that the later check finds nothing but the cancel.
    oc.sent();
    oc.push(response(2, kComplete, "IBM", {{22, "10"}, {30, "x"}}));
    oc.dispatch();
    ASSERT_EQ(second.calls.size(), 1u);
    EXPECT_EQ(second.calls[0].rec_ptr, first.calls[0].rec_ptr) << "the second client sees the first record";
    // Field 30 came only in the image for tag 2, so its presence shows that this image was merged
    // into the shared record.
    EXPECT_EQ(second.calls[0].record.at(30), "x");
    const auto sent = oc.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, RT_Request::REQUEST_TYPE_CANCEL);
    EXPECT_EQ(sent[0].tag, 2);
    EXPECT_EQ(oc.engine.client_subs.at(t2)->srv_tag, 1);
    EXPECT_EQ(state_of(oc, 2), SrvSubscription::STATE_PENDING_DISCONNECT);
    EXPECT_EQ(filter->cancels, std::vector<int>{2});

    // One update now calls both clients, the later one first; the closing of tag 2 removes it.
    std::vector<int> order;
    // Both recorders append to the same vector, which gives the order of calls across the two
    // clients.
    first.on_data = [&](const Call& c) { order.push_back(c.tag); };
    second.on_data = first.on_data;
    // The close for tag 2 calls nobody, because its client has already moved to tag 1. Otherwise
    // `order` would hold an extra entry.
    oc.push(response(2, kClosed, "IBM"));
    oc.push(response(1, 0, "", {{22, "11"}}));
    oc.dispatch();
    EXPECT_EQ(order, (std::vector<int>{t2, t1}));
    EXPECT_EQ(state_of(oc, 2), -1);
    // Two of the four messages pushed were addressed to tag 2, yet the filter has three entries
    // and all of them carry tag 1.
    EXPECT_EQ(filter->messages, (std::vector<int>{1, 1, 1})) << "filters see server tags";
}

// An error on a message with no flags is enough to close the stream: the client sees both the
// closed and the error flag. The subscription then stays in the disconnected state until the
// client cancels, and that cancel only removes it locally.
TEST(ConsumerDispatch, RefusedRequestClosesAndWaitsForTheCancel) {
    OfflineConsumer oc;
    Recorder rec;
    int tag = 0;
    oc.consumer.request(watch("NOPE"), &Recorder::data_cb, &rec, &tag);
    RT_Message* refusal = response(1, 0, "NOPE");
    refusal->set_error(QUV::RT_E_NOT_FOUND, "Unknown key");
    oc.push(refusal);
    oc.dispatch();
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].error, QUV::RT_E_NOT_FOUND);
    EXPECT_EQ(rec.calls[0].flags & (kClosed | kError), kClosed | kError);
    EXPECT_EQ(state_of(oc, 1), SrvSubscription::STATE_DISCONNECTED);
    const QUV::RT_Record* r = nullptr;
    ASSERT_EQ(oc.consumer.get_record(tag, &r, nullptr), QUV::RT_NO_ERROR);
    ASSERT_NE(r->msg, nullptr) << "the record holds the closing message";
    EXPECT_EQ(r->msg->get_error(), QUV::RT_E_NOT_FOUND);
    // Drops the original request from the sent list, so the empty check below speaks only about
    // the cancel.
    oc.sent();
    EXPECT_EQ(oc.consumer.cancel(tag, nullptr), QUV::RT_NO_ERROR);
    EXPECT_TRUE(oc.sent().empty()) << "the server has closed it already";
    EXPECT_EQ(state_of(oc, 1), -1);
}

TEST(ConsumerDispatch, MessagesWithoutAUsableSubscription) {
    struct Case {
        unsigned flags;
        bool held;  // a subscription in state 1 for tag 1, else no subscription at all
        bool cancel_sent;
        const char* logged;
    };
    // A stream that is still open on the server but has no usable subscription here is cancelled,
    // so that it stops sending. With the closed flag there is nothing left to cancel, and the
    // message is only logged.
    const Case cases[] = {
        {0, false, true, "NOT_POSSIBLE, investigate bad tag ASAP M:"},
        {kClosed, false, false, "NOT_POSSIBLE, investigate bad tag ASAP M:"},
        {kComplete, true, true, "NOT_POSSIBLE, investigate bad state ASAP M:"},
        {kClosed, true, false, "tag={1},in_cb={"},
    };
    for (const Case& k : cases) {
        OfflineConsumer oc;
        zelk_test::LogCapture log;
        if (k.held) {
            // Disabling the service before the request keeps the subscription waiting for the
            // service. Nothing is sent for it, so the count of sent requests below covers the
            // cancel alone.
            oc.deliver(control("SERVICE_DISABLE", {"QUV1"}));
            int tag = 0;
            oc.consumer.request(watch("A"), nullptr, nullptr, &tag);
        }
        oc.push(response(1, k.flags, "A"));
        oc.dispatch();
        const auto sent = oc.sent();
        EXPECT_EQ(sent.size(), k.cancel_sent ? 1u : 0u);
        if (k.cancel_sent) {
            EXPECT_EQ(sent[0].type, RT_Request::REQUEST_TYPE_CANCEL);
            EXPECT_NE(log.text().find("Sending a cancel for invalid tag: 1"), std::string::npos);
        }
        EXPECT_NE(log.text().find(k.logged), std::string::npos) << log.text();
        // The unexpected message must not move the waiting subscription on, not even when it
        // carries the closed flag.
        if (k.held) {
            EXPECT_EQ(state_of(oc, 1), SrvSubscription::STATE_PENDING_SERVICE_ATTACH);
        }
    }
}

TEST(ConsumerDispatch, SnapshotAnsweredByAnImageThatStaysOpenIsLogged) {
    OfflineConsumer oc;
    zelk_test::LogCapture log;
    int tag = 0;
    // The snapshot request is answered with the complete flag but without the closed flag, and
    // that combination is what gets logged.
    oc.consumer.request(watch("A", "QUV1", true), nullptr, nullptr, &tag);
    oc.push(response(1, kComplete, "A"));
    oc.dispatch();
    EXPECT_NE(log.text().find("server should send a complete message and close stream"), std::string::npos);
}

// Neither a prefix such as DISC, nor an empty key, nor a longer key such as CONNECTED_X may act
// like a known type. Such messages change no engine state but still reach the control callback.
// DISCONNECTED drops the services along with the connection, while SERVICE_DISABLE removes the
// service and leaves the connection up.
TEST(ConsumerDispatch, ControlTypesMatchWholeKeys) {
    struct Case {
        const char* key;
        bool connected_after;
        size_t services_after;
    };
    const Case cases[] = {
        {"DISCONNECTED", false, 0}, {"", true, 1},          {"DISC", true, 1},  {"CONNECTED_X", true, 1},
        {"RECONNECTING", true, 1},  {"SERVICE_DISABLE", true, 0},
    };
    for (const Case& k : cases) {
        OfflineConsumer oc;
        Recorder rec;
        oc.consumer.set_connection_ctrl_cb(&Recorder::ctrl_cb, &rec, nullptr);
        oc.push(control(k.key, {"QUV1"}));
        oc.dispatch();
        ASSERT_EQ(rec.controls.size(), 1u) << k.key;
        EXPECT_EQ(rec.controls[0].second, k.key);
        EXPECT_EQ(oc.engine.is_connected, k.connected_after) << k.key;
        EXPECT_EQ(oc.engine.available_services.size(), k.services_after) << k.key;
    }
}

TEST(ConsumerDispatch, TerminateEndsThePassUnlessTheCallbackDisconnects) {
    // Runs twice: once with a callback that ignores TERMINATE and once with one that disconnects
    // from inside it. The first keeps the registrations and returns RT_E_SHUTDOWN, the second
    // drops them and returns RT_E_NO_CONN.
    for (bool answered : {false, true}) {
        OfflineConsumer oc;
        Recorder rec, data;
        int tag = 0;
        oc.consumer.request(watch("A"), &Recorder::data_cb, &data, &tag);
        oc.push(response(1, kComplete, "A"));
        oc.dispatch();
        rec.on_ctrl = [&](bool, const RT_Message& m) {
            if (answered && std::string(m.get_key()) == "TERMINATE") oc.consumer.disconnect(false);
        };
        oc.consumer.set_connection_ctrl_cb(&Recorder::ctrl_cb, &rec, nullptr);
        RT_Message* t = control("TERMINATE");
        t->set_error(QUV::RT_E_ACCESS, "maintenance");
        oc.push(t);
        const QUV::rt_errno rc = oc.dispatch();
        if (answered) {
            EXPECT_EQ(rc, QUV::RT_E_NO_CONN);
            EXPECT_TRUE(oc.engine.client_subs.empty());
        } else {
            EXPECT_EQ(rc, QUV::RT_E_SHUTDOWN);
            // The registrations were kept and their clients told.
            ASSERT_EQ(data.calls.size(), 2u);
            // Call 0 was the image; call 1 is made by the termination itself and carries the
            // reason.
            EXPECT_EQ(data.calls[1].stale_reason, "Server Closed Connection");
            // The early return must leave the engine marked as outside a dispatch.
            EXPECT_FALSE(oc.engine.in_dispatch);
        }
        EXPECT_FALSE(oc.engine.is_opened);
        // One disconnect is counted in both runs, so the callback's own disconnect does not add a
        // second.
        EXPECT_EQ(oc.engine.num_disconnects, 1u);
    }
}

TEST(ConsumerDispatch, HighWaterWhileCallbacksFallBehind) {
    OfflineConsumer oc;
    Recorder rec, ctl;
    oc.consumer.set_connection_ctrl_cb(&Recorder::ctrl_cb, &ctl, nullptr);
    oc.consumer.set_high_water_mark(5);
    int tag = 0;
    oc.consumer.request(watch("A"), &Recorder::data_cb, &rec, &tag);
    oc.push(response(1, kComplete, "A"));
    oc.push(response(1, 0, "", {{1, "a"}}));
    oc.push(response(1, 0, "", {{1, "b"}}));
    // Lets only the first callback flood the queue. Without it each late message would push seven
    // more and the queue would never run empty.
    bool flooded = false;
    rec.on_data = [&](const Call&) {
        if (flooded) return;
        flooded = true;
        for (int i = 0; i < 7; ++i) oc.push(response(1, 0, "", {{1, "late"}}));
    };
    oc.dispatch();
    // Three messages pushed up front plus the seven from the callback.
    EXPECT_EQ(rec.calls.size(), 10u);
    // The two messages of the first take came while 7 waited; the 7 came in one later take.
    EXPECT_EQ(ctl.count_control("HIGH_WATER"), 2u);
    oc.consumer.set_high_water_mark(0);
    for (int i = 0; i < 6; ++i) oc.push(response(1, 0, "", {{1, "z"}}));
    oc.dispatch();
    // The counter is cumulative, so an unchanged 2 means that a mark of 0 gave no new notice for
    // these six messages.
    EXPECT_EQ(ctl.count_control("HIGH_WATER"), 2u);
}

TEST(ConsumerDispatch, WhatCallbacksMayDo) {
    OfflineConsumer oc;
    zelk_test::LogCapture log;
    Recorder rec;
    QUV::rt_errno nested = QUV::RT_NO_ERROR;
    int tag = 0;
    oc.consumer.request(watch("A"), &Recorder::data_cb, &rec, &tag);
    rec.on_data = [&](const Call& c) {
        // A nested dispatch is refused with RT_E_INVAL and a log entry, while the outer pass goes
        // on to the second message.
        if (rec.calls.size() == 1) nested = oc.consumer.dispatch(0);
        if (rec.calls.size() == 2) {
            // Messages three and four were already taken from the queue by the running pass, so
            // clearing has to reach that batch as well.
            oc.consumer.clear_queue();
            (void)c;
        }
    };
    oc.push(response(1, kComplete, "A"));
    oc.push(response(1, 0, "", {{1, "a"}}));
    oc.push(response(1, 0, "", {{1, "dropped"}}));
    oc.push(response(1, 0, "", {{1, "dropped too"}}));
    EXPECT_EQ(oc.dispatch(), QUV::RT_NO_ERROR);
    EXPECT_EQ(nested, QUV::RT_E_INVAL);
    EXPECT_NE(log.text().find("Only a single thread is allowed to call dispatch() at a time, Recursive calls to "
                              "dispatch from a callback is also not allowed"),
              std::string::npos);
    EXPECT_EQ(rec.calls.size(), 2u) << "clear_queue drops what the pass had taken";
}

TEST(ConsumerDispatch, ClearQueueFromAnotherThreadIsNeverLost) {
    OfflineConsumer oc;
    Recorder rec;
    int tag = 0;
    oc.consumer.request(watch("A"), &Recorder::data_cb, &rec, &tag);
    auto push_batch = [&] {
        for (int i = 0; i < 4; ++i) oc.push(response(1, kComplete, "A"));
    };

    // The clear has set its flag but not yet emptied the queue when a dispatch takes it: the
    // batch it takes is the clear's to drop.
    push_batch();
    // The two promises fix the interleaving: `flagged` reports that the clear has reached the
    // hook, and `resume` holds it there until the dispatch has returned.
    std::promise<void> flagged, resume;
    // A shared_future can be copied, and so can the hook that captures it; a plain future would
    // make the closure move-only.
    std::shared_future<void> go = resume.get_future().share();
    oc.engine.m_clear_queue_pause = [&flagged, go] {
        flagged.set_value();
        go.wait();
    };
    std::thread clearer([&] { oc.consumer.clear_queue(); });
    flagged.get_future().wait();
    EXPECT_EQ(oc.dispatch(), QUV::RT_NO_ERROR);
    // Has to come before the join, since the clearing thread waits in the hook until this is set.
    resume.set_value();
    clearer.join();
    // The hook must be gone before the next clear, because setting the `flagged` promise a second
    // time would throw.
    oc.engine.m_clear_queue_pause = nullptr;
    EXPECT_TRUE(rec.calls.empty()) << rec.calls.size() << " cleared messages were delivered";

    // A clear from another thread during a callback lets only that message through.
    push_batch();
    rec.on_data = [&](const Call&) {
        // The thread is joined inside the callback, so clear_queue has to finish while dispatch is
        // still running. If it waited for the pass to end, both would hang.
        if (rec.calls.size() == 1) std::thread([&] { oc.consumer.clear_queue(); }).join();
    };
    EXPECT_EQ(oc.dispatch(), QUV::RT_NO_ERROR);
    EXPECT_EQ(rec.calls.size(), 1u);

    // What comes after the clears is delivered in full.
    rec.on_data = nullptr;
    push_batch();
    EXPECT_EQ(oc.dispatch(), QUV::RT_NO_ERROR);
    // The one call from the previous batch plus four new ones: no leftover clear swallows part of
    // this batch.
    EXPECT_EQ(rec.calls.size(), 5u);
}

// After the first callback has dropped the registrations, the second message of the batch must not
// be delivered. The pass stops and reports RT_E_NO_CONN.
TEST(ConsumerDispatch, CallbackDroppingRegistrationsEndsThePass) {
    OfflineConsumer oc;
    Recorder rec;
    int tag = 0;
    oc.consumer.request(watch("A"), &Recorder::data_cb, &rec, &tag);
    rec.on_data = [&](const Call&) { oc.consumer.disconnect(false); };
    oc.push(response(1, kComplete, "A"));
    oc.push(response(1, 0, "", {{1, "a"}}));
    EXPECT_EQ(oc.dispatch(), QUV::RT_E_NO_CONN);
    EXPECT_EQ(rec.calls.size(), 1u);
    EXPECT_TRUE(oc.engine.server_subs.empty());
}

// Field 95 carries a comma-separated list of field numbers whose values did not change. With the
// option on, the callback gets those fields with the record's values, and the list itself is taken
// out of the message.
TEST(ConsumerDispatch, UnchangedFieldsAreFilledFromTheRecord) {
    struct Case {
        std::string list;
        std::map<int, std::string> expected;
        bool conversion_logged;
    };
    // The explicit length keeps the NUL and the b behind it, so the test notices a fill that stops
    // at the first NUL.
    const std::string with_nul("a\0b", 3);
    // Bad entries do not spoil good ones: in "22,,x,25" both 22 and 25 are still filled. A valid
    // number the record lacks, such as 40, gives an empty value without a log entry, while a
    // number too large for an int is logged and skipped.
    const Case cases[] = {
        {"22,25", {{2, "7"}, {22, "10"}, {25, with_nul}}, false},
        {"22,,x,25", {{2, "7"}, {22, "10"}, {25, with_nul}}, true},
        {"40", {{2, "7"}, {40, ""}}, false},
        {"99999999999", {{2, "7"}}, true},
    };
    for (const Case& k : cases) {
        OfflineConsumer oc;
        zelk_test::LogCapture log;
        oc.consumer.set_send_unchanged_fields(true);
        Recorder rec;
        int tag = 0;
        oc.consumer.request(watch("A"), &Recorder::data_cb, &rec, &tag);
        oc.push(response(1, kComplete, "A", {{22, "10"}, {25, with_nul}}));
        oc.push(response(1, 0, "", {{2, "7"}, {95, k.list}}));
        oc.dispatch();
        ASSERT_EQ(rec.calls.size(), 2u);
        EXPECT_EQ(rec.calls[1].fields, k.expected) << k.list;
        EXPECT_EQ(log.text().find("Exception with UNCHANGED_FIELDS manipulation :") != std::string::npos,
                  k.conversion_logged)
            << k.list;
    }
    // Switched off, field 95 reaches the callback as sent.
    OfflineConsumer oc;
    Recorder rec;
    int tag = 0;
    oc.consumer.request(watch("A"), &Recorder::data_cb, &rec, &tag);
    oc.push(response(1, kComplete, "A", {{22, "10"}}));
    oc.push(response(1, 0, "", {{95, "22"}}));
    oc.dispatch();
    EXPECT_EQ(rec.calls[1].fields, (std::map<int, std::string>{{95, "22"}}));
}

TEST(ConsumerDispatch, SlowCallbackReportsAreNumberedAndLimited) {
    OfflineConsumer oc;
    zelk_test::LogCapture log;
    Recorder rec;
    // Each callback takes at least 2 microseconds on the monotonic clock.
    rec.on_data = [](const Call&) {
        const QUV::clock_type start = QUV::clock_type::current();
        while (static_cast<QUV::clock_type::value_type>(QUV::clock_type::current()) -
                   static_cast<QUV::clock_type::value_type>(start) <
               2) {
        }
    };
    int tag = 0;
    oc.consumer.request(watch("A"), &Recorder::data_cb, &rec, &tag);
    // One microsecond is below the two that each callback spends, so all 105 callbacks, one image
    // and 104 updates, count as slow.
    oc.consumer.cb_warn_time_threshold(1);
    oc.push(response(1, kComplete, "A"));
    for (int i = 0; i < 104; ++i) oc.push(response(1, 0, "", {{1, "u"}}));
    oc.dispatch();
    EXPECT_EQ(oc.consumer.cb_count(), 105u);
    EXPECT_GE(oc.consumer.avg_cb_time(), 2.0);
    const std::string text = log.text();
    EXPECT_NE(text.find("warning # 1/100, queue size: "), std::string::npos);
    EXPECT_NE(text.find("warning # 100/100"), std::string::npos);
    // Reports stop at 100 even though five more slow callbacks follow; those are still included in
    // cb_count.
    EXPECT_EQ(text.find("warning # 101/100"), std::string::npos);
    EXPECT_NE(text.find("Spent in call-back: "), std::string::npos);
    EXPECT_NE(text.find(", msg key: A, tag: 1, size: "), std::string::npos);
    // Re-armed by setting the threshold; below one microsecond nothing is timed.
    oc.consumer.cb_warn_time_threshold(0);
    oc.push(response(1, 0, "", {{1, "u"}}));
    oc.dispatch();
    // The last callback ran with timing off, so it is missing from the count.
    EXPECT_EQ(oc.consumer.cb_count(), 105u);
}

TEST(ConsumerDispatch, ProducedMessagesComeFirst) {
    OfflineConsumer oc;
    TestFilter* filter = enable_test_filter(oc.consumer);
    Recorder rec;
    int tag = 0;
    oc.consumer.request(watch("A"), &Recorder::data_cb, &rec, &tag);
    oc.push(response(1, kComplete, "A"));
    oc.push(response(1, 0, "", {{1, "from server"}}));
    rec.on_data = [&](const Call& c) {
        // Only the image triggers a produced message. Otherwise every delivery, including the
        // produced one, would produce another.
        if (rec.calls.size() != 1) return;
        (void)c;
        RT_Message mine;
        // The produced message is addressed with the server tag, as messages from the server are.
        mine.set_tag(1);
        mine.append(1, "produced");
        filter->produce_msg(mine);
    };
    oc.dispatch();
    ASSERT_EQ(rec.calls.size(), 3u);
    // The server's update was queued before the callback produced its message, yet the produced
    // one is delivered first.
    EXPECT_EQ(rec.calls[1].fields.at(1), "produced");
    EXPECT_EQ(rec.calls[2].fields.at(1), "from server");
    // The server's update is applied last, so its value is the one that remains in the record. The
    // length 11 is that of "from server".
    EXPECT_EQ(std::string(oc.engine.server_subs.at(1)->rec->get(1).ptr, 11), "from server");
}

}  // namespace
