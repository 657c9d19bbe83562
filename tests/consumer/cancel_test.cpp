// Cancel: single, merged, held, closed and bulk subscriptions, cancels inside callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <list>

#include "consumer_test_util.h"

using namespace cons_test;
using QUV::RT_Message;
using QUV::RT_Request;
using QUV::SrvSubscription;

namespace {

// Runs one cancel per row on a fresh consumer, so the request has server tag 1 in each case. What
// decides the outcome is whether the server still has a stream open: if so, a cancel goes out and
// the subscription waits for the server's close; if not, it goes at once and nothing is sent.
TEST(ConsumerCancel, ByStateOfTheServerSubscription) {
    struct Case {
        const char* name;
        bool available;
        // A function rather than a list, so that each row builds its heap messages only when it is
        // about to push them.
        std::vector<RT_Message*> (*before)();
        std::vector<int> cancels;
        bool removed_at_once;
    };
    const Case cases[] = {
        {"pending", true, [] { return std::vector<RT_Message*>{}; }, {1}, false},
        {"connected", true, [] { return std::vector<RT_Message*>{response(1, kComplete, "A")}; }, {1}, false},
        {"held", false, [] { return std::vector<RT_Message*>{}; }, {}, true},
        {"closed", true, [] { return std::vector<RT_Message*>{response(1, kComplete, "A"), response(1, kClosed, "")}; },
         {}, true},
    };
    for (const Case& k : cases) {
        OfflineConsumer oc;
        // Must come before the request: with QUV1 disabled the request is held and never reaches
        // the server, so there is nothing to cancel there.
        if (!k.available) oc.deliver(control("SERVICE_DISABLE", {"QUV1"}));
        int tag = 0;
        oc.consumer.request(watch("A"), nullptr, &oc, &tag);
        for (RT_Message* m : k.before()) oc.push(m);
        oc.dispatch();
        // Reads off the subscribe request, leaving only what cancel itself sends for the check
        // below.
        oc.sent();
        void* closure = nullptr;
        EXPECT_EQ(oc.consumer.cancel(tag, &closure), QUV::RT_NO_ERROR) << k.name;
        EXPECT_EQ(closure, &oc) << k.name;
        EXPECT_EQ(oc.sent_tags(RT_Request::REQUEST_TYPE_CANCEL), k.cancels) << k.name;
        EXPECT_EQ(oc.engine.server_subs.count(1), k.removed_at_once ? 0u : 1u) << k.name;
        // Holds for all four rows, even while server_subs still keeps tag 1 waiting for its close.
        EXPECT_TRUE(oc.engine.srv_sub_map.empty()) << k.name;
        if (!k.removed_at_once) {
            EXPECT_EQ(oc.engine.server_subs.at(1)->state, SrvSubscription::STATE_PENDING_DISCONNECT);
            // Updates in flight are dropped; the server's close removes it.
            oc.push(response(1, 0, "", {{1, "late"}}));
            // One dispatch handles both messages in order: the late update finds the subscription
            // still waiting, then the close erases it.
            oc.push(response(1, kClosed, "A"));
            oc.dispatch();
            EXPECT_EQ(oc.engine.server_subs.count(1), 0u) << k.name;
        }
    }
}

TEST(ConsumerCancel, TwiceAndUnknownTags) {
    OfflineConsumer oc;
    zelk_test::LogCapture log;
    int tag = 0;
    oc.consumer.request(watch("A"), nullptr, &oc, &tag);
    EXPECT_EQ(oc.consumer.cancel(tag, nullptr), QUV::RT_NO_ERROR);
    // Starts non-null so that the null check below proves a failed cancel overwrites the caller's
    // pointer.
    void* closure = &tag;
    EXPECT_EQ(oc.consumer.cancel(tag, &closure), QUV::RT_E_INVAL);
    EXPECT_EQ(closure, nullptr);
    EXPECT_NE(log.text().find("Invalid client tag: 1"), std::string::npos);
}

// The second request first gets its own stream, server tag 2, and joins tag 1 once its image
// arrives under the same key. From then on the stream lives as long as one of the two clients
// does.
TEST(ConsumerCancel, MergedClientsLeaveOneByOne) {
    OfflineConsumer oc;
    int t1 = 0, t2 = 0;
    oc.consumer.request(watch("A"), nullptr, nullptr, &t1);
    oc.push(response(1, kComplete, "A"));
    oc.dispatch();
    oc.consumer.request(watch("A"), nullptr, nullptr, &t2);
    oc.push(response(2, kComplete, "A"));
    oc.dispatch();
    // Takes away whatever the requests and the merge sent, so the empty list below speaks for
    // cancel(t1) alone.
    oc.sent();
    EXPECT_EQ(oc.consumer.cancel(t1, nullptr), QUV::RT_NO_ERROR);
    EXPECT_TRUE(oc.sent_tags(RT_Request::REQUEST_TYPE_CANCEL).empty()) << "another client still uses the stream";
    EXPECT_EQ(oc.consumer.cancel(t2, nullptr), QUV::RT_NO_ERROR);
    // The cancel carries the server tag of the shared stream, 1, although the client leaving last
    // had asked on stream 2.
    EXPECT_EQ(oc.sent_tags(RT_Request::REQUEST_TYPE_CANCEL), std::vector<int>{1});
}

TEST(ConsumerCancel, InsideCallbacks) {
    // The callback of a closed subscription cancels its own tag: removed when it returns.
    {
        OfflineConsumer oc;
        Recorder rec;
        int tag = 0;
        oc.consumer.request(watch("A"), &Recorder::data_cb, &rec, &tag);
        rec.on_data = [&](const Call& c) {
            EXPECT_EQ(oc.consumer.cancel(c.tag, nullptr), QUV::RT_NO_ERROR);
            EXPECT_EQ(oc.engine.server_subs.count(1), 1u) << "kept while its callback runs";
        };
        // Drained before the close arrives, so the final empty check shows that no cancel is sent
        // for a stream the server has already closed.
        oc.sent();
        oc.push(response(1, kClosed | kError, "A"));
        EXPECT_EQ(oc.dispatch(), QUV::RT_NO_ERROR);
        EXPECT_EQ(oc.engine.server_subs.count(1), 0u);
        EXPECT_TRUE(oc.sent().empty());
    }
    // A client cancelled by an earlier client of the same fan-out is not called.
    {
        OfflineConsumer oc;
        Recorder a, b;
        int ta = 0, tb = 0;
        oc.consumer.request(watch("A"), &Recorder::data_cb, &a, &ta);
        oc.push(response(1, kComplete, "A"));
        oc.dispatch();
        oc.consumer.request(watch("A"), &Recorder::data_cb, &b, &tb);
        oc.push(response(2, kComplete, "A"));
        oc.dispatch();
        // Set only after both images, so it acts on the update alone. The client merged last is
        // called first: b gets image and update, 2 calls, and cancels a before its turn, leaving a
        // with its image, 1 call. The test depends on that order.
        b.on_data = [&](const Call&) { oc.consumer.cancel(ta, nullptr); };
        oc.push(response(1, 0, "", {{1, "u"}}));
        oc.dispatch();
        EXPECT_EQ(b.calls.size(), 2u);
        EXPECT_EQ(a.calls.size(), 1u) << "only the image before the cancel";
    }
}

// Cancels inside a fan-out and inside a stale pass, the clients being the children of one bulk
// request merged on one record: a client cancelled before its turn is not called, and the pass
// passes over its tag without a word.
TEST(ConsumerCancel, InsideAPassOverManyClients) {
    enum Pass { FAN_OUT, STALE_PASS };
    enum Action { OWN_TAG, ALL_OTHER_TAGS, THE_MASTER };
    struct Case {
        const char* name;
        Pass pass;
        Action action;
        // Data callbacks expected during the pass itself, images excluded: 4 when each child
        // cancels only itself, 1 when the first call cancels the rest.
        size_t calls;
    };
    const Case cases[] = {
        {"fan-out, each its own", FAN_OUT, OWN_TAG, 4},
        {"fan-out, the first all others", FAN_OUT, ALL_OTHER_TAGS, 1},
        {"fan-out, the first the master", FAN_OUT, THE_MASTER, 1},
        {"stale pass, each its own", STALE_PASS, OWN_TAG, 4},
        {"stale pass, the first all others", STALE_PASS, ALL_OTHER_TAGS, 1},
        {"stale pass, the first the master", STALE_PASS, THE_MASTER, 1},
    };
    for (const Case& k : cases) {
        OfflineConsumer oc;
        Recorder rec;
        std::list<int> tags;
        oc.consumer.request(watch("A,A,A,A"), &Recorder::data_cb, &rec, tags);
        // The bulk request puts the master's tag first in the list and the children's after it.
        const int master = tags.front();
        const std::vector<int> children(std::next(tags.begin()), tags.end());
        // The four children start on server tags 1 to 4; as each image names the same key, all end
        // up as clients of tag 1.
        for (int srv = 1; srv <= 4; ++srv) oc.push(response(srv, kComplete, "A"));
        oc.dispatch();
        ASSERT_EQ(oc.engine.server_subs.at(1)->clnt_tags.size(), 4u) << k.name;
        // The hook below recognises the first call of the pass by a size of 1, which works only if
        // the image calls are gone. The recorder appends a call before it runs the hook.
        rec.calls.clear();
        zelk_test::LogCapture log;
        rec.on_data = [&](const Call& c) {
            if (k.action == OWN_TAG) {
                EXPECT_EQ(oc.consumer.cancel(c.tag, nullptr), QUV::RT_NO_ERROR) << k.name;
            } else if (rec.calls.size() == 1) {
                if (k.action == THE_MASTER) {
                    // Takes the child whose callback is running along with the other three.
                    EXPECT_EQ(oc.consumer.cancel(master, nullptr), QUV::RT_NO_ERROR) << k.name;
                } else {
                    for (int t : children) {
                        if (t != c.tag) {
                            EXPECT_EQ(oc.consumer.cancel(t, nullptr), QUV::RT_NO_ERROR) << k.name;
                        }
                    }
                }
            }
        };
        // An update on the shared stream causes the fan-out; losing the connection causes the
        // stale pass over the same clients.
        oc.push(k.pass == FAN_OUT ? response(1, 0, "", {{1, "u"}}) : control("DISCONNECTED"));
        oc.dispatch();
        EXPECT_EQ(rec.calls.size(), k.calls) << k.name;
        EXPECT_EQ(log.text().find("No subscription for tag"), std::string::npos) << k.name << ": " << log.text();
        // Cancelling each child in turn also empties the map, because the master goes with its
        // last child.
        if (k.action != ALL_OTHER_TAGS) {
            EXPECT_TRUE(oc.engine.client_subs.empty()) << k.name;
        } else {
            // The child called first is the only one left.
            ASSERT_FALSE(rec.calls.empty()) << k.name;
            for (int t : children)
                EXPECT_EQ(oc.engine.client_subs.count(t), t == rec.calls[0].tag ? 1u : 0u) << k.name << ": " << t;
        }
    }
}

TEST(ConsumerCancel, BulkMasterTakesItsChildren) {
    OfflineConsumer oc;
    TestFilter* filter = enable_test_filter(oc.consumer);
    std::list<int> tags;
    int closure_marker = 0;
    oc.consumer.request(watch("A,B,C"), nullptr, &closure_marker, tags);
    // Only B is answered, so the master's cancel has to cover a connected stream, 2, as well as
    // two pending ones, 1 and 3.
    oc.push(response(2, kComplete, "B"));
    oc.dispatch();
    oc.sent();
    void* closure = nullptr;
    EXPECT_EQ(oc.consumer.cancel(tags.front(), &closure), QUV::RT_NO_ERROR);
    EXPECT_EQ(closure, &closure_marker);
    std::vector<int> sent = oc.sent_tags(RT_Request::REQUEST_TYPE_CANCEL);
    // Sorted because the order in which the children are cancelled is not being tested.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(oc.engine.client_subs.empty());
    std::vector<int> told = filter->cancels;
    std::sort(told.begin(), told.end());
    // Filters are told server tags, once per stream; the master has no stream and adds no entry.
    EXPECT_EQ(told, (std::vector<int>{1, 2, 3}));
}

TEST(ConsumerCancel, LastBulkChildTakesTheMaster) {
    OfflineConsumer oc;
    zelk_test::LogCapture log;
    std::list<int> tags;
    oc.consumer.request(watch("A,B,C"), nullptr, nullptr, tags);
    const int master = tags.front();
    tags.pop_front();
    for (int t : tags) {
        // Checked before each cancel, so the master is seen to survive with three, two and one
        // children left.
        EXPECT_EQ(oc.engine.client_subs.count(master), 1u);
        EXPECT_EQ(oc.consumer.cancel(t, nullptr), QUV::RT_NO_ERROR);
    }
    EXPECT_EQ(oc.engine.client_subs.count(master), 0u);
    EXPECT_EQ(oc.consumer.cancel(master, nullptr), QUV::RT_E_INVAL);
    // Left unsorted, since here the test sets the order; the master's own removal sends nothing.
    EXPECT_EQ(oc.sent_tags(RT_Request::REQUEST_TYPE_CANCEL), (std::vector<int>{1, 2, 3}));
}

TEST(ConsumerCancel, ChildWhoseMasterIsGone) {
    OfflineConsumer oc;
    zelk_test::LogCapture log;
    std::list<int> tags;
    oc.consumer.request(watch("A,B"), nullptr, nullptr, tags);
    // Erases the master behind the engine's back to create a state that cancel does not leave by
    // itself. The child's cancel must then fail with RT_E_NOT_FOUND, not RT_E_INVAL, and leave the
    // child in place.
    oc.engine.client_subs.erase(tags.front());
    EXPECT_EQ(oc.consumer.cancel(tags.back(), nullptr), QUV::RT_E_NOT_FOUND);
    EXPECT_EQ(oc.engine.client_subs.count(tags.back()), 1u);
    EXPECT_NE(log.text().find("Invalid master bulk subscription"), std::string::npos);
}

TEST(ConsumerCancel, FiltersHearOfEveryServerCancel) {
    OfflineConsumer oc;
    zelk_test::LogCapture log;
    TestFilter* filter = enable_test_filter(oc.consumer);
    // Calls the engine directly with a server tag that was never issued: the call fails, yet the
    // filter still hears of 77, so a filter must cope with tags it does not know.
    EXPECT_EQ(oc.engine.cancel_server(77), QUV::RT_E_INVAL);
    EXPECT_EQ(filter->cancels, std::vector<int>{77});
    EXPECT_NE(log.text().find("cancel_server on tag that does not exist:77"), std::string::npos);
}

}  // namespace
