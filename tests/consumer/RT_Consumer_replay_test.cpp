// Replay of recorded-message files: delivery in file order through refills, and the refusal of
// records that are cut short, too long or do not decode.
#include <gtest/gtest.h>

#include <string.h>

#include <thread>

#include "consumer_test_util.h"
#include "zelk/private/replay.h"

using namespace cons_test;
using QUV::RT_Message;

namespace {

// One record as the file holds it: the length in host byte order, then the bytes.
std::string record_bytes(const std::string& body) {
    const uint32_t len = static_cast<uint32_t>(body.size());
    // The length prefix is four raw bytes, so on a little-endian host a 256-byte body starts with
    // 00 01 00 00; the cases with lengths of 256 and 512 depend on that leading zero.
    std::string out(reinterpret_cast<const char*>(&len), sizeof len);
    return out + body;
}

std::string wire(const RT_Message& m) {
    // The buffer is sized by size() before serialize fills it, then cut to the count serialize
    // reports, so the string holds exactly the bytes that go into a record.
    std::string out(m.size(), '\0');
    unsigned written = 0;
    EXPECT_EQ(m.serialize(&out[0], &written), QUV::RT_NO_ERROR);
    out.resize(written);
    return out;
}

// Tag 7 is deliberately not the -2 that the delivery test expects, which shows that the replay
// puts its own tag on the message. With value_bytes at 0 the message has no field at all.
RT_Message keyed(const std::string& key, size_t value_bytes = 0) {
    RT_Message m;
    m.set_tag(7);
    m.set_key(key.c_str());
    if (value_bytes) m.append(QUV::FIDS::SYMBOL, std::string(value_bytes, 'v').c_str());
    return m;
}

// A message whose wire form is exactly `size` bytes (size >= 13 + key length).
RT_Message of_wire_size(const std::string& key, size_t size) {
    // Starts from a message with only a key and spends the remaining bytes on fields. For "L512"
    // and 512 the key message takes 13 + 4 = 17 bytes, leaving 495: a full field uses 258, and a
    // 234-byte value uses the last 237.
    RT_Message m = keyed(key);
    size_t left = size - m.size();
    while (left > 0) {
        // Each field costs 2 id bytes, a length byte and its value.
        const size_t v = std::min<size_t>(left - 3, 255);
        // Adding count() gives every field its own id, since the count grows with each append.
        m.append(QUV::FIDS::SYMBOL + m.count(), std::string(v, 'x').c_str(), static_cast<int>(v));
        left -= v + 3;
        // A remainder of 1 or 2 cannot pay for a field's 3 bytes of overhead, and left - 3 would
        // wrap around on the next pass. A gap of 259 ends here: one full field takes 258 and
        // leaves 1.
        if (left > 0 && left < 3) {
            ADD_FAILURE() << "size not reachable";
            break;
        }
    }
    EXPECT_EQ(m.size(), size);
    return m;
}

// The largest message: every text at its limit and every field full.
RT_Message largest() {
    RT_Message m;
    // Used for the key, the error, the stale reason and the permissions, so the texts alone come
    // to 4 x 65535 = 262,140 bytes before any field is added.
    const std::string text(65535, 't');
    m.set_key(text.c_str(), 65535);
    m.set_error(QUV::RT_E_NOT_FOUND, text.c_str(), 65535);
    m.set_stale(true, text.c_str(), 65535);
    m.set_permissions(text.c_str(), 65535);
    const std::string v(255, 'v');
    for (int i = 0; i < QUV::MAX_FIDS_PER_MSG; ++i) m.append(1000 + i, v.c_str(), 255);
    return m;
}

// Plain copies of what the callback saw, so the checks after the replay do not depend on the
// message still existing. The tag argument and the message's own tag are kept apart because both
// are checked.
struct Delivery {
    int tag;
    int msg_tag;
    bool has_record;
    std::string key;
    size_t wire_size;
};

// Passed as the closure of the replay. The delivery is stored before `inside` runs, so a hook that
// looks at `got` already finds the current message in it.
struct Sink {
    std::vector<Delivery> got;
    std::function<void()> inside;
    static void cb(int tag, const RT_Message* msg, const QUV::RT_Record* rec, void* closure) {
        Sink* s = static_cast<Sink*>(closure);
        int len = 0;
        const char* k = msg->get_key(&len);
        s->got.push_back(Delivery{tag, msg->get_tag(), rec != nullptr, std::string(k, static_cast<size_t>(len)),
                                  msg->size()});
        if (s->inside) s->inside();
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const Delivery& d : got) out.push_back(d.key);
        return out;
    }
};

