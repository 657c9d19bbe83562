// Requests: tags, single and bulk requests with their batches, held requests and the filters.
#include <gtest/gtest.h>

#include "consumer_test_util.h"

using namespace cons_test;
using QUV::RT_Request;
using QUV::RT_RequestRep;

namespace {

RT_Request watch(const std::string& key, const std::string& service = "QUV1") {
    RT_Request r;
    r.rep->service = service;
    r.rep->key = key;
    return r;
}

// Builds n comma-separated symbols, each padded with x to exactly width bytes, so the key is n *
// width + n - 1 bytes long. The width must hold the S and all digits, since resize would cut a
// longer name and make duplicates: S1999 needs 5.
std::string symbols(int n, size_t width) {
    std::string key;
    for (int i = 0; i < n; ++i) {
        std::string s = "S" + std::to_string(i);
        s.resize(width, 'x');
        key += (i ? "," : "") + s;
    }
    return key;
}

TEST(ConsumerRequest, TagsOfSingleAndBulkRequests) {
    OfflineConsumer oc;
    int tag = 0;
    ASSERT_EQ(oc.consumer.request(watch("IBM"), nullptr, nullptr, &tag), QUV::RT_NO_ERROR);
    EXPECT_EQ(tag, 1);
    std::list<int> tags;
    ASSERT_EQ(oc.consumer.request(watch("A, B ,C"), nullptr, nullptr, tags), QUV::RT_NO_ERROR);
    // Three symbols give four client tags: the first, 2, is the bulk request itself, and 3 to 5
    // are its children.
    EXPECT_EQ(tags, (std::list<int>{2, 3, 4, 5}));
    const auto sent = oc.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].tag, 1);
    EXPECT_EQ(sent[0].key, "IBM");
    EXPECT_EQ(sent[1].key, "A,B,C");
    // These are server tags. The bulk parent is local only and takes none, so from here on the
    // children's server tags run one behind their client tags: client 5 is server 4.
    EXPECT_EQ(sent[1].tags, (std::vector<int>{2, 3, 4}));
    // Each child holds its own single-symbol request under its own server tag.
    EXPECT_EQ(oc.engine.client_subs.at(3)->req.rep->key, "A");
    EXPECT_EQ(oc.engine.client_subs.at(5)->srv_tag, 4);
    EXPECT_TRUE(oc.engine.client_subs.at(2)->local_only);
    // Tags keep counting after a disconnect.
    oc.consumer.disconnect(false);
    oc.attach();
    ASSERT_EQ(oc.consumer.request(watch("X"), nullptr, nullptr, &tag), QUV::RT_NO_ERROR);
    // Five client tags and four server tags were used before the disconnect, so the next pair is 6
    // and 5.
    EXPECT_EQ(tag, 6);
    EXPECT_EQ(oc.engine.client_subs.at(6)->srv_tag, 5);
}

// The overload that returns one int tag handles one symbol: it cuts the key at the first comma,
// logs that, and still succeeds. Only the overload that fills a list of tags splits a key into
// children.
TEST(ConsumerRequest, SingleKeyKeepsThePartBeforeTheComma) {
    OfflineConsumer oc;
    zelk_test::LogCapture log;
    int tag = 0;
    ASSERT_EQ(oc.consumer.request(watch("A,B"), nullptr, nullptr, &tag), QUV::RT_NO_ERROR);
    const auto sent = oc.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].key, "A");
    EXPECT_NE(log.text().find("Only the part before first ',' of the key field: A will be processed."),
              std::string::npos);
}

