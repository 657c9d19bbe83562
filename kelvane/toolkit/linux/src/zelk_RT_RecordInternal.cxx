// Record storage: a cached record's fields, texts and growth, in one block per record.

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "zelk/RT_FieldMap.h"
#include "zelk/lock.h"
#include "zelk/private/RT_RecordInternal.h"
#include "zelk/private/log_macros.h"
#include "zelk/private/owners.h"

namespace QUV {

std::atomic<uint32_t> RT_RecordInternal::num_schema_expansions(0);
std::atomic<uint32_t> RT_RecordInternal::num_field_expansions(0);
std::atomic<uint32_t> RT_RecordInternal::num_capacity_expansions(0);
std::atomic<uint32_t> RT_RecordInternal::size_field_expansions(0);
std::atomic<uint32_t> RT_RecordInternal::size_capacity_expansions(0);
std::atomic<uint32_t> RT_RecordInternal::num_copy_constructions(0);

namespace {

// Log lines carry the cache unit's name, which operators' filters match.
const char* const kSrc = "src/zelk_RT_FidCache";

inline void bump(std::atomic<uint32_t>& c, uint32_t n) { c.fetch_add(n, std::memory_order_relaxed); }

// The block of offsets and data, from the C allocator so that it can be reallocated.
typedef std::unique_ptr<uint16_t, detail::FreeDeleter> Block;
// A text with a one-byte length, a NUL after it.
typedef std::unique_ptr<char[]> Text;

// A schema reference that goes back to the store unless handed on.
struct SchemaRelease {
    void operator()(const SchemaEntry* e) const { SchemaDB::release(e); }
};
typedef std::unique_ptr<const SchemaEntry, SchemaRelease> SchemaRef;

// offsets (n + 1 of them) followed by `cap` data bytes; never a zero-size request, whose
// null result would read as exhausted memory.
Block alloc_block(size_t num_ids, size_t cap) {
    const size_t bytes = 2 * (num_ids + 1) + cap;
    void* p = malloc(bytes ? bytes : 1);
    if (p == nullptr) throw std::bad_alloc();
    return Block(static_cast<uint16_t*>(p));
}

inline unsigned char* data_of(uint16_t* block, size_t num_ids) {
    return reinterpret_cast<unsigned char*>(block + num_ids + 1);
}

// A text with a one-byte length: longer texts keep their first 255 bytes. The trailing NUL
// lets C callers use the text as it is.
Text make_text(const char* text, int size) {
    const size_t n = (text && size > 0) ? std::min(size, RT_RecordInternal::MAX_TEXT_SIZE) : 0;
    Text t(new char[n + 2]);
    t[0] = static_cast<char>(static_cast<unsigned char>(n));
    if (n) memcpy(t.get() + 1, text, n);
    t[n + 1] = '\0';
    return t;
}

Text stale_text_of(const RT_Message& msg) {
    int len;
    const char* t = RT_RecordInternal::stale_text(msg, &len);
    return t ? make_text(t, len) : Text();
}

Text copy_text(const char* t) {
    if (!t) return Text();
    const size_t n = static_cast<unsigned char>(t[0]);
    Text c(new char[n + 2]);
    memcpy(c.get(), t, n + 2);
    return c;
}

// Number of holders of a schema, read under the store's mutex where it changes.
uint32_t holders(const SchemaEntry* e) {
    ScopedLock<sys_mutex_t> lock(s_default_schema_mtx);
    return e->ref_count();
}

// A slot of `n` bytes (1 to 256): most are a few bytes, where a call to memcpy costs more
// than the copy. Two overlapping loads and stores cover every size up to twice their width.
inline void copy_slot(unsigned char* dst, const unsigned char* src, size_t n) {
    if (n >= 16) {
        memcpy(dst, src, n);
    } else if (n >= 8) {
        uint64_t a, b;
        memcpy(&a, src, 8);
        memcpy(&b, src + n - 8, 8);
        memcpy(dst, &a, 8);
        memcpy(dst + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        memcpy(&a, src, 4);
        memcpy(&b, src + n - 4, 4);
        memcpy(dst, &a, 4);
        memcpy(dst + n - 4, &b, 4);
    } else {
        dst[0] = src[0];
        if (n > 1) {
            dst[n - 1] = src[n - 1];
            dst[1] = src[1];
        }
    }
}

__attribute__((noinline, cold)) void warn_size(const RT_Message& msg, size_t size) {
    ZELK_LOG_P(ZELK_LOG_WARN, kSrc,
               "Record image of " << size << " bytes exceeds " << RT_RecordInternal::MAX_IMAGE_SIZE
                                  << ", refused: key(" << msg.mb_rep->key.size() << ") fids: " << msg.count() << "\n");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Record storage

size_t RT_RecordInternal::image_size(const RT_Message& msg) {
    const RT_MessageRep* r = msg.mb_rep;
    // A repeated id makes one slot, holding the value its lookup finds: count that one.
    size_t total = r->key.size();
    for (int i = 0; i < r->num_fids; ++i) {
        int fid, len, l2;
        const char* v = msg.get_by_idx(i, &fid, &len);
        if (msg.get(fid, &l2) == v) total += static_cast<size_t>(len) + 1;
    }
    return total;
}

bool RT_RecordInternal::fits(const RT_Message& msg) {
    const RT_MessageRep* r = msg.mb_rep;
    if (r->key.size() + r->data_size <= MAX_IMAGE_SIZE) return true;
    return image_size(msg) <= MAX_IMAGE_SIZE;
}

void RT_RecordInternal::warn_image(const RT_Message& msg) { warn_size(msg, image_size(msg)); }

const char* RT_RecordInternal::stale_text(const RT_Message& msg, int* len) {
    if (msg.is_error()) return msg.get_error_description(len);
    if (msg.is_stale()) return msg.get_stale_reason(len);
    *len = 0;
    return nullptr;
}

RT_RecordInternal::RT_RecordInternal(const RT_Message& msg)
    : next(nullptr),
      prev(nullptr),
      schema(nullptr),
      cap(0),
      used(0),
      hash(0),
      num_apply_upds(1),
      key_size(0),
      flags(0),
      offsets(nullptr),
      data(nullptr),
      stale_descr(nullptr),
      permissions(nullptr) {
    const RT_MessageRep* r = msg.mb_rep;
    const size_t k = r->key.size();
    if (k > MAX_IMAGE_SIZE) throw std::length_error("record key exceeds 65535 bytes");
    // Each piece has an owner until the whole storage is built; only then do the members
    // take them over.
    SchemaRef held(SchemaDB::allocate(static_cast<unsigned>(r->num_fids), r->fids));
    schema = held.get();
    const size_t n = schema->num_fids;
    const size_t d = r->data.size();
    const size_t c = std::min<size_t>(k + d + d / 8, MAX_IMAGE_SIZE);
    Block block = alloc_block(n, c);
    offsets = block.get();
    data = data_of(block.get(), n);
    cap = static_cast<uint16_t>(c);
    if (k) memcpy(data, r->key.data(), k);
    key_size = static_cast<uint16_t>(k);
    // Slots that lie back to back in the message (length byte and value) are copied as
    // one run: an image sent in id order costs a single copy.
    size_t pos = k;
    const unsigned char* run = nullptr;
    size_t run_len = 0, run_at = pos;
    for (size_t i = 0; i < n; ++i) {
        int len;
        const char* v = msg.get(schema->fids[i], &len);
        const size_t need = v ? static_cast<size_t>(len) + 1 : 1;
        if (pos + need > MAX_IMAGE_SIZE || pos + need > c) throw std::length_error("record image exceeds 65535 bytes");
        offsets[i] = static_cast<uint16_t>(pos);
        const unsigned char* src = v ? reinterpret_cast<const unsigned char*>(v) - 1 : nullptr;
        if (src && src == run + run_len) {
            run_len += need;
        } else {
            if (run_len) memcpy(data + run_at, run, run_len);
            run = src;
            run_len = src ? need : 0;
            run_at = pos;
            if (!src) data[pos] = 0;
        }
        pos += need;
    }
    if (run_len) memcpy(data + run_at, run, run_len);
    offsets[n] = static_cast<uint16_t>(pos);
    used = static_cast<uint16_t>(pos);

    Text stale = stale_text_of(msg);
    Text perms;
    if (msg.is_permissioned()) {
        int len;
        const char* t = msg.get_permissions(&len);
        perms = make_text(t, len);
    }
    stale_descr = stale.release();
    permissions = perms.release();
    block.release();
    held.release();
}

RT_RecordInternal::RT_RecordInternal(const RT_RecordInternal& o)
    : next(nullptr),
      prev(nullptr),
      schema(nullptr),
      cap(o.cap),
      used(o.used),
      hash(o.hash),
      num_apply_upds(o.num_apply_upds),
      key_size(o.key_size),
      flags(o.flags),
      offsets(nullptr),
      data(nullptr),
      stale_descr(nullptr),
      permissions(nullptr) {
    const size_t n = o.schema->num_fids;
    Block block = alloc_block(n, cap);
    memcpy(block.get(), o.offsets, 2 * (n + 1) + used);
    Text stale = copy_text(o.stale_descr);
    Text perms = copy_text(o.permissions);
    stale_descr = stale.release();
    permissions = perms.release();
    offsets = block.release();
    data = data_of(offsets, n);
    schema = SchemaDB::duplicate(o.schema);
    bump(num_copy_constructions, 1);
}

RT_RecordInternal& RT_RecordInternal::operator=(const RT_RecordInternal& o) {
    if (this != &o) {
        RT_RecordInternal tmp(o);
        swap(tmp);
    }
    return *this;
}

RT_RecordInternal::~RT_RecordInternal() {
    const SchemaRef held(schema);
    const Block block(offsets);
    const Text stale(stale_descr);
    const Text perms(permissions);
}

void RT_RecordInternal::swap(RT_RecordInternal& o) {
    std::swap(schema, o.schema);
    std::swap(cap, o.cap);
    std::swap(used, o.used);
    std::swap(key_size, o.key_size);
    std::swap(flags, o.flags);
    std::swap(offsets, o.offsets);
    std::swap(data, o.data);
    std::swap(stale_descr, o.stale_descr);
    std::swap(permissions, o.permissions);
    std::swap(num_apply_upds, o.num_apply_upds);
}

rt_errno RT_RecordInternal::set(int fid, const char* value, int size) {
    const int i = (fid >= 0 && fid <= 65535) ? schema->find(static_cast<unsigned short>(fid)) : -1;
    if (i < 0) return RT_E_NOT_FOUND;
    if (size < 0 || (!value && size > 0)) return RT_E_INVAL;
    if (size > MAX_TEXT_SIZE) return RT_E_LIMIT;
    return store(i, value, size);
}

rt_errno RT_RecordInternal::store(int i, const char* value, int size) {
    const uint32_t c = offsets[i];
    const uint32_t slot = offsets[i + 1] - c;
    const uint32_t len = static_cast<uint32_t>(size);
    char copy[MAX_TEXT_SIZE];
    if (len >= slot) {
        const uint32_t need = len + 1 - slot;
        if (used + need > MAX_IMAGE_SIZE) return RT_E_LIMIT;
        // The value may lie in this block, which is about to move or shift.
        const uintptr_t v = reinterpret_cast<uintptr_t>(value);
        const uintptr_t b = reinterpret_cast<uintptr_t>(offsets);
        if (len && v >= b && v < b + block_size()) {
            memcpy(copy, value, len);
            value = copy;
        }
        const size_t n = schema->num_fids;
        if (cap < used + need) {
            const uint32_t ncap = std::min<uint32_t>(cap + need + 8, MAX_IMAGE_SIZE);
            void* p = realloc(offsets, 2 * (n + 1) + ncap);
            if (p == nullptr) throw std::bad_alloc();
            offsets = static_cast<uint16_t*>(p);
            data = data_of(offsets, n);
            bump(num_capacity_expansions, 1);
            bump(size_capacity_expansions, ncap - cap);
            cap = static_cast<uint16_t>(ncap);
        }
        bump(num_field_expansions, 1);
        bump(size_field_expansions, need);
        const uint32_t end = c + slot;
        if (used > end) memmove(data + end + need, data + end, used - end);
        used = static_cast<uint16_t>(used + need);
        for (size_t j = static_cast<size_t>(i) + 1; j <= n; ++j) offsets[j] = static_cast<uint16_t>(offsets[j] + need);
    }
    data[c] = static_cast<unsigned char>(len);
    if (len) memmove(data + c + 1, value, len);
    return RT_NO_ERROR;
}

int RT_RecordInternal::check_and_set(int fid, const char* value, int size) {
    const int i = (fid >= 0 && fid <= 65535) ? schema->find(static_cast<unsigned short>(fid)) : -1;
    if (i < 0) return -1;
    const unsigned char* slot = data + offsets[i];
    if (size >= 0 && slot[0] == size && (size == 0 || (value && memcmp(slot + 1, value, static_cast<size_t>(size)) == 0)))
        return 1;
    return set(fid, value, size);
}

rt_errno RT_RecordInternal::apply(const RT_Message& msg, bool widen) {
    const RT_MessageRep* r = msg.mb_rep;
    detail::replace_owned(stale_descr, stale_text_of(msg));

    ++num_apply_upds;
    // Each step only adds to the image, so a step that does not fit means the whole update
    // cannot be held: it is left out and the rest still taken. The first such size is reported.
    size_t refused = 0;
    const int n = r->num_fids;
    const unsigned char* const vals = r->data.data();
    // A decoded message has no gaps: its slots follow one another in field order, and the walk
    // needs no offsets (a line of the message it would otherwise load).
    const bool packed = r->data_size == r->data.size();
    const unsigned char* slot = vals;
    for (int j = 0; j < n; ++j) {
        if (!packed) slot = vals + r->offsets[j];
        const uint32_t len = slot[0];
        const int i = schema->find(r->fids[j]);
        if (i >= 0) {
            const uint32_t c = offsets[i];
            const uint32_t room = static_cast<uint32_t>(offsets[i + 1]) - c;
            // A value that fits its slot is written in place, length byte and all.
            if (len < room)
                copy_slot(data + c, slot, len + 1);
            else if (store(i, reinterpret_cast<const char*>(slot + 1), static_cast<int>(len)) != RT_NO_ERROR && !refused)
                refused = used + (len + 1 - room);
        } else if (widen) {
            bump(num_schema_expansions, 1);
            // A rebuild writes every value of the message.
            size_t needed = 0;
            if (widen_by(msg, &needed)) break;
            if (needed && !refused) refused = needed;
            widen = false;
        }
        slot += len + 1;
    }
    if (refused) {
        warn_size(msg, refused);
        return RT_E_LIMIT;
    }
    return RT_NO_ERROR;
}

bool RT_RecordInternal::expand(const RT_Message& msg) {
    size_t needed;
    return widen_by(msg, &needed);
}

bool RT_RecordInternal::widen_by(const RT_Message& msg, size_t* needed) {
    *needed = 0;
    const RT_MessageRep* r = msg.mb_rep;
    SchemaRef wide(SchemaDB::expand(schema, r->num_fids, r->fids));
    if (wide->num_fids >= 255) {
        wide.reset();
        ZELK_LOG_P(ZELK_LOG_WARN, kSrc,
                   "Can not expand record, field_count exceeds 255 Current rec:" << *this << " Msg:" << msg);
        return false;
    }

    const size_t n = wide->num_fids;
    size_t grow = 0;
    for (size_t j = 0; j < n; ++j) {
        int len;
        const char* v = msg.get(wide->fids[j], &len);
        const size_t m = v ? static_cast<size_t>(len) + 1 : 0;
        const int oi = schema->find(wide->fids[j]);
        if (oi < 0) {
            grow += v ? m : 1;
        } else {
            const size_t slot = static_cast<size_t>(offsets[oi + 1] - offsets[oi]);
            if (m > slot) grow += m - slot;
        }
    }
    if (used + grow > MAX_IMAGE_SIZE) {
        *needed = used + grow;
        return false;
    }
    const size_t ncap = std::min<size_t>(cap + grow + grow / 8, MAX_IMAGE_SIZE);
    Block fresh = alloc_block(n, ncap);
    uint16_t* block = fresh.get();
    unsigned char* d = data_of(block, n);
    if (key_size) memcpy(d, data, key_size);
    size_t pos = key_size;
    for (size_t j = 0; j < n; ++j) {
        block[j] = static_cast<uint16_t>(pos);
        int len;
        const char* v = msg.get(wide->fids[j], &len);
        const int oi = schema->find(wide->fids[j]);
        const size_t slot = oi >= 0 ? static_cast<size_t>(offsets[oi + 1] - offsets[oi]) : 0;
        if (v) {
            // A shorter value keeps the old slot, whose old bytes become its gap.
            if (slot > static_cast<size_t>(len) + 1) memcpy(d + pos, data + offsets[oi], slot);
            d[pos] = static_cast<unsigned char>(len);
            if (len) memcpy(d + pos + 1, v, static_cast<size_t>(len));
            pos += std::max(static_cast<size_t>(len) + 1, slot);
        } else if (oi >= 0) {
            memcpy(d + pos, data + offsets[oi], slot);
            pos += slot;
        } else {
            d[pos++] = 0;
        }
    }
    block[n] = static_cast<uint16_t>(pos);

    // The old block and schema go back as the new ones take their place.
    const Block old_block(offsets);
    const SchemaRef old_schema(schema);
    schema = wide.release();
    offsets = fresh.release();
    data = d;
    used = static_cast<uint16_t>(pos);
    cap = static_cast<uint16_t>(ncap);
    return true;
}

void RT_RecordInternal::to_message(RT_Message* msg) const {
    msg->set_key(reinterpret_cast<const char*>(data), key_size);
    int len;
    if (permissions) {
        const char* t = get_permissions(&len);
        msg->set_permissions(t, len);
    }
    if (stale_descr) {
        const char* t = get_stale_reason(&len);
        msg->set_stale(true, t, len);
    }
    const size_t n = schema->num_fids;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char* slot = data + offsets[i];
        msg->append(schema->fids[i], reinterpret_cast<const char*>(slot + 1), slot[0]);
    }
    msg->set_response_flag(true);
    msg->set_complete(true);
}

void RT_RecordInternal::set_stale(bool stale, const char* reason, int size) {
    detail::replace_owned(stale_descr, stale ? make_text(reason, size) : Text());
}

void RT_RecordInternal::set_permissions(const char* text, int size) {
    detail::replace_owned(permissions, text ? make_text(text, size) : Text());
}

std::ostream& operator<<(std::ostream& os, const RT_RecordInternal& rec) {
    // Numbers in decimal whatever the stream's flags.
    const SchemaEntry* s = rec.schema;
    os << "R: key(" << std::to_string(rec.key_size) << "): ";
    os.write(reinterpret_cast<const char*>(rec.data), rec.key_size);
    os << " upds: " << std::to_string(rec.num_apply_upds) << " num_fids: " << std::to_string(s->num_fids)
       << " schema:" << std::to_string(s->schema_id()) << "/" << std::to_string(holders(s))
       << " used: " << std::to_string(rec.used) << "/" << std::to_string(rec.cap) << "\n"
       << std::flush;
    const RT_FieldMap* map = RT_FieldMap::get_default();
    for (unsigned i = 0; i < s->num_fids; ++i) {
        const unsigned char* slot = rec.data + rec.offsets[i];
        os << (map ? map->get_name(s->fids[i], "????") : "{NOMAP}") << "[" << std::to_string(s->fids[i]) << "] Val=";
        os.write(reinterpret_cast<const char*>(slot + 1), slot[0]);
        os << " Size=" << std::to_string(slot[0]) << "\n" << std::flush;
    }
    return os;
}

}  // namespace QUV