struct ReplayFixture {
    ReplayFixture() : consumer(dir.file("none.cfg").c_str()) {}
    // Each call writes the bytes to the same rec.bin and replays it on the same consumer, so a
    // table of cases also checks that one replay, even a failed one, does not spoil the next.
    QUV::rt_errno replay(const std::string& bytes, Sink& sink) {
        const std::string path = dir.file("rec.bin");
        zelk_test::write_file(path, bytes);
        return consumer.dispatch_from_file(path.c_str(), &Sink::cb, &sink);
    }
    // Must stay declared before the consumer: members are initialised in this order, and the
    // consumer's initialiser calls dir.file().
    zelk_test::TempDir dir;
    QUV::RT_Consumer consumer;
};

TEST(ConsumerReplay, DeliversEveryRecordInOrder) {
    struct Case {
        std::string name;
        std::vector<RT_Message> msgs;
    };
    std::vector<Case> cases;
    cases.push_back({"empty file", {}});
    cases.push_back({"one record", {keyed("ONE")}});
    Case fifty{"fifty records across refills", {}};
    // Each record is about 102 bytes (4 of length, 13 of header, the key, 3 of field overhead, 80
    // of value), so the file comes to roughly 5,100 bytes.
    for (int i = 0; i < 50; ++i) fifty.msgs.push_back(keyed("K" + std::to_string(i), 80));
    cases.push_back(fifty);
    cases.push_back({"the largest message", {keyed("BEFORE"), largest(), keyed("AFTER")}});
    // A length whose low byte is zero must not read as the end of the data.
    Case tail{"256 bytes near the end", {keyed("A", 700), keyed("B", 700), of_wire_size("L256", 256), keyed("Z")}};
    cases.push_back(tail);
    cases.push_back({"a multiple of 256 first", {of_wire_size("L512", 512), keyed("Z")}});

    ReplayFixture f;
    for (const Case& c : cases) {
        std::string bytes;
        std::vector<std::string> want;
        for (const RT_Message& m : c.msgs) {
            bytes += record_bytes(wire(m));
            int len = 0;
            const char* k = m.get_key(&len);
            want.push_back(std::string(k, static_cast<size_t>(len)));
        }
        Sink sink;
        EXPECT_EQ(f.replay(bytes, sink), QUV::RT_NO_ERROR) << c.name;
        // Comparing the whole list catches a lost, repeated or reordered record in one check.
        EXPECT_EQ(sink.keys(), want) << c.name;
        // Bounded by both sizes, so a wrong number of deliveries fails above instead of reading
        // past the end here.
        for (size_t i = 0; i < sink.got.size() && i < c.msgs.size(); ++i) {
            EXPECT_EQ(sink.got[i].tag, -2) << c.name;
            EXPECT_EQ(sink.got[i].msg_tag, -2) << c.name;
            EXPECT_FALSE(sink.got[i].has_record) << c.name;
            // The key alone would not reveal a lost field or a shortened text; the size does.
            EXPECT_EQ(sink.got[i].wire_size, c.msgs[i].size()) << c.name;
        }
    }
}