TEST(ConsumerRequest, EmptyServiceTakesTheDefaultService) {
    OfflineConsumer oc;
    // QUV1 is taken away first, so the request below can succeed only if its empty service name is
    // resolved to ALT2.
    oc.deliver(control("SERVICE_DISABLE", {"QUV1"}));
    oc.push(control("CONNECTED", {"ALT2"}, "ALT2"));
    ASSERT_EQ(oc.dispatch(), QUV::RT_NO_ERROR);
    EXPECT_EQ(oc.engine.default_service, "ALT2");
    int tag = 0;
    EXPECT_EQ(oc.consumer.request(watch("K", ""), nullptr, nullptr, &tag), QUV::RT_NO_ERROR);
    EXPECT_EQ(oc.engine.server_subs.at(1)->service, "ALT2");
    // An empty default in a later message changes nothing.
    QUV::RT_Message* m = control("SERVICE_ENABLE", {"QUV1"});
    m->append(QUV::FIDS::DEFAULT_SERVICE, "", 0);
    oc.push(m);
    oc.dispatch();
    EXPECT_EQ(oc.engine.default_service, "ALT2");
}

// A request that cannot be sent still gets its tag and is kept; the return code only says what it
// waits for. RT_E_NO_CONN means there is no connection, RT_E_NO_SERV that the connection is up but
// the service is not. Nothing reaches the wire or the filters until the service is enabled.
TEST(ConsumerRequest, HeldWhileDisconnectedOrWithoutService) {
    OfflineConsumer oc;
    zelk_test::LogCapture log;
    TestFilter* filter = enable_test_filter(oc.consumer);
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(oc.deliver(control("DISCONNECTED")), QUV::RT_E_NO_CONN);
    int t1 = 0, t2 = 0;
    EXPECT_EQ(oc.consumer.request(watch("A"), nullptr, nullptr, &t1), QUV::RT_E_NO_CONN);
    EXPECT_EQ(t1, 1);
    EXPECT_EQ(log.text().find("No service"), std::string::npos);
    ASSERT_EQ(oc.deliver(control("CONNECTED")), QUV::RT_NO_ERROR) << "connected, with no service yet";
    EXPECT_EQ(oc.consumer.request(watch("B"), nullptr, nullptr, &t2), QUV::RT_E_NO_SERV);
    EXPECT_NE(log.text().find("RT: No service, queuing req:REQ(T:2 K:B S:QUV1"), std::string::npos) << log.text();
    std::list<int> tags;
    EXPECT_EQ(oc.consumer.request(watch("C,D"), nullptr, nullptr, tags), QUV::RT_E_NO_SERV);
    EXPECT_EQ(tags.size(), 3u);
    EXPECT_TRUE(oc.sent().empty());
    EXPECT_TRUE(filter->requests.empty());
    EXPECT_EQ(oc.engine.server_subs.at(1)->state, QUV::SrvSubscription::STATE_PENDING_SERVICE_ATTACH);

    oc.push(control("SERVICE_ENABLE", {"QUV1"}));
    ASSERT_EQ(oc.dispatch(), QUV::RT_NO_ERROR);
    const auto sent = oc.sent();
    // With the service up, C and D would have shared one batch. Once held, they are separate
    // subscriptions, each sent under its own server tag, 3 and 4, after A and B.
    ASSERT_EQ(sent.size(), 4u) << "held bulk children go out one by one";
    EXPECT_EQ(sent[0].key, "A");
    EXPECT_EQ(sent[2].key, "C");
    EXPECT_EQ(sent[2].tag, 3);
    EXPECT_EQ(filter->requests, (std::vector<std::pair<int, std::string> >{{1, "A"}, {2, "B"}, {3, "C"}, {4, "D"}}));
    EXPECT_NE(log.text().find("DEBUG: send held request S:QUV1 K: Req:REQ(T:1 K:A S:QUV1"), std::string::npos);
    // Recovered counts stale subscriptions that are requested again; the four held requests sent
    // here are not among them.
    EXPECT_NE(log.text().find("DEBUG: server reconnect: QUV1, recovered: 0"), std::string::npos);
}

