// What a C callback changes through its message and record handles stays in those handles: the
// engine, its record cache, later lookups and the other clients of the same update never see it,
// and the engine's bookkeeping goes on from what the server sent.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capi_fixtures.h"

namespace {

using capi_test::dispatch_until;
using capi_test::pairs;
using capi_test::ServerHandle;

// A message and its record as a callback reads them, tag aside (each client sees its own).
std::string reading(RTMessage* msg, RTRecord* rec) {
    std::string out;
    bool closed = false, complete = false, stale = false;
    RT_Message_is_closed(msg, &closed);
    RT_Message_is_complete(msg, &complete);
    RT_Message_is_stale(msg, &stale);
    out += std::string("flags ") + (closed ? "C" : "-") + (complete ? "K" : "-") + (stale ? "S" : "-");
    const char* key = nullptr;
    int len = 0;
    if (RT_Message_get_key_len(msg, &key, &len) && key) out += " key " + std::string(key, static_cast<size_t>(len));
    int n = 0;
    RT_Message_count(msg, &n);
    for (int i = 0; i < n; ++i) {
        int fid = 0;
        const char* v = nullptr;
        RT_Message_get_by_idx(msg, i, &fid, &v, &len);
        out += " m" + std::to_string(fid) + "=" + (v ? std::string(v, static_cast<size_t>(len)) : "");
    }
    RT_Record_count(rec, &n);
    for (int i = 0; i < n; ++i) {
        int fid = 0;
        const char* v = nullptr;
        RT_Record_get_by_idx(rec, i, &fid, &v, &len);
        out += " r" + std::to_string(fid) + "=" + (v ? std::string(v, static_cast<size_t>(len)) : "");
    }
    return out;
}

// A client that reads what it is given, and may change it first.
struct Client {
    std::vector<std::string> seen;
    std::function<void(RTMessage*, RTRecord*)> change;
    std::vector<std::string> after_change;
    static void cb(int, RTMessage* msg, RTRecord* rec, void* closure) {
        Client* self = static_cast<Client*>(closure);
        self->seen.push_back(reading(msg, rec));
        if (!self->change) return;
        self->change(msg, rec);
        self->after_change.push_back(reading(msg, rec));
    }
};

// The second call closes its message: a stream the server keeps open stays open, and its pair
// stays alive for the updates that follow.
TEST_F(ServerHandle, ClosingTheMessageInACallbackEndsNeitherStreamNorPair) {
    Client closer;
    closer.change = [&](RTMessage* msg, RTRecord*) {
        if (closer.seen.size() == 2) {
            EXPECT_TRUE(RT_Message_set_close(msg, true));
        }
    };
    ASSERT_TRUE(RT_Consumer_request(c, req, &Client::cb, &closer, &tag, &err));
    ASSERT_EQ(err, RT_NO_ERROR);
    ASSERT_TRUE(dispatch_until(c, [&] { return closer.seen.size() == 1; }));
    for (size_t round = 0; round < 5; ++round) {
        ASSERT_EQ(server.command("update QUV1 SYM1"), "OK 1");
        ASSERT_TRUE(dispatch_until(c, [&] { return closer.seen.size() == round + 2; })) << round;
    }
    EXPECT_EQ(closer.after_change[1].compare(0, 7, "flags C"), 0) << "the handle shows its own change";
    for (const std::string& s : closer.seen) EXPECT_EQ(s.compare(0, 7, "flags -"), 0) << s;
    EXPECT_EQ(pairs(c), 1u);
    void* closure = nullptr;
    ASSERT_TRUE(RT_Consumer_cancel_get_closure(c, tag, &closure, &err));
    EXPECT_EQ(err, RT_NO_ERROR);
    EXPECT_EQ(closure, &closer);
    EXPECT_EQ(pairs(c), 0u);
}

}  // namespace
