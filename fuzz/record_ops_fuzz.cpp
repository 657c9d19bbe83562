// Records and a record cache driven by a script of operations read from the input: builds,
// updates with and without widening, sets (also of values taken from the record itself),
// texts, copies, renames and erases. After every step each storage must keep its layout:
// ascending offsets from the key to `used`, within 65535 bytes and within its capacity,
// every slot large enough for its value.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <sstream>
#include <string>

#include "zelk/Logger.h"
#include "zelk/RT_FidCache.h"
#include "zelk/RT_Message.h"
#include "zelk/RT_Record.h"
#include "zelk/private/RT_FidCacheImpl.h"
#include "zelk/private/RT_RecordInternal.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void check_layout(const QUV::RT_RecordInternal& r) {
    const unsigned n = r.num_fids();
    check(n <= 254);
    check(r.offsets[0] == r.key_size);
    check(r.offsets[n] == r.used && r.used <= 65535 && r.used <= r.cap);
    for (unsigned i = 0; i < n; ++i) {
        check(r.offsets[i] < r.offsets[i + 1]);
        check(r.data[r.offsets[i]] + 1u <= static_cast<unsigned>(r.offsets[i + 1] - r.offsets[i]));
        if (i) check(r.schema->fids[i - 1] < r.schema->fids[i]);
    }
}

void check_record(const QUV::RT_Record& r) {
    if (r.rec) check_layout(*r.rec);
    int fid, size;
    for (int i = 0; i < r.count(); ++i) {
        r.get_by_idx(i, &fid, &size);
        check(r.exists(fid) && size >= 0 && size <= 255);
    }
}

class Script {
public:
    Script(const uint8_t* d, size_t n) : m_d(d), m_n(n), m_i(0) {}
    bool more() const { return m_i < m_n; }
    unsigned byte() { return m_i < m_n ? m_d[m_i++] : 0; }
    unsigned word() { return byte() << 8 | byte(); }
    // Texts are a length and a fill byte, so that short inputs reach the 64 KiB bounds.
    std::string text(unsigned len) { return std::string(len, static_cast<char>(byte())); }

private:
    const uint8_t* m_d;
    size_t m_n;
    size_t m_i;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (QUV::Logger::log_level(QUV::ZELK_LOG_NONE), true);
    (void)quiet;
    Script s(data, size);
    QUV::RT_Message msg;
    QUV::RT_Record rec;
    QUV::RT_FidCache cache("fuzz", 4);
    int steps = 0;
    while (s.more() && ++steps < 200) {
        const unsigned op = s.byte();
        switch (op % 12) {
        case 0: {
            const std::string key = s.text(s.word());
            msg.set_key(key.data(), static_cast<int>(key.size()));
            break;
        }
        case 1: {
            const int fid = static_cast<int>(s.word());
            const std::string v = s.text(s.byte());
            msg.set(fid, v.data(), static_cast<int>(v.size()));
            break;
        }
        case 2: {
            // Many fields at once: count, first id, step, value length.
            const unsigned count = s.byte(), first = s.word(), step = s.byte() % 8 + 1;
            const std::string v = s.text(s.byte());
            for (unsigned i = 0; i < count; ++i)
                msg.append(static_cast<int>((first + i * step) & 0xFFFF), v.data(), static_cast<int>(v.size()));
            break;
        }
        case 3:
            rec.apply(msg, op & 0x10);
            msg.clear();
            break;
        case 4: {
            const int fid = static_cast<int>(s.word());
            const std::string v = s.text(s.byte() + (op & 0x10 ? 1 : 0));
            rec.set(fid, v.data(), static_cast<int>(v.size()));
            rec.check_and_set(fid, v.data(), static_cast<int>(v.size()));
            break;
        }
        case 5:
            if (rec.count() > 0) {
                // A value taken from the record itself, stored into another of its slots.
                const QUV::RT_FidField from = rec.get_by_idx(static_cast<int>(s.byte()) % rec.count());
                const QUV::RT_FidField to = rec.get_by_idx(static_cast<int>(s.byte()) % rec.count());
                rec.set(to.fid, from.data);
            }
            break;
        case 6: {
            const std::string t = s.text(s.word() % 600);
            rec.set_stale(op & 0x10, t.data(), static_cast<int>(t.size()));
            if (op & 0x20) msg.set_stale(true, t.data(), static_cast<int>(t.size()));
            if (op & 0x40) msg.set_error(QUV::RT_E_NOT_FOUND, t.data(), static_cast<int>(t.size()));
            if (op & 0x80) msg.set_permissions(t.data(), static_cast<int>(t.size()));
            break;
        }
        case 7: {
            QUV::RT_Record copy(rec);
            check_record(copy);
            if (op & 0x10) rec = copy;
            if (op & 0x20) rec.reset(msg.get_key(), static_cast<int>(msg.mb_rep->key.size()));
            break;
        }
        case 8:
            cache.apply(msg, op & 0x10, op & 0x20);
            break;
        case 9: {
            const std::string to = s.text(s.word());
            cache.rename(msg.get_key(), static_cast<int>(msg.mb_rep->key.size()), to.data(), static_cast<int>(to.size()));
            break;
        }
        case 10: {
            std::unique_ptr<QUV::RT_Record> h = cache.find(msg.get_key(), static_cast<int>(msg.mb_rep->key.size()));
            if (h) {
                check_record(*h);
                if (op & 0x10) h->apply(msg, op & 0x20);
                if (op & 0x40) *h = rec;
                check_record(*h);
            }
            break;
        }
        case 11:
            if (op & 0x10) cache.erase(msg.get_key(), static_cast<int>(msg.mb_rep->key.size()));
            else rec.clear();
            break;
        }
        check_record(rec);
    }
    for (uint32_t b = 0; b < cache.impl->hash_size; ++b)
        for (const QUV::RT_RecordInternal* r = cache.impl->h_table[b]; r; r = r->next) check_layout(*r);
    std::ostringstream os;
    os << rec << cache;
    return 0;
}
