// Watch, snapshot, cancel and extended requests against the data server's synthetic market.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "dataserver_peer.h"

using namespace ds_test;
using QUV::RT_Message;

namespace {

// Request types as they are sent in a request's type byte.
enum { WATCH = 1, SNAP = 2, CANCEL = 3 };
// Flag bits of a reply. Tests often compare the whole sum, so an unexpected extra flag fails too:
// an unknown key gives 2 + 64 + 128 = 194.
enum { F_INITIAL = 2, F_STALE = 16, F_COMPLETE = 32, F_CLOSED = 64, F_ERROR = 128 };

// Holds one server process and one logged-in client per test. A test must call start before it
// uses either of them.
class DataServerMarketTest : public ::testing::Test {
protected:
    // Called by each test and not from SetUp, because the server's options differ. A failed ASSERT
    // in here returns from start only; the test itself goes on.
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--user", "alice:pw", "--service", "QUV1", "--service", "ALT2",
                                         "--symbols", "IBX,Z.Y", "--symbol-count", "10"};
        // Unless a test brings its own rate, it is set to 0 so that updates come only on command.
        // Otherwise a stray update could arrive where a test expects a particular reply.
        if (std::find(extra.begin(), extra.end(), "--rate") == extra.end()) {
            args.push_back("--rate");
            args.push_back("0");
        }
        args.insert(args.end(), extra.begin(), extra.end());
        server.reset(new ServerProcess(args));
        // The server has to exist first, since the client connects to its port.
        client.reset(new RawClient(server->port()));
        const RT_Message reply = login(*client, "alice", "pw");
        ASSERT_EQ(reply.get_error(), 0);
    }
    void TearDown() override {
        // The pointer is null if the test never got as far as creating a server.
        if (server) {
            EXPECT_EQ(server->stop(), 0);
        }
    }
    void watch(int tag, const std::string& service, const std::string& key, int type = WATCH) {
        ASSERT_TRUE(client->send_message('Q', plain_request(tag, type, service, key)));
    }
    // Takes the next message and records a failure if it is not of type R or the client saw a
    // framing error. It returns the message even then, so a test may fail again on its contents.
    RT_Message next() {
        char type = 0;
        RT_Message m = client->next_msg(&type);
        EXPECT_EQ(type, 'R');
        EXPECT_TRUE(client->error.empty()) << client->error;
        return m;
    }
    // Declared before the client and so destroyed after it. TearDown stops the process earlier
    // still, while the client object exists.
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<RawClient> client;
};

// regex_match has to cover the whole string, so the patterns need no anchors.
bool matches(const std::string& s, const char* re) { return std::regex_match(s, std::regex(re)); }

}  // namespace

TEST_F(DataServerMarketTest, WatchGivesACompleteImageThenUpdates) {
    start();
    watch(7, "QUV1", "SYM3");
    const RT_Message image = next();
    EXPECT_EQ(image.get_tag(), 7);
    EXPECT_STREQ(image.get_key(), "SYM3");
    EXPECT_EQ(image.flags, F_INITIAL | F_COMPLETE);
    EXPECT_EQ(field(image, 10), "SYM3");
    for (int fid : {100, 200, 300, 710, 720, 723, 310}) {
        EXPECT_TRUE(matches(field(image, fid), "[0-9]+\\.[0-9]{2}")) << fid;
    }
    for (int fid : {104, 204, 304, 601}) {
        EXPECT_TRUE(matches(field(image, fid), "[0-9]+")) << fid;
    }
    for (int fid : {102, 202, 302}) {
        EXPECT_TRUE(matches(field(image, fid), "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\.[0-9]{3}")) << fid;
    }
    EXPECT_LT(atof(field(image, 100).c_str()), atof(field(image, 200).c_str()));

    // The reply counts the subscribers reached and not the messages: three updates go to one
    // stream, so it says 1.
    EXPECT_EQ(server->command("update QUV1 SYM3 3"), "OK 1");
    long seq = atol(field(image, 2).c_str());
    for (int i = 0; i < 3; ++i) {
        const RT_Message u = next();
        EXPECT_EQ(u.get_tag(), 7);
        EXPECT_EQ(u.flags & (F_COMPLETE | F_CLOSED | F_STALE), 0);
        // Numbering goes on from the image without a gap, so a client can notice a lost update.
        EXPECT_EQ(atol(field(u, 2).c_str()), ++seq);
        // Quotes carry bid and ask, trades the last price; never both.
        EXPECT_NE(u.exists(100), u.exists(300));
        EXPECT_EQ(u.exists(100), u.exists(200));
    }
}