// Most cases put a good record first, and several put another after the bad one. One delivery
// therefore means that what came before is kept and that the replay does not skip ahead to LATER.
TEST(ConsumerReplay, BadRecordsEndTheReplayWithAnError) {
    const std::string good = record_bytes(wire(keyed("GOOD")));
    const std::string later = record_bytes(wire(keyed("LATER")));
    // One byte more than the longest message (327,691 bytes), all of them there.
    std::string too_long(4, '\0');
    const uint32_t over = 327692;
    memcpy(&too_long[0], &over, 4);
    // Every claimed byte is present, so only the length limit can cause the refusal, not a short
    // file.
    too_long += zelk_test::largest_message_payload(5, 0) + "x";
    std::string claims_5000(4, '\0');
    const uint32_t n5000 = 5000;
    memcpy(&claims_5000[0], &n5000, 4);
    struct Case {
        const char* name;
        std::string bytes;
        size_t delivered;
        const char* logged;
    };
    // The counts in the log texts follow from the cuts: substr(0, 60) keeps 4 length bytes and 56
    // of the body, hence "56 of", and two bytes of a length give "2 of 4".
    const Case cases[] = {
        {"does not decode", good + record_bytes(std::string(40, '\x01')) + later, 1, "RT: Msg Deserialization e:"},
        {"zero length", good + record_bytes("") + later, 1, "RT: Msg Deserialization e:"},
        {"last record cut short", good + record_bytes(wire(keyed("CUT", 100))).substr(0, 60), 1, "truncated: 56 of"},
        {"length cut short", good + std::string("\x10\x00", 2), 1, "truncated: 2 of 4 length bytes"},
        {"longer than any message", good + too_long + later, 1, "too long: 327692 bytes, at most 327691"},
        {"claims 5000 bytes, holds 10", good + claims_5000 + std::string(10, 'x'), 1, "truncated: 10 of 5000"},
        {"5000 bytes that do not decode", good + claims_5000 + std::string(5000, '\xff') + later, 1,
         "RT: Msg Deserialization e:"},
    };
    ReplayFixture f;
    for (const Case& c : cases) {
        // Made anew for each case, so a line logged by an earlier case cannot satisfy this one's
        // search.
        zelk_test::LogCapture log;
        Sink sink;
        EXPECT_EQ(f.replay(c.bytes, sink), QUV::RT_E_PROTOCOL) << c.name;
        EXPECT_EQ(sink.got.size(), c.delivered) << c.name;
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.name << "\n" << log.text();
    }
}

TEST(ConsumerReplay, FileAndArgumentErrors) {
    ReplayFixture f;
    zelk_test::LogCapture log;
    Sink sink;
    EXPECT_EQ(f.consumer.dispatch_from_file(f.dir.file("missing.bin").c_str(), &Sink::cb, &sink), QUV::RT_E_RESOURCE);
    EXPECT_NE(log.text().find("Cannot open replay file"), std::string::npos);
    EXPECT_EQ(f.consumer.dispatch_from_file(f.dir.path().c_str(), &Sink::cb, &sink), QUV::RT_E_RESOURCE)
        << "a directory cannot be read";
    EXPECT_EQ(f.consumer.dispatch_from_file(nullptr, &Sink::cb, &sink), QUV::RT_E_INVAL);
    // "x" was never created, yet the answer is RT_E_INVAL and not RT_E_RESOURCE: a missing
    // callback is reported ahead of a missing file.
    EXPECT_EQ(f.consumer.dispatch_from_file(f.dir.file("x").c_str(), nullptr, &sink), QUV::RT_E_INVAL);
    EXPECT_TRUE(sink.got.empty());
}

TEST(ConsumerReplay, CallbacksRunUnderTheConsumersLock) {
    ReplayFixture f;
    Sink sink;
    // Both results start at values the checks reject, so the test cannot pass unless the hook
    // really ran.
    bool locked_elsewhere = true;
    unsigned tags_inside = 99;
    sink.inside = [&] {
        // The attempt needs a second thread, because a recursive lock would let the replaying
        // thread in again. trylock returns at once, so the join below cannot deadlock while the
        // callback holds the lock.
        std::thread t([&] {
            locked_elsewhere = f.consumer.impl->trylock();
            if (locked_elsewhere) f.consumer.impl->unlock();
        });
        t.join();
        // The same thread may use the consumer: the lock is recursive.
        tags_inside = f.consumer.num_tags(nullptr);
    };
    EXPECT_EQ(f.replay(record_bytes(wire(keyed("ONE"))), sink), QUV::RT_NO_ERROR);
    ASSERT_EQ(sink.got.size(), 1u);
    EXPECT_FALSE(locked_elsewhere);
    EXPECT_EQ(tags_inside, 0u);
    EXPECT_FALSE(f.consumer.impl->in_dispatch) << "a replay is not a dispatch pass";
}

}  // namespace
