// The consumer object: configuration defaults, connect checks, the default consumer, traces,
// record and tag queries, counters, and destruction from a callback or another thread.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "consumer_test_util.h"
#include "loopback_listener.h"
#include "zelk/Logger.h"

using namespace cons_test;
using QUV::RT_Consumer;
using QUV::RT_Message;
using QUV::RT_Record;
using QUV::RT_Request;

namespace {

// The order counts: the tests compare it position by position with the parameter names the
// consumer ends up with.
const char* const kDefaultKeys[] = {"OTP_INDIV_SERVICE_HOST",  "OTP_INDIV_PASSCODE_PATH",  "OTP_INDIV_KEY_PATH",
                                    "OTP_INDIV_AUTH_HOST",     "OTP_INDIV_AUTH_PATH",      "OTP_INDIV_TOKEN_HEADER",
                                    "OTP_MACHINE_AUTH_HOST",   "OTP_MACHINE_AUTH_PATH",    "OTP_MACHINE_TOKEN_HEADER",
                                    "DEFAULT_OTP_APP_ID",      "DEFAULT_OTP_DEVICE_ID"};

TEST(ConsumerConfig, MissingFileStillGetsEveryDefault) {
    zelk_test::LogCapture log;
    zelk_test::TempDir dir;
    RT_Consumer c(dir.file("absent.cfg").c_str());
    EXPECT_NE(log.text().find("Unable to read config: error 2"), std::string::npos);
    const QUV::ConfigFile& cfg = *c.impl->m_config;
    // Asserted, not just expected, because the loop below indexes the names up to 10.
    ASSERT_EQ(cfg.m_param_names.size(), 11u);
    for (size_t i = 0; i < 11; ++i) EXPECT_EQ(cfg.m_param_names[i], kDefaultKeys[i]);
    // The fallback passed to get is empty, so a match can only come from a value stored in the
    // configuration.
    EXPECT_EQ(cfg.get("OTP_INDIV_PASSCODE_PATH", ""), "/services/Passcode");
    EXPECT_EQ(cfg.get("OTP_INDIV_TOKEN_HEADER", ""), "X-Tavrix-Auth-Token");
    EXPECT_EQ(cfg.get("DEFAULT_OTP_DEVICE_ID", ""), "00000000-0000-0000-0000-000000000000");
    // The connection reads the same configuration.
    EXPECT_EQ(c.impl->connection.m_config.get(), c.impl->m_config.get());
}

TEST(ConsumerConfig, FileValuesStayAndMissingKeysFollowInOrder) {
    zelk_test::TempDir dir;
    zelk_test::write_file(dir.file("q.cfg"), "MINE = \"1\"\nOTP_INDIV_AUTH_PATH = \"/custom\"\n");
    RT_Consumer c(dir.file("q.cfg").c_str());
    const QUV::ConfigFile& cfg = *c.impl->m_config;
    EXPECT_EQ(cfg.get("OTP_INDIV_AUTH_PATH", ""), "/custom");
    // The file's own two names come first in file order, then the ten defaults it did not set, in
    // table order. OTP_INDIV_AUTH_PATH must not appear a second time.
    std::vector<std::string> expected = {"MINE", "OTP_INDIV_AUTH_PATH"};
    for (const char* k : kDefaultKeys)
        if (std::string(k) != "OTP_INDIV_AUTH_PATH") expected.push_back(k);
    EXPECT_EQ(cfg.m_param_names, expected);
}

// The message queue holds 100,000 messages (about 250 MB for a stalled application) unless the
// configuration names another positive count.
TEST(ConsumerConfig, QueueBoundComesFromTheConfiguration) {
    struct Case {
        const char* name;
        std::string text;
        size_t bound;
    };
    // The "absent" case still has a file, only an empty one, so it covers a missing key and not a
    // missing configuration.
    const std::vector<Case> cases = {
        {"absent", "", 100000},
        {"raised", "MAX_QUEUED_MESSAGES = \"2500000\"\n", 2500000},
        {"not a positive count", "MAX_QUEUED_MESSAGES = \"0\"\n", 100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelk_test::TempDir dir;
        zelk_test::write_file(dir.file("q.cfg"), c.text);
        RT_Consumer consumer(dir.file("q.cfg").c_str());
        EXPECT_EQ(consumer.impl->connection.max_queued_messages_param, c.bound);
    }
}

// The constructor blocks in a second thread on an HTTP answer that only this thread sends. Between
// the arrival of the request and the answer, the read is certain to be unfinished, and that is
// when the lock is probed.
TEST(ConsumerConfig, ASlowConfigurationReadHoldsNoProcessWideLock) {
    // A configuration served over HTTP keeps the read waiting until this test answers.
    zelk_test::Listener server;
    const std::string url = "http://" + server.address() + "/slow.cfg";
    // Written by the maker thread and read here only after the join, which is what makes the
    // access ordered.
    std::string value;
    std::thread maker([&] {
        RT_Consumer c(url.c_str());
        value = c.impl->m_config->get("MINE", "");
    });
    // The read is under way once its request has come in whole.
    const int conn = server.accept_one();
    EXPECT_GE(conn, 0) << "the consumer never asked for its configuration";
    std::string request;
    // Limits the whole wait, so a request that never completes fails the check below instead of
    // hanging the test.
    const long end = mono_ms() + kBoundMs;
    while (conn >= 0 && request.find("\r\n\r\n") == std::string::npos && mono_ms() < end) {
        struct pollfd p = {conn, POLLIN, 0};
        char buf[4096];
        // The poll lasts 100 ms at most, so the loop comes back to check the deadline even when
        // nothing arrives.
        if (poll(&p, 1, 100) != 1) continue;
        const ssize_t n = recv(conn, buf, sizeof buf, 0);
        // Zero means the peer closed and a negative value is an error; neither can bring the rest
        // of the request.
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
    }
    EXPECT_NE(request.find("\r\n\r\n"), std::string::npos) << request;
    // The statistics registry, the bus and get_default wait on this lock.
    const int rc = pthread_mutex_trylock(&QUV::zelk_global_lock_r);
    // Given back at once, since the maker thread may need this lock to finish its constructor. The
    // result is kept in rc and judged after the join.
    if (rc == 0) pthread_mutex_unlock(&QUV::zelk_global_lock_r);
    const std::string body = "MINE = \"1\"\n";
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (conn >= 0) {
        EXPECT_TRUE(zelk_test::send_all(conn, response));
        close(conn);
    }
    // Must come before the thread object goes out of scope: destroying a std::thread that is still
    // joinable ends the process.
    maker.join();
    EXPECT_EQ(rc, 0) << "the process-wide lock was held while the configuration was read";
    EXPECT_EQ(value, "1");
}

TEST(ConsumerConnect, RefusesOtherVersionsAndPlatforms) {
    struct Case {
        const char* version;
        const char* platform;
        const char* logged;
    };
    // The comparison is exact on both texts: "2.5.0" is refused although it begins with 2.5, and
    // so is a platform with one trailing space. A null text is refused too and logged as empty.
    const Case cases[] = {
        {"2.5.0", "gcc4_x86_linux64", "Client application connecting with version: 2.5.0 library version = 2.5"},
        {"2.4", "gcc4_x86_linux64", "Client application connecting with version: 2.4 library version = 2.5"},
        {"2.5", "gcc4_x86_linux64 ",
         "Client application connecting with platform: gcc4_x86_linux64  library platform = gcc4_x86_linux64"},
        {"2.5", nullptr, "Client application connecting with platform: "},
        {nullptr, "gcc4_x86_linux64", "Client application connecting with version: "},
    };
    zelk_test::TempDir dir;
    RT_Consumer c(dir.file("none.cfg").c_str());
    for (const Case& k : cases) {
        // A capture per case keeps one refusal's log line from satisfying the next.
        zelk_test::LogCapture log;
        EXPECT_EQ(c.connect(false, k.version, k.platform), QUV::RT_E_VERSION);
        EXPECT_NE(log.text().find(k.logged), std::string::npos) << log.text();
        EXPECT_FALSE(c.impl->is_opened);
    }
    // Without a server the connection refuses to open.
    EXPECT_EQ(c.connect(false, "2.5", "gcc4_x86_linux64"), QUV::RT_E_INVAL);
    EXPECT_FALSE(c.impl->is_opened);
}

TEST(ConsumerConnect, NotifySocketAndDispatchBeforeConnect) {
    zelk_test::TempDir dir;
    RT_Consumer c(dir.file("none.cfg").c_str());
    // A value no call would return, so the -1 below proves that the failing call wrote to it.
    int fd = 1234;
    // A null pointer gives RT_E_INVAL even though the consumer is not connected either, so the
    // argument is judged first.
    EXPECT_EQ(c.get_notify_socket(nullptr), QUV::RT_E_INVAL);
    EXPECT_EQ(c.get_notify_socket(&fd), QUV::RT_E_NO_CONN);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(c.dispatch(0), QUV::RT_E_SHUTDOWN);
    EXPECT_EQ(c.workstation_connect(false), QUV::RT_E_INVAL);
    EXPECT_EQ(c.create_mswin_dispatch_window(), QUV::RT_E_INVAL);
    // No server yet: no host text at all rather than an empty one.
    const char* host = c.get_connected_host();
    EXPECT_EQ(host, nullptr);
}

TEST(ConsumerDefault, OneObjectForEveryThread) {
    std::vector<std::future<RT_Consumer*> > all;
    // std::launch::async forces real threads; with the default policy the calls might run one
    // after another inside get(). The main thread asks too, and all five must receive the same
    // address.
    for (int i = 0; i < 4; ++i)
        all.push_back(std::async(std::launch::async, [] { return &RT_Consumer::get_default(); }));
    RT_Consumer* first = &RT_Consumer::get_default();
    for (auto& f : all) EXPECT_EQ(f.get(), first);
    EXPECT_EQ(QUV::default_consumer, first);
}

TEST(ConsumerTrace, CredentialsNeverReachTheLog) {
    zelk_test::LogCapture log;
    // The traces exist only at this level; without it the searches for secrets would pass on an
    // empty log.
    QUV::Logger::set_debug(QUV::DEB_TRACE);
    zelk_test::TempDir dir;
    {
        // The inner scope destroys the consumer before the log is read, so whatever its destructor
        // traces is searched for secrets as well.
        RT_Consumer c(dir.file("none.cfg").c_str());
        c.set_connection_info("alice:s3cr3t-one@127.0.0.1:7000|bob-77:pw2@127.0.0.2");
        c.set_connection_info("127.0.0.1:7001", "carol", "s3cr3t-two");
        // The form with a token and no user; its trace is expected to show nothing before the "@".
        c.set_connection_info("127.0.0.1:7002", "eyT1m0khkz2qPFJwBFT");
        c.set_http_proxy("proxy:8080", "puser", "s3cr3t-three");
        int tag = 0;
        c.request(RT_Request("QUV1", "K", false, RT_Request::SYMBOL_TYPE_UNKNOWN, "", "s3cr3t-four"), nullptr, nullptr,
                  &tag);
    }
    // The debug level outlives the consumer, so it is reset here to keep the traces out of later
    // tests.
    QUV::Logger::clear_debug();
    const std::string text = log.text();
    EXPECT_NE(text.find("RT_Consumer::set_connection_info(alice@127.0.0.1:7000|bob-77@127.0.0.2)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("RT_Consumer::set_connection_info(carol@127.0.0.1:7001"), std::string::npos);
    EXPECT_NE(text.find("RT_Consumer::set_connection_info(@127.0.0.1:7002)"), std::string::npos);
    EXPECT_NE(text.find("RT_Consumer::request(REQ(T:-1 K:K S:QUV1"), std::string::npos);
    // "s3cr3t" is the common start of four of the secrets, so one search covers both passwords
    // given with servers, the proxy's and the request's.
    for (const char* secret : {"s3cr3t", "pw2", "eyT1m0khkz2qPFJwBFT"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(ConsumerPasscode, ForwardsToTheConnectionAndNeverTracesThePasscode) {
    zelk_test::TempDir dir;
    // Nothing listens on port 1: the services fail at once, on loopback.
    zelk_test::write_file(dir.file("q.cfg"), "OTP_INDIV_SERVICE_HOST = \"127.0.0.1:1\"\n");
    zelk_test::LogCapture log;
    QUV::Logger::set_debug(QUV::DEB_TRACE);
    RT_Consumer c(dir.file("q.cfg").c_str());
    EXPECT_EQ(c.set_otp_app_id("APP-X"), QUV::RT_NO_ERROR);
    EXPECT_EQ(c.set_otp_device_id("DEV-X"), QUV::RT_NO_ERROR);
    EXPECT_EQ(c.impl->connection.get_otp_app_id(), "APP-X");
    EXPECT_EQ(c.impl->connection.get_otp_device_id(), "DEV-X");
    EXPECT_EQ(c.request_passcode("u", "s"), QUV::RT_E_NO_CONN);
    // Filled beforehand so that the checks below can show that a failed call leaves the caller's
    // key and counter as they were.
    QUV::KeyCounter kc("k0", "c0");
    EXPECT_EQ(c.get_key_and_counter("u", "s", "PC-s3cr3t", kc), QUV::RT_E_NO_CONN);
    EXPECT_STREQ(kc.get_key(), "k0");
    EXPECT_STREQ(kc.get_counter(), "c0");
    QUV::Logger::clear_debug();
    const std::string text = log.text();
    EXPECT_NE(text.find("RT_Consumer::set_otp_app_id(APP-X"), std::string::npos) << text;
    EXPECT_NE(text.find("RT_Consumer::set_otp_device_id(DEV-X"), std::string::npos);
    size_t traces = 0;
    // Counts each occurrence by searching again from one past the last hit. Two calls were made
    // with "u" and "s", request_passcode and get_key_and_counter, and the same trace text is
    // expected twice.
    for (size_t at = text.find("RT_Consumer::request_passcode(u-s"); at != std::string::npos;
         at = text.find("RT_Consumer::request_passcode(u-s", at + 1))
        ++traces;
    EXPECT_EQ(traces, 2u);
    EXPECT_EQ(text.find("PC-s3cr3t"), std::string::npos);
}

TEST(ConsumerRecords, LookupsBeforeAndAfterTheImage) {
    OfflineConsumer oc;
    zelk_test::LogCapture log;
    Recorder rec;
    int tag = 0;
    ASSERT_EQ(oc.consumer.request(watch("IBM"), &Recorder::data_cb, &rec, &tag), QUV::RT_NO_ERROR);
    const RT_Record* p = nullptr;
    void* closure = nullptr;
    // Before the first image the tag is already valid: the record is reported as not found and the
    // pointer is null, but the closure is still handed back. An unknown tag gives RT_E_INVAL
    // instead, as the end of the test shows.
    EXPECT_EQ(oc.consumer.get_record(tag, &p, &closure), QUV::RT_E_NOT_FOUND);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(closure, &rec);
    EXPECT_NE(log.text().find("Record for tag: 1 has not arrived, return NULL, clnt sub: Client subs, clnt/svr tags[1/1]"),
              std::string::npos)
        << log.text();

    // An image without fields: the pointer form finds it, the copy form does not.
    oc.push(response(1, kComplete, "IBM"));
    ASSERT_EQ(oc.dispatch(), QUV::RT_NO_ERROR);
    ASSERT_EQ(oc.consumer.get_record(tag, &p, nullptr), QUV::RT_NO_ERROR);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->count(), 0);
    RT_Record empty_copy;
    EXPECT_EQ(oc.consumer.get_record(tag, empty_copy, nullptr), QUV::RT_E_NOT_FOUND);
    // An update without the complete flag and without a key: tag 1 alone leads it to the
    // subscription, and its field is added to the empty image.
    oc.push(response(1, 0, "", {{22, "101.5"}}));
    ASSERT_EQ(oc.dispatch(), QUV::RT_NO_ERROR);
    ASSERT_EQ(oc.consumer.get_record(tag, &p, nullptr), QUV::RT_NO_ERROR);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(fields_of(*p), (std::map<int, std::string>{{22, "101.5"}}));
    RT_Record copy;
    EXPECT_EQ(oc.consumer.get_record(tag, copy, nullptr), QUV::RT_NO_ERROR);
    EXPECT_EQ(fields_of(copy), fields_of(*p));

    // Starts as a non-null address, so the null found afterwards shows that update_cb clears the
    // output even when it refuses the tag.
    void* old = &tag;
    EXPECT_EQ(oc.consumer.update_cb(999, nullptr, nullptr, &old), QUV::RT_E_INVAL);
    EXPECT_EQ(old, nullptr);
    EXPECT_EQ(oc.consumer.get_record(999, &p, &closure), QUV::RT_E_INVAL);
    EXPECT_NE(log.text().find("Invalid client tag: 999"), std::string::npos);
}

TEST(ConsumerRecords, CopyFormRefusesAnImageWithoutFields) {
    OfflineConsumer oc;
    int tag = 0;
    oc.consumer.request(watch("E"), &Recorder::data_cb, nullptr, &tag);
    Recorder rec;
    // Subscribed with a null closure and switched before any message arrives, so the single call
    // counted at the end can only have come through the new closure.
    oc.consumer.update_cb(tag, &Recorder::data_cb, &rec, nullptr);
    // A record over a closing message holds data but no field.
    oc.push(response(1, kComplete | kClosed | kError, "E"));
    ASSERT_EQ(oc.dispatch(), QUV::RT_NO_ERROR);
    const RT_Record* p = nullptr;
    EXPECT_EQ(oc.consumer.get_record(tag, &p, nullptr), QUV::RT_NO_ERROR);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->count(), 0);
    // The target already holds a field, which proves that a refused copy leaves the caller's
    // record alone instead of emptying it.
    RT_Message keep;
    keep.append(5, "keep");
    RT_Record copy(keep);
    EXPECT_EQ(oc.consumer.get_record(tag, copy, nullptr), QUV::RT_E_NOT_FOUND);
    EXPECT_EQ(fields_of(copy), (std::map<int, std::string>{{5, "keep"}}));
    ASSERT_EQ(rec.calls.size(), 1u) << "update_cb moved the deliveries to the new closure";
}

// A pointer from get_record stays usable while the subscription exists, through a closing
// message, a loss and a new image: the record changes in place.
TEST(ConsumerRecords, PointerSurvivesNewImages) {
    OfflineConsumer oc;
    int tag = 0;
    oc.consumer.request(watch("IBM"), nullptr, nullptr, &tag);
    oc.push(response(1, kComplete, "IBM", {{22, "1"}, {25, "2"}}));
    oc.dispatch();
    const RT_Record* p = nullptr;
    ASSERT_EQ(oc.consumer.get_record(tag, &p, nullptr), QUV::RT_NO_ERROR);
    // Both messages are handled in one dispatch. Coming back up does not freshen the record: it
    // stays stale until a new image arrives.
    oc.push(control("DISCONNECTED"));
    oc.push(control("CONNECTED", {"QUV1"}));
    oc.dispatch();
    EXPECT_TRUE(p->is_stale());
    oc.push(response(1, kComplete, "IBM", {{30, "fresh"}}));
    oc.dispatch();
    const RT_Record* again = nullptr;
    ASSERT_EQ(oc.consumer.get_record(tag, &again, nullptr), QUV::RT_NO_ERROR);
    // The same address, not just equal contents: callers may hold on to the pointer, so a new
    // image must not allocate a new record.
    EXPECT_EQ(again, p);
    // An image replaces and does not merge: fields 22 and 25 of the first image are gone.
    EXPECT_EQ(fields_of(*p), (std::map<int, std::string>{{30, "fresh"}}));
    EXPECT_FALSE(p->is_stale());
}

// Updates that records of their size can hold reach the subscription's record whole: the one
// the callback sees and the one get_record gives.
TEST(ConsumerRecords, LargeUpdatesAreAppliedAsFarAsTheRecordHoldsThem) {
    const std::string v(255, 'v');
    // Builds n consecutive ids from `first`, each with a 255-byte value, and repeats the whole run
    // `copies` times: full(101, 125, 2) gives 250 fields but only 125 different ids.
    auto full = [&](int first, int n, int copies) {
        std::vector<std::pair<int, std::string> > f;
        for (int c = 0; c < copies; ++c)
            for (int id = first; id < first + n; ++id) f.push_back({id, v});
        return f;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string> > image, update;
        const char* stale;
        size_t ids;                                    // of the record afterwards
        std::vector<std::pair<int, std::string> > expect;  // "" for an id the record lacks
    };
    std::vector<Case> cases;
    Case cap{"254 ids: known ids and the stale mark taken, new ids dropped", full(1, 254, 1), full(900, 2, 1),
             "halted", 254, {{10, "new"}, {900, ""}, {901, ""}}};
    // Id 10 is in the image already, so its value can change without needing room, while 900 and
    // 901 would be the 255th and 256th ids and are dropped.
    cap.update.insert(cap.update.begin(), {10, "new"});
    cases.push_back(cap);
    // Here 100 + 125 = 225 ids fit, although the update alone carries 250 fields. Room has to be
    // judged by different ids: 100 + 250 would wrongly look too many.
    cases.push_back({"125 new ids sent twice", full(1, 100, 1), full(101, 125, 2), nullptr, 225, {{225, v}, {1, v}}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OfflineConsumer oc;
        Recorder rec;
        int tag = 0;
        ASSERT_EQ(oc.consumer.request(watch("IBM"), &Recorder::data_cb, &rec, &tag), QUV::RT_NO_ERROR);
        oc.push(response(1, kComplete, "IBM", c.image));
        RT_Message* update = response(1, 0, "", c.update);
        if (c.stale) update->set_stale(true, c.stale);
        oc.push(update);
        // Started after the messages are built, so the search at the end covers only what the
        // dispatch logs.
        zelk_test::LogCapture log;
        ASSERT_EQ(oc.dispatch(), QUV::RT_NO_ERROR);
        ASSERT_EQ(rec.calls.size(), 2u);
        // Call 0 is the image and call 1 the update. The record seen inside the callback is
        // compared with the one get_record gives afterwards.
        const Call& got = rec.calls[1];
        const RT_Record* p = nullptr;
        ASSERT_EQ(oc.consumer.get_record(tag, &p, nullptr), QUV::RT_NO_ERROR);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(fields_of(*p), got.record);
        EXPECT_EQ(got.record.size(), c.ids);
        // An id the record lacks reads as an empty text, which is how the cases mark ids that must
        // have been dropped.
        for (const auto& e : c.expect) {
            auto it = got.record.find(e.first);
            EXPECT_EQ(it == got.record.end() ? "" : it->second, e.second) << "id " << e.first;
        }
        EXPECT_EQ(got.record_stale, c.stale != nullptr);
        EXPECT_EQ(got.record_stale_reason, c.stale ? c.stale : "");
        // A full field takes 255 + 3 bytes, so 254 of them come to 65,532. Taking in 900 and 901
        // as well would make 66,048, so the surplus must be left out before the record outgrows
        // the limit.
        EXPECT_EQ(log.text().find("exceeds 65535"), std::string::npos) << log.text().substr(0, 300);
    }
}

// "A" gets tag 1; the list "B,C" gets a master, tag 2, and one tag for each key, 3 and 4. That
// makes four client tags but three server tags, as the master is never sent to the server.
TEST(ConsumerTags, CountsWalksAndServices) {
    OfflineConsumer oc;
    int tag = 0;
    oc.consumer.request(watch("A"), nullptr, nullptr, &tag);
    unsigned srv = 0;
    EXPECT_EQ(oc.consumer.num_tags(&srv), 1u);
    EXPECT_EQ(srv, 1u);
    std::list<int> tags;
    oc.consumer.request(watch("B,C"), nullptr, nullptr, tags);
    EXPECT_EQ(oc.consumer.num_tags(&srv), 4u) << "the bulk master counts";
    EXPECT_EQ(srv, 3u);
    unsigned st = 0;
    EXPECT_EQ(oc.consumer.get_next_tag(0, &st), 1);
    EXPECT_EQ(st, 1u);
    EXPECT_EQ(oc.consumer.get_next_tag(1, &st), 0) << "a bulk master ends the walk";
    // A walk that stopped at the master can be taken up again by starting from the master's own
    // tag.
    EXPECT_EQ(oc.consumer.get_next_tag(2, &st), 3);
    EXPECT_EQ(oc.consumer.get_next_tag(4, &st), 0);
    const RT_Record* rp = nullptr;
    EXPECT_EQ(oc.consumer.get_record(2, &rp, nullptr), QUV::RT_E_NOT_FOUND) << "the master is local-only";

    std::vector<std::string> names;
    // More services than one message has fields for: of the 300 names, 254 are returned, and the
    // count returned matches the fields in the message.
    for (int i = 0; i < 300; ++i) names.push_back("S" + std::to_string(1000 + i));
    oc.deliver(control("SERVICE_ENABLE", names));
    RT_Message m;
    EXPECT_EQ(oc.consumer.get_services(&m), 254u);
    EXPECT_EQ(m.count(), 254);
    EXPECT_EQ(fields_of(m).count(9000), 1u);
}

TEST(ConsumerCounters, ThresholdMarkAndQueue) {
    OfflineConsumer oc;
    oc.consumer.cb_warn_time_threshold(250);
    EXPECT_EQ(oc.consumer.cb_warn_time_threshold(), 250u);
    oc.consumer.set_high_water_mark(7);
    EXPECT_EQ(oc.consumer.get_high_water_mark(), 7u);
    oc.consumer.set_send_unchanged_fields(true);
    EXPECT_TRUE(oc.consumer.get_send_unchanged_fields());
    Recorder rec;
    int tag = 0;
    oc.consumer.request(watch("A"), &Recorder::data_cb, &rec, &tag);
    for (int i = 0; i < 3; ++i) oc.push(response(1, kComplete, "A"));
    EXPECT_EQ(oc.consumer.message_queue_size(), 3u);
    // Drops the three waiting messages without delivering them; the dispatch that follows succeeds
    // and makes no callback.
    oc.consumer.clear_queue();
    EXPECT_EQ(oc.consumer.message_queue_size(), 0u);
    EXPECT_EQ(oc.dispatch(), QUV::RT_NO_ERROR);
    EXPECT_TRUE(rec.calls.empty());
    // What arrives after the clear is delivered in full.
    for (int i = 0; i < 3; ++i) oc.push(response(1, kComplete, "A"));
    EXPECT_EQ(oc.dispatch(), QUV::RT_NO_ERROR);
    EXPECT_EQ(rec.calls.size(), 3u);
}

TEST(ConsumerCounters, ReadableWhileAnotherThreadHoldsTheConnection) {
    // A login holds the connection's lock for as long as the server takes to answer.
    OfflineConsumer oc;
    // Distinct values are set first, so the reads made under the lock are compared with something
    // other than zeros.
    oc.engine.connection.server_bytes_read = 1234;
    oc.consumer.set_high_water_mark(9);
    oc.push(control("OTHER"));
    // Run twice, once freely and once while another thread holds the lock. The positions matter to
    // the checks: 0 is the bytes read, 1 the queue size and 4 the high water mark.
    auto read_all = [&] {
        RT_Consumer& c = oc.consumer;
        return std::vector<uint64_t>{c.get_bytes_read_count(), c.message_queue_size(), c.msg_count(), c.cb_count(),
                                     c.get_high_water_mark(), c.cb_warn_time_threshold(),
                                     static_cast<uint64_t>(c.avg_msg_age_in_queue()),
                                     static_cast<uint64_t>(c.avg_cb_time()), c.get_send_unchanged_fields() ? 1u : 0u};
    };
    const std::vector<uint64_t> unlocked = read_all();
    EXPECT_EQ(unlocked[0], 1234u);
    EXPECT_EQ(unlocked[1], 1u) << "the message pushed waits in the queue";
    EXPECT_EQ(unlocked[4], 9u);
    // `locked` tells this thread that the holder has the lock, and `release` keeps it held until
    // the readings are finished or overdue.
    std::promise<void> locked, release;
    std::thread holder([&] {
        QUV::ScopedLock<QUV::ConsumerConnection> guard(oc.engine.connection);
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    std::future<std::vector<uint64_t> > reading = std::async(std::launch::async, read_all);
    // Only the outcome is noted here. A failing check must not leave before the lock is released,
    // or the holder and a blocked reader would never end.
    const bool done = reading.wait_for(std::chrono::milliseconds(kBoundMs)) == std::future_status::ready;
    // Comes before reading.get(): if a getter did wait for the lock, get() would block for good
    // while the holder still had it.
    release.set_value();
    holder.join();
    EXPECT_TRUE(done) << "a counter waited for the connection's lock";
    EXPECT_EQ(reading.get(), unlocked);
}

// The consumer destroyed inside its own callback: dispatch returns -63 and the engine is
// released once (a second release shows under the address sanitizer).
TEST(ConsumerDestroy, InsideItsOwnCallback) {
    OfflineConsumer oc;
    // The test takes the consumer over from the helper because the callback deletes it.
    RT_Consumer* c = oc.release();
    Recorder rec;
    rec.on_data = [&](const Call&) { delete c; };
    int tag = 0;
    c->request(watch("A"), &Recorder::data_cb, &rec, &tag);
    oc.push(response(1, kComplete, "A"));
    // Queued behind the message whose callback deletes the consumer; it must never be delivered,
    // which is why one call is expected and not two.
    oc.push(response(1, 0, "", {{1, "x"}}));
    // Fetched while the consumer still exists. The dispatch goes through the engine, since `c`
    // dangles once the callback has run, and the engine has to last until its own dispatch
    // returns.
    QUV::RT_ConsumerImpl* engine = c->impl;
    EXPECT_EQ(engine->dispatch(0), QUV::RT_E_SHUTDOWN);
    EXPECT_EQ(rec.calls.size(), 1u) << "nothing is delivered after the destruction";
}

TEST(ConsumerDestroy, FromAnotherThreadWhileDispatchWaits) {
    OfflineConsumer oc;
    RT_Consumer* c = oc.release();
    QUV::RT_ConsumerImpl* engine = c->impl;
    // The timeout of -1 waits without limit, so only the destruction can end it. The lambda
    // captures the engine and not the consumer, which is deleted while the call is still running.
    std::future<QUV::rt_errno> waiting = std::async(std::launch::async, [engine] { return engine->dispatch(-1); });
    // The delete may only follow once the other thread is inside dispatch; otherwise that thread
    // might enter an engine that is already gone.
    EXPECT_TRUE(wait_for_dispatch(*engine));
    delete c;
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready)
        << "the waiting dispatch was not woken";
    EXPECT_EQ(waiting.get(), QUV::RT_E_SHUTDOWN);
}

}  // namespace