TEST_F(DataServerMarketTest, AnswersEachKindOfRequest) {
    start();
    struct Case {
        const char* name;
        int type;
        const char* service;
        const char* key;
        unsigned flags;
        int error;
        const char* subscribers;  // "update" reply afterwards, for records that exist
    };
    // With ten generated symbols SYM9 is the last and SYM10 the first unknown one. A snapshot
    // closes its stream in the same message, so a later update finds 0 subscribers.
    const Case cases[] = {
        {"watch", WATCH, "ALT2", "IBX", F_INITIAL | F_COMPLETE, 0, "OK 1"},
        {"watch, empty service is the default", WATCH, "", "Z.Y", F_INITIAL | F_COMPLETE, 0, "OK 1"},
        {"snapshot", SNAP, "QUV1", "SYM9", F_INITIAL | F_COMPLETE | F_CLOSED, 0, "OK 0"},
        {"unknown key", WATCH, "QUV1", "SYM10", F_INITIAL | F_CLOSED | F_ERROR, -53, nullptr},
        {"key with leading zero", WATCH, "QUV1", "SYM01", F_INITIAL | F_CLOSED | F_ERROR, -53, nullptr},
        {"unknown service", WATCH, "NOPE", "SYM1", F_INITIAL | F_CLOSED | F_ERROR, -52, nullptr},
        {"snapshot of unknown key", SNAP, "QUV1", "XYZ", F_INITIAL | F_CLOSED | F_ERROR, -53, nullptr},
    };
    int tag = 100;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        watch(++tag, k.service, k.key, k.type);
        const RT_Message m = next();
        EXPECT_EQ(m.get_tag(), tag);
        // The reply names the key asked for even when there is no such record.
        EXPECT_STREQ(m.get_key(), k.key);
        EXPECT_EQ(m.flags, k.flags);
        EXPECT_EQ(m.get_error(), k.error);
        if (k.error) {
            EXPECT_GT(strlen(m.get_error_description()), 0u);
        }
        if (k.subscribers) {
            // An empty service stands for QUV1, the first one given to the server, as start sets
            // no other default.
            EXPECT_EQ(server->command(std::string("update ") + (*k.service ? k.service : "QUV1") + " " + k.key),
                      k.subscribers);
            if (std::string(k.subscribers) == "OK 1") {
                // The command has just sent an update to this stream. It must be read here, or the
                // next case would take it for its own reply.
                EXPECT_EQ(next().get_tag(), tag);
            }
        }
    }
}

TEST_F(DataServerMarketTest, CancelClosesTheStream) {
    start();
    watch(3, "QUV1", "SYM1");
    watch(4, "QUV1", "SYM1");
    EXPECT_EQ(next().get_tag(), 3);
    EXPECT_EQ(next().get_tag(), 4);
    // A cancel is matched by its tag alone, so service and key stay empty. The reply still names
    // the key of the stream it closed.
    ASSERT_TRUE(client->send_message('Q', plain_request(3, CANCEL, "", "")));
    const RT_Message closed = next();
    EXPECT_EQ(closed.get_tag(), 3);
    EXPECT_STREQ(closed.get_key(), "SYM1");
    EXPECT_EQ(closed.flags, F_CLOSED);
    // The closing message carries no fields, only the flag.
    EXPECT_EQ(closed.count(), 0);
    // Only the other stream is served; a cancel of an unknown tag is ignored.
    ASSERT_TRUE(client->send_message('Q', plain_request(99, CANCEL, "", "")));
    // Without a count the command makes one update. The next message belongs to tag 4, so the
    // cancel of tag 99 produced no reply.
    EXPECT_EQ(server->command("update QUV1 SYM1"), "OK 1");
    EXPECT_EQ(next().get_tag(), 4);
    // Asking again under a tag in use replaces that stream.
    watch(4, "QUV1", "SYM2");
    // Reading the new image first makes sure the server has handled the replacement before the
    // commands below count the subscribers.
    EXPECT_STREQ(next().get_key(), "SYM2");
    EXPECT_EQ(server->command("update QUV1 SYM1"), "OK 0");
    EXPECT_EQ(server->command("update QUV1 SYM2"), "OK 1");
    EXPECT_EQ(next().get_tag(), 4);
}

TEST_F(DataServerMarketTest, ExtendedRequestAnswersEachSymbolUnderItsTag) {
    start();
    // Tags and symbols are paired by position. The blank after the first comma is not part of the
    // key.
    ASSERT_TRUE(client->send_message('V', ext_request({11, 12, 13}, WATCH, "QUV1", "SYM1, SYM2,NOPE")));
    // The declarators are initialised from left to right, so the three messages are read in the
    // order they arrive.
    const RT_Message a = next(), b = next(), c = next();
    EXPECT_EQ(a.get_tag(), 11);
    EXPECT_STREQ(a.get_key(), "SYM1");
    EXPECT_TRUE(a.is_complete());
    EXPECT_EQ(b.get_tag(), 12);
    EXPECT_STREQ(b.get_key(), "SYM2");
    EXPECT_EQ(c.get_tag(), 13);
    // An unknown symbol fails under its own tag only; the streams for the other two stay open.
    EXPECT_EQ(c.get_error(), -53);
    EXPECT_EQ(server->command("update QUV1 SYM2"), "OK 1");
    EXPECT_EQ(next().get_tag(), 12);

    // A second client gets its own tag on the same record.
    RawClient other(server->port());
    ASSERT_EQ(login(other, "alice", "pw").get_error(), 0);
    other.send_message('Q', plain_request(1, WATCH, "QUV1", "SYM2"));
    EXPECT_EQ(other.next_msg().get_tag(), 1);
    // Both clients are counted, and each receives the update under the tag it chose itself.
    EXPECT_EQ(server->command("update QUV1 SYM2"), "OK 2");
    EXPECT_EQ(next().get_tag(), 12);
    EXPECT_EQ(other.next_msg().get_tag(), 1);
}

