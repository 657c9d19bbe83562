#ifndef ZELK_TEST_RECORD_MODEL_H
#define ZELK_TEST_RECORD_MODEL_H

// A record as the rules of record storage describe it, without its layout: the key's length, each
// field's value and slot size, the stale text, the permissions and the update count. Storage,
// record handles and caches are checked against it, by table and by random differential runs
// (the tests with a few seeds, the fuzz target for long runs). Header only and free of the test
// framework.

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "zelk/RT_FidCache.h"
#include "zelk/RT_Message.h"
#include "zelk/RT_Record.h"
#include "zelk/private/RT_RecordInternal.h"

namespace zelk_test {

class RecordModel {
public:
    static const size_t kMaxImage = 65535;
    static const size_t kMaxIds = 254;

    struct Slot {
        std::string value;
        size_t size;  // length byte, value and gap
    };

    // The value a message gives an id: what its lookup finds (for a repeated id, one copy).
    static std::string value_of(const QUV::RT_Message& m, int fid) {
        int len = 0;
        const char* v = m.get(fid, &len);
        return std::string(v ? v : "", v ? static_cast<size_t>(len) : 0);
    }

    static std::set<int> ids_of(const QUV::RT_Message& m) {
        std::set<int> ids;
        for (int i = 0; i < m.count(); ++i) ids.insert(m.get_by_idx(i).fid);
        return ids;
    }

    // Bytes of key and slots of storage built from `m`.
    static size_t image_size(const QUV::RT_Message& m) {
        int k = 0;
        m.get_key(&k);
        size_t n = static_cast<size_t>(k);
        for (int fid : ids_of(m)) n += value_of(m, fid).size() + 1;
        return n;
    }
    static bool fits(const QUV::RT_Message& m) { return image_size(m) <= kMaxImage; }

    // Texts keep a one-byte length.
    static std::string text255(const char* t, int len) {
        return std::string(t ? t : "", t ? static_cast<size_t>(std::min(std::max(len, 0), 255)) : 0);
    }

    // The stale text a message gives its record; `*stale` false for none.
    static std::string stale_text(const QUV::RT_Message& m, bool* stale) {
        int len = 0;
        *stale = true;
        if (m.is_error()) {
            const char* t = m.get_error_description(&len);
            return text255(t, len);
        }
        if (m.is_stale()) {
            const char* t = m.get_stale_reason(&len);
            return text255(t, len);
        }
        *stale = false;
        return std::string();
    }

    explicit RecordModel(const QUV::RT_Message& m) {
        int k = 0;
        m.get_key(&k);
        key_size = static_cast<size_t>(k);
        for (int fid : ids_of(m)) {
            const std::string v = value_of(m, fid);
            fields[fid] = Slot{v, v.size() + 1};
        }
        stale_text_ = stale_text(m, &stale);
        if (m.is_permissioned()) {
            int len = 0;
            const char* t = m.get_permissions(&len);
            permissions = true;
            permissions_text = text255(t, len);
        }
    }

    size_t used() const {
        size_t n = key_size;
        for (const auto& f : fields) n += f.second.size;
        return n;
    }

    // Applies an update as the storage must: known fields in order, each stored when its slot
    // can grow as far as it needs; at the first unknown id, while widening, the schema widens
    // by all of the message's ids and takes all its values at once, unless that would make 255
    // ids or outgrow the image; ids the schema lacks are dropped otherwise. The stale text is
    // taken always. RT_E_LIMIT when something was left out for the image's size.
    QUV::rt_errno apply(const QUV::RT_Message& m, bool widen) {
        cap_refused = false;
        size_refused = false;
        stale_text_ = stale_text(m, &stale);
        ++updates;
        for (int j = 0; j < m.count(); ++j) {
            const QUV::RT_FidField f = m.get_by_idx(j);
            const std::string v(f.data.ptr, static_cast<size_t>(f.data.size));
            auto it = fields.find(f.fid);
            if (it != fields.end()) {
                Slot& s = it->second;
                const size_t need = v.size() + 1 > s.size ? v.size() + 1 - s.size : 0;
                if (used() + need > kMaxImage) {
                    size_refused = true;
                    continue;
                }
                s.value = v;
                s.size += need;
                continue;
            }
            if (!widen) continue;
            std::set<int> all = ids_of(m);
            for (const auto& g : fields) all.insert(g.first);
            if (all.size() > kMaxIds) {
                cap_refused = true;
                widen = false;
                continue;
            }
            size_t grow = 0;
            for (int id : ids_of(m)) {
                const size_t want = value_of(m, id).size() + 1;
                auto known = fields.find(id);
                if (known == fields.end())
                    grow += want;
                else if (want > known->second.size)
                    grow += want - known->second.size;
            }
            if (used() + grow > kMaxImage) {
                size_refused = true;
                widen = false;
                continue;
            }
            for (int id : ids_of(m)) {
                const std::string w = value_of(m, id);
                auto known = fields.find(id);
                const size_t old = known == fields.end() ? 0 : known->second.size;
                fields[id] = Slot{w, std::max(old, w.size() + 1)};
            }
            break;
        }
        return size_refused ? QUV::RT_E_LIMIT : QUV::RT_NO_ERROR;
    }