// A batch key may hold at most 10,000 bytes, commas included. With nine-byte symbols, 1,000 of
// them take 9,000 + 999 = 9,999 bytes and one more would need 10,009, so 2,000 symbols make two
// batches. A symbol of exactly 10,000 bytes still goes out; one of 10,001 is dropped with a
// warning. A dropped symbol also ends the batch being filled, which is why A and C travel
// separately.
TEST(ConsumerRequest, BulkBatchesAndOversizedSymbols) {
    struct Case {
        std::string key;
        std::vector<size_t> batch_sizes;  // symbols per batch sent
        size_t children;
        bool warned;
    };
    const std::string big(20000, 'B');
    const Case cases[] = {
        {symbols(2000, 9), {1000, 1000}, 2000, false},
        {std::string(10001, 'L'), {}, 0, true},
        {"A," + big + ",C", {1, 1}, 2, true},
        {"ONE", {1}, 1, false},
        {std::string(10000, 'E'), {1}, 1, false},
    };
    for (const Case& k : cases) {
        OfflineConsumer oc;
        zelk_test::LogCapture log;
        std::list<int> tags;
        ASSERT_EQ(oc.consumer.request(watch(k.key), nullptr, nullptr, tags), QUV::RT_NO_ERROR);
        // The parent's tag is returned even when no child is left, so the key with only an
        // oversized symbol yields one tag, no traffic and RT_NO_ERROR.
        EXPECT_EQ(tags.size(), k.children + 1);
        const auto sent = oc.sent();
        ASSERT_EQ(sent.size(), k.batch_sizes.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            std::vector<std::string> syms;
            sent[i].decode_key(syms);
            EXPECT_EQ(syms.size(), k.batch_sizes[i]);
            EXPECT_LE(sent[i].key.size(), 10000u);
            // A batch of one goes out as a plain request under its child's server tag.
            if (k.batch_sizes[i] == 1) {
                EXPECT_FALSE(sent[i].is_extended_req());
                EXPECT_EQ(sent[i].tags.size(), 1u);
                EXPECT_EQ(sent[i].tag, sent[i].tags.back());
            }
        }
        EXPECT_EQ(log.text().find("exceeds the limit. The limit is10000 bytes. The symbol will be ignored.") !=
                      std::string::npos,
                  k.warned);
    }
    // The first of the 2,000 nine-byte symbols' batches fills exactly 10,000 bytes.
    OfflineConsumer oc;
    std::list<int> tags;
    oc.consumer.request(watch(symbols(2000, 9)), nullptr, nullptr, tags);
    EXPECT_EQ(oc.sent()[0].key.size(), 9999u);
}

TEST(ConsumerRequest, BulkKeyThatDoesNotDecode) {
    OfflineConsumer oc;
    zelk_test::LogCapture log;
    // The list starts with an entry so that a list left alone can be told from one that was
    // cleared. Unlike a key whose symbols are all too long, an empty key fails before a parent is
    // registered.
    std::list<int> tags = {42};
    EXPECT_EQ(oc.consumer.request(watch(""), nullptr, nullptr, tags), QUV::RT_E_PROTOCOL);
    EXPECT_EQ(tags, std::list<int>{42});
    EXPECT_TRUE(oc.engine.client_subs.empty());
    EXPECT_NE(log.text().find("Failed to decode the requested key."), std::string::npos);
}

TEST(ConsumerRequest, FiltersSeeEachChildWithItsOwnSymbol) {
    OfflineConsumer oc;
    TestFilter* filter = enable_test_filter(oc.consumer);
    std::list<int> tags;
    oc.consumer.request(watch("A,B,C"), nullptr, nullptr, tags);
    // One batch is sent, but the filter is called once per child, with the child's server tag and
    // its single symbol.
    EXPECT_EQ(filter->requests, (std::vector<std::pair<int, std::string> >{{1, "A"}, {2, "B"}, {3, "C"}}));
    int tag = 0;
    RT_Request quiet = watch("Q");
    quiet.bypass_filters(true);
    oc.consumer.request(quiet, nullptr, nullptr, &tag);
    std::list<int> more;
    RT_Request quiet_bulk = watch("X,Y");
    quiet_bulk.bypass_filters(true);
    oc.consumer.request(quiet_bulk, nullptr, nullptr, more);
    EXPECT_EQ(filter->requests.size(), 3u) << "requests that bypass the filters are sent but not shown";
    // The three are the batch A,B,C, the single Q and the batch X,Y.
    EXPECT_EQ(oc.sent().size(), 3u);
}

}  // namespace