TEST_F(DataServerMarketTest, StaleRecords) {
    start();
    watch(5, "QUV1", "SYM4");
    next();
    // Everything after the key is the reason, blanks included, and it reaches the subscriber
    // unchanged.
    EXPECT_EQ(server->command("stale QUV1 SYM4 Feed lost"), "OK 1");
    const RT_Message s = next();
    EXPECT_EQ(s.get_tag(), 5);
    EXPECT_TRUE(s.is_stale());
    EXPECT_STREQ(s.get_stale_reason(), "Feed lost");
    // While stale, images carry the flag too.
    watch(6, "QUV1", "SYM4", SNAP);
    const RT_Message img = next();
    EXPECT_TRUE(img.is_stale() && img.is_complete());
    // Still one subscriber, as the snapshot under tag 6 left no stream behind.
    EXPECT_EQ(server->command("unstale QUV1 SYM4"), "OK 1");
    const RT_Message fresh = next();
    EXPECT_EQ(fresh.get_tag(), 5);
    EXPECT_FALSE(fresh.is_stale());
    // The end of the stale state brings a complete image, so the client need not rely on the
    // values it had before.
    EXPECT_TRUE(fresh.is_complete());
    EXPECT_EQ(server->command("stale QUV1 NOPE"), "ERR no record QUV1 NOPE");
}

TEST_F(DataServerMarketTest, UpdatesFlowAtTheConfiguredRate) {
    // Here the test's own rate is kept, so the updates below arrive without any command.
    start({"--rate", "200"});
    watch(8, "ALT2", "SYM0");
    EXPECT_TRUE(next().is_complete());
    for (int i = 0; i < 5; ++i) {
        const RT_Message u = next();
        EXPECT_EQ(u.get_tag(), 8);
        EXPECT_FALSE(u.is_complete());
    }
}

TEST_F(DataServerMarketTest, LogoutEndsTheConnectionAndItsStreams) {
    start();
    watch(2, "QUV1", "SYM2");
    EXPECT_TRUE(next().is_complete());
    // Type 5 is the logout request; it needs no tag, service or key.
    ASSERT_TRUE(client->send_message('Q', plain_request(0, 5, "", "")));
    EXPECT_TRUE(client->closed_by_peer());
    // The client can see the connection close before the server has taken it off its list, so the
    // command is repeated until the list is empty.
    EXPECT_EQ(server->poll_command("clients", [](const std::string& r) { return r == "OK"; }), "OK");
    // The record still exists, but the lost connection must not remain among its subscribers.
    EXPECT_EQ(server->command("update QUV1 SYM2"), "OK 0");
}

TEST_F(DataServerMarketTest, StampedUpdatesCarryTheWallClockInNanoseconds) {
    start({"--stamp"});
    watch(3, "QUV1", "SYM1");
    const RT_Message image = next();
    EXPECT_FALSE(image.exists(4)) << "images are not stamped";
    // Reads the same kind of clock as the stamps are compared with. The seconds are widened before
    // the multiplication so that the product is computed in 64 bits.
    auto now_ns = [] {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL + static_cast<unsigned long long>(ts.tv_nsec);
    };
    // Both ways of making an update: on command, and in a flood.
    for (const char* cmd : {"update QUV1 SYM1 2", "flood last 2"}) {
        const unsigned long long before = now_ns();
        // Only the first two letters are compared, since what follows depends on the command.
        EXPECT_EQ(server->command(cmd).substr(0, 2), "OK");
        for (int i = 0; i < 2; ++i) {
            const RT_Message u = next();
            const std::string stamp = field(u, 4);
            // Nanoseconds since 1970 have had 19 digits since 2001 and will until 2286, so a stamp
            // in micro- or milliseconds would fail here.
            ASSERT_TRUE(matches(stamp, "[1-9][0-9]{18}")) << cmd << ": " << stamp;
            const unsigned long long v = strtoull(stamp.c_str(), nullptr, 10);
            // The clock is read before the command and again after the message arrives, so the
            // stamp must lie between the two readings.
            EXPECT_GE(v, before) << cmd;
            EXPECT_LE(v, now_ns()) << cmd;
        }
    }
}