    size_t key_size = 0;
    std::map<int, Slot> fields;
    bool stale = false;
    std::string stale_text_;
    bool permissions = false;
    std::string permissions_text;
    unsigned updates = 1;
    // What the last apply left out: new ids for the id cap, anything for the image's size.
    bool cap_refused = false;
    bool size_refused = false;
};

inline int count_of(const QUV::RT_RecordInternal& r) { return static_cast<int>(r.num_fids()); }
inline int count_of(const QUV::RT_Record& r) { return r.count(); }

// How a record reads through its accessors, to compare with the model.
template <typename R>
std::string seen_values(const R& r) {
    std::ostringstream os;
    int fid = 0, size = 0;
    for (int i = 0; i < count_of(r); ++i) {
        const char* v = r.get_by_idx(i, &fid, &size);
        os << fid << "=" << std::string(v ? v : "", static_cast<size_t>(size)) << ";";
    }
    int len = 0;
    const char* s = r.get_stale_reason(&len);
    os << (r.is_stale() ? "stale:" + std::string(s ? s : "", static_cast<size_t>(len)) : std::string("fresh"));
    const char* p = r.get_permissions(&len);
    os << (r.is_permissioned() ? " perms:" + std::string(p ? p : "", static_cast<size_t>(len)) : std::string());
    return os.str();
}

inline std::string expected_values(const RecordModel& m) {
    std::ostringstream os;
    for (const auto& f : m.fields) os << f.first << "=" << f.second.value << ";";
    os << (m.stale ? "stale:" + m.stale_text_ : std::string("fresh"));
    os << (m.permissions ? " perms:" + m.permissions_text : std::string());
    return os.str();
}

// Where storage and model part, as text; empty when they agree in values, texts, slot sizes,
// update count and layout.
inline std::string storage_differences(const QUV::RT_RecordInternal& r, const RecordModel& m) {
    std::ostringstream os;
    const std::string seen = seen_values(r), want = expected_values(m);
    if (seen != want) os << "values: " << seen << "\n  model: " << want << "\n";
    if (r.key_size != m.key_size) os << "key size " << r.key_size << " model " << m.key_size << "\n";
    if (r.num_apply_upds != m.updates) os << "updates " << r.num_apply_upds << " model " << m.updates << "\n";
    if (r.used != m.used()) os << "used " << r.used << " model " << m.used() << "\n";
    const unsigned n = r.num_fids();
    if (r.offsets[0] != r.key_size || r.offsets[n] != r.used || r.used > r.cap) os << "layout ends\n";
    for (unsigned i = 0; i < n; ++i) {
        const size_t slot = static_cast<size_t>(r.offsets[i + 1] - r.offsets[i]);
        auto it = m.fields.find(r.schema->fids[i]);
        if (it != m.fields.end() && slot != it->second.size)
            os << "slot of " << r.schema->fids[i] << ": " << slot << " model " << it->second.size << "\n";
        if (r.data[r.offsets[i]] + 1u > slot) os << "slot of " << r.schema->fids[i] << " overflows\n";
    }
    return os.str();
}

// Draws the choices of a differential run: from a seeded generator in the tests, from the input
// bytes in the fuzz target (0 once they are used up).
class Choices {
public:
    virtual ~Choices() {}
    // A number in [0, n), n > 0.
    virtual unsigned below(unsigned n) = 0;
    bool chance(unsigned percent) { return below(100) < percent; }
};

class SeededChoices : public Choices {
public:
    explicit SeededChoices(uint32_t seed) : m_rng(seed) {}
    unsigned below(unsigned n) override { return std::uniform_int_distribution<unsigned>(0, n - 1)(m_rng); }

private:
    std::mt19937 m_rng;
};

class ByteChoices : public Choices {
public:
    ByteChoices(const uint8_t* d, size_t n) : m_d(d), m_n(n) {}
    unsigned below(unsigned n) override {
        unsigned v = 0;
        for (unsigned span = 1; span < n && span < (1u << 24); span <<= 8) v = v << 8 | (m_i < m_n ? m_d[m_i++] : 0);
        return v % n;
    }
    bool done() const { return m_i >= m_n; }

private:
    const uint8_t* m_d;
    size_t m_n;
    size_t m_i = 0;
};

// What a differential run met, so that a test can tell it reached the cases that matter.
struct DifferentialTally {
    unsigned updates = 0;
    unsigned widened = 0;
    unsigned cap_refusals = 0;
    unsigned size_refusals = 0;
    unsigned images_too_large = 0;
};

// A message for a record of `key`: up to 254 fields from a pool of 300 ids, repeats included,
// values mostly short and often of 255 bytes; now and then stale, in error or with permissions.
inline QUV::RT_Message random_message(Choices& c, const std::string& key) {
    QUV::RT_Message m;
    m.set_key(key.data(), static_cast<int>(key.size()));
    const unsigned kind = c.below(10);
    const unsigned n = kind < 5 ? c.below(8) : kind < 8 ? c.below(60) : c.below(255);
    for (unsigned i = 0; i < n; ++i) {
        const int fid = c.chance(10) && m.count() > 0 ? m.get_by_idx(static_cast<int>(c.below(m.count()))).fid
                                                      : 1 + static_cast<int>(c.below(300));
        const unsigned w = c.below(10);
        const unsigned len = w < 5 ? c.below(12) : w < 8 ? 255 : c.below(256);
        const std::string v(len, static_cast<char>('a' + c.below(26)));
        m.append(fid, v.data(), static_cast<int>(len));
    }
    const unsigned text = c.below(20);
    const std::string t(c.chance(50) ? c.below(8) : c.below(400), 'r');
    if (text == 0) m.set_error(QUV::RT_E_NOT_FOUND, t.data(), static_cast<int>(t.size()));
    else if (text < 4) m.set_stale(true, t.data(), static_cast<int>(t.size()));
    if (c.chance(5)) m.set_permissions(t.data(), static_cast<int>(t.size()));
    return m;
}

// One run over `messages` updates of one record, applied alike to its storage, to a record
// handle that owns storage and to a cache's record, each compared with the model after every
// update. Empty when all agree; otherwise the first difference, with the step.
inline std::string run_record_differential(Choices& c, unsigned messages, DifferentialTally* tally) {
    // Keys long enough to bring the image to its limit now and then.
    const unsigned key_kind = c.below(10);
    const std::string key(key_kind < 7 ? 1 + c.below(8) : key_kind < 9 ? 200 + c.below(600) : 2000 + c.below(8000),
                          'k');
    QUV::RT_Message first = random_message(c, key);
    while (!RecordModel::fits(first)) {
        ++tally->images_too_large;
        first = random_message(c, key);
    }
    RecordModel model(first);
    QUV::RT_RecordInternal storage(first);
    QUV::RT_Record handle(first);
    QUV::RT_FidCache cache("differential", 4);
    if (cache.apply(first, true, true) != QUV::RT_NO_ERROR) return "the cache refused the first image";
    for (unsigned step = 0; step < messages; ++step) {
        const QUV::RT_Message m = random_message(c, key);
        const bool widen = !c.chance(10);
        const size_t ids_before = model.fields.size();
        const QUV::rt_errno want = model.apply(m, widen);
        ++tally->updates;
        if (model.cap_refused) ++tally->cap_refusals;
        if (model.size_refused) ++tally->size_refusals;
        if (model.fields.size() != ids_before) ++tally->widened;
        std::ostringstream where;
        where << "step " << step << " (" << m.count() << " fields, widen " << widen << "): ";
        const QUV::rt_errno got = storage.apply(m, widen);
        if (got != want) return where.str() + "storage gave " + std::to_string(static_cast<int>(got)) + ", model " +
                   std::to_string(static_cast<int>(want));
        const std::string diff = storage_differences(storage, model);
        if (!diff.empty()) return where.str() + "storage\n  " + diff;
        if (handle.apply(m, widen) != want) return where.str() + "record handle's result";
        if (seen_values(handle) != expected_values(model)) return where.str() + "record handle: " + seen_values(handle);
        if (cache.apply(m, false, widen) != want) return where.str() + "cache's result";
        const std::unique_ptr<QUV::RT_Record> cached = cache.find(key.data(), static_cast<int>(key.size()));
        if (!cached) return where.str() + "cache lost the record";
        if (seen_values(*cached) != expected_values(model)) return where.str() + "cache: " + seen_values(*cached);
    }
    return std::string();
}

}  // namespace zelk_test

#endif
