// The record cache: a fixed table of records by key, its statistics and its queries.

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "zelk/RT_FidCache.h"
#include "zelk/RT_FieldMap.h"
#include "zelk/lock.h"
#include "zelk/private/RT_FidCacheImpl.h"
#include "zelk/private/RT_RecordInternal.h"
#include "zelk/private/log_macros.h"
#include "zelk/private/one_at_a_time_hash.h"

namespace QUV {

namespace {

// Log lines carry the cache unit's name, which operators' filters match.
const char* const kSrc = "src/zelk_RT_FidCache";

// Relaxed order is enough: the counters are plain figures, and no other memory is published
// through them.
inline void bump(std::atomic<uint32_t>& c, uint32_t n) { c.fetch_add(n, std::memory_order_relaxed); }

// A null key is accepted with length 0, where it means the empty key. A negative length, or null
// with a positive length, is refused.
bool valid_key(const char* key, int len) { return len >= 0 && (key != nullptr || len == 0); }

inline const unsigned char* key_bytes(const char* key) {
    static const unsigned char none = 0;
    return key ? reinterpret_cast<const unsigned char*>(key) : &none;
}

// Returns the smallest power of two above max_items, so that a mask can replace a division: 1000
// gives k = 9 and 1024 buckets, while 1024 gives k = 10 and 2048. The early return also keeps 0
// away from __builtin_clz, whose result is undefined for it.
uint32_t table_size(unsigned max_items) {
    if (max_items <= 1) return 2;
    const int k = 31 - __builtin_clz(max_items);
    // 2^32 buckets cannot be counted in 32 bits.
    return k >= 31 ? (1u << 31) : (1u << (k + 1));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Record cache

uint32_t detail::record_key_hash(const unsigned char* key, size_t len) {
    return one_at_a_time_hash(key, len);
}

// max sizes the table and is reported in the statistics; apply inserts beyond it, at the cost of
// longer chains. hash_mask is computed from hash_size, so hash_size must stay declared before it
// in the class. The trailing parentheses on the array start every bucket as an empty chain.
RT_FidCacheImpl::RT_FidCacheImpl(const char* name, unsigned max)
    : StatsClient(name ? name : "", true),
      h_table(nullptr),
      cache_name(name ? name : ""),
      max_items(max),
      hash_size(table_size(max)),
      hash_mask(hash_size - 1),
      num_items(0),
      mem_allocated(0),
      mem_used(0) {
    // Owned here until construction can no longer fail.
    std::unique_ptr<RT_RecordInternal*[]> buckets(new RT_RecordInternal*[hash_size]());
    // The mutex must be initialised before the region below locks it.
    sys_mutex_init(&mtx, 0);
    {
        LockRegionImpl<RT_FidCacheImpl> region(*this);
        ZELK_LOG_INFO_P(kSrc, "Cache: " << cache_name << " created(" << max_items << "," << hash_size << ")\n");
        on_clear_stats(time(nullptr));
    }
    h_table = buckets.release();
    release();
}

// Frees the records and then the table, all under the lock, so a thread still working in the cache
// is waited for. The inner block ends before the mutex is destroyed, because destroying a locked
// mutex is undefined.
RT_FidCacheImpl::~RT_FidCacheImpl() {
    leave_stats();
    {
        ScopedLock<RT_FidCacheImpl> guard(*this);
        // The array now belongs to this local and is freed when the block ends, after the loop has
        // emptied the chains.
        const std::unique_ptr<RT_RecordInternal*[]> buckets(h_table);
        h_table = nullptr;
        for (uint32_t b = 0; b < hash_size; ++b) {
            RT_RecordInternal* r = buckets[b];
            while (r) {
                // The link is read before the record that holds it is deleted.
                RT_RecordInternal* n = r->next;
                delete r;
                r = n;
            }
        }
    }
    pthread_mutex_destroy(&mtx);
}

// Items and memory belong to this cache, while the expansion and copy counts are static members of
// the record class and so cover all caches in the process.
void RT_FidCacheImpl::on_print_stats(std::ostream& os, sys_time_t, int) {
    const std::memory_order o = std::memory_order_relaxed;
    os << "Items:" << num_items.load(o) << "/" << max_items << " Memory: " << mem_used.load(o) << "/"
       << mem_allocated.load(o) << "\n"
       << "SchemaExps = " << RT_RecordInternal::num_schema_expansions.load(o)
       << " FieldExps = " << RT_RecordInternal::num_field_expansions.load(o)
       << " CapacityExps = " << RT_RecordInternal::num_capacity_expansions.load(o) << "\n"
       << "Field_expansion(bytes) = " << RT_RecordInternal::size_field_expansions.load(o)
       << " CapacityExpansions(bytes) = " << RT_RecordInternal::size_capacity_expansions.load(o)
       << " CopyConstructs = " << RT_RecordInternal::num_copy_constructions.load(o) << "\n";
    SchemaDB::print_stats(os);
}

// Leaves this cache's item and memory figures alone, since they describe what is stored now. The
// counters it zeroes are shared, so clearing them, as the constructor does too, resets them for
// other caches as well.
void RT_FidCacheImpl::on_clear_stats(sys_time_t) {
    const std::memory_order o = std::memory_order_relaxed;
    RT_RecordInternal::num_schema_expansions.store(0, o);
    RT_RecordInternal::num_field_expansions.store(0, o);
    RT_RecordInternal::num_capacity_expansions.store(0, o);
    RT_RecordInternal::size_field_expansions.store(0, o);
    RT_RecordInternal::size_capacity_expansions.store(0, o);
    RT_RecordInternal::num_copy_constructions.store(0, o);
}

// Walks one bucket's chain with the lock held by the caller. With 1024 buckets the mask is 1023,
// and hash 0x12345 lands in bucket 0x345, or 837. The full hash and the length are compared first,
// which spares most memcmp calls. A record's data begins with its key, hence the comparison
// against r->data.
RT_RecordInternal* RT_FidCacheImpl::find(const unsigned char* key, int len) const {
    if (len < 0 || len > 65535) return nullptr;
    const uint32_t h = detail::record_key_hash(key, static_cast<size_t>(len));
    for (RT_RecordInternal* r = h_table[h & hash_mask]; r != nullptr; r = r->next) {
        if (r->hash == h && r->key_size == len && (len == 0 || memcmp(r->data, key, static_cast<size_t>(len)) == 0))
            return r;
    }
    return nullptr;
}

// Puts the record at the head of its chain and adds its sizes to the totals. It does not look for
// a duplicate, so the caller must have found the key absent.
void RT_FidCacheImpl::link(RT_RecordInternal* rec) {
    rec->hash = detail::record_key_hash(rec->data, rec->key_size);
    RT_RecordInternal** head = &h_table[rec->hash & hash_mask];
    rec->prev = nullptr;
    rec->next = *head;
    if (*head) (*head)->prev = rec;
    *head = rec;
    bump(num_items, 1);
    bump(mem_allocated, rec->bytes_allocated());
    bump(mem_used, rec->bytes_used());
}

// Takes the record out of its chain without deleting it. A record with no prev is the head, so the
// bucket itself is redirected. The sizes subtracted are the current ones, which balances only
// because apply reports each change in size through account.
void RT_FidCacheImpl::unlink(RT_RecordInternal* rec) {
    if (rec->prev)
        rec->prev->next = rec->next;
    else
        h_table[rec->hash & hash_mask] = rec->next;
    if (rec->next) rec->next->prev = rec->prev;
    rec->next = nullptr;
    rec->prev = nullptr;
    num_items.fetch_sub(1, std::memory_order_relaxed);
    mem_allocated.fetch_sub(rec->bytes_allocated(), std::memory_order_relaxed);
    mem_used.fetch_sub(rec->bytes_used(), std::memory_order_relaxed);
}

// Corrects the totals after a record has changed. If the used bytes fall from 120 to 100, the
// difference is 2^32 - 20, and adding that takes 20 off the total.
void RT_FidCacheImpl::account(unsigned alloc_before, unsigned used_before, const RT_RecordInternal* rec) {
    // Unsigned arithmetic: the difference wraps back to the true figure.
    bump(mem_allocated, rec->bytes_allocated() - alloc_before);
    bump(mem_used, rec->bytes_used() - used_before);
}

// Updates the record under the message's key, or creates it when do_insert allows. do_insert does
// not matter for a key already present, and do_expand does not matter for a new one.
rt_errno RT_FidCacheImpl::apply(const RT_Message& msg, bool do_insert, bool do_expand) {
    int len;
    const char* key = msg.get_key(&len);
    RT_RecordInternal* r = find(reinterpret_cast<const unsigned char*>(key), len);
    if (r) {
        // The sizes are noted before the update and settled whatever it returns, so the totals
        // agree with the record after a refused update too.
        const unsigned a = r->bytes_allocated();
        const unsigned u = r->bytes_used();
        const rt_errno rc = r->apply(msg, do_expand);
        account(a, u, r);
        return rc;
    }
    if (!do_insert) return RT_E_NOT_FOUND;
    if (!RT_RecordInternal::fits(msg)) {
        RT_RecordInternal::warn_image(msg);
        return RT_E_LIMIT;
    }
    // The record is fully built before it is linked; if its construction throws, the table is
    // unchanged.
    link(new RT_RecordInternal(msg));
    return RT_NO_ERROR;
}

rt_errno RT_FidCacheImpl::erase(const unsigned char* key, int len) {
    RT_RecordInternal* r = find(key, len);
    if (!r) return RT_E_NOT_FOUND;
    // unlink reads the record's links and sizes, so it has to come before the delete.
    unlink(r);
    delete r;
    return RT_NO_ERROR;
}

// The key is stored inside the record's data, so a rename goes through a message and builds a
// second record under the new key. Renaming a record to its own key finds that record and returns
// RT_E_EXISTS.
rt_errno RT_FidCacheImpl::rename(const unsigned char* key, int len, const unsigned char* new_key, int new_len) {
    RT_RecordInternal* r = find(key, len);
    if (!r) return RT_E_NOT_FOUND;
    // Two records under one key would leave one of them unreachable.
    if (find(new_key, new_len)) return RT_E_EXISTS;
    RT_Message m;
    r->to_message(&m);
    m.set_key(reinterpret_cast<const char*>(new_key), new_len);
    if (!RT_RecordInternal::fits(m)) {
        RT_RecordInternal::warn_image(m);
        return RT_E_LIMIT;
    }
    // The copy exists before the original leaves, so a failure loses nothing.
    RT_RecordInternal* moved = new RT_RecordInternal(m);
    unlink(r);
    link(moved);
    delete r;
    return RT_NO_ERROR;
}

// A miss is reported in the message itself: it carries the key asked for and an error, which
// set_error also marks as closed.
void RT_FidCacheImpl::to_message(const unsigned char* key, int len, RT_Message* msg) const {
    RT_RecordInternal* r = find(key, len);
    if (r) {
        r->to_message(msg);
        return;
    }
    msg->set_key(reinterpret_cast<const char*>(key), len);
    msg->set_error(RT_E_NOT_FOUND, "Symbol not found");
}

// Returns a handle that carries the lock out of this method, so other threads wait for as long as
// the caller keeps it. On a miss, or if creating the handle throws, the guard is still armed and
// releases the lock here.
RT_Record* RT_FidCacheImpl::m_find(const unsigned char* key, int len, bool for_update) {
    ScopedLock<RT_FidCacheImpl> guard(*this);
    RT_RecordInternal* r = find(key, len);
    if (!r) return nullptr;
    RT_Record* h = new RT_Record(this, r);
    if (for_update) ++r->num_apply_upds;
    // The handle holds the lock from here until it is cleared.
    guard.dismiss();
    return h;
}

// Walks the chains without locking, so the caller must hold the lock, as operator<< does.
void RT_FidCacheImpl::dump(std::ostream& os) {
    // The figures in plain digits, without touching the locale of a stream that is not ours;
    // the records write theirs so themselves.
    std::ostringstream stats;
    detail::plain_digits(stats);
    on_print_stats(stats, time(nullptr), 1);
    os << stats.str();
    for (uint32_t b = 0; b < hash_size; ++b) {
        for (const RT_RecordInternal* r = h_table[b]; r != nullptr; r = r->next)
            os << "H[" << std::to_string(b) << "] " << *r << "\n" << std::flush;
    }
}

// ---------------------------------------------------------------------------------------------
// Facade: every operation holds the cache's mutex, released also when storage throws.

namespace {
typedef LockRegionImpl<RT_FidCacheImpl> CacheRegion;
}  // namespace

RT_FidCache::RT_FidCache(const char* name, unsigned max_items) : impl(new RT_FidCacheImpl(name, max_items)) {}

// The region waits for an operation in progress and must end before the delete, because the
// implementation's destructor locks the mutex again and then destroys it.
RT_FidCache::~RT_FidCache() {
    RT_FidCacheImpl* p = impl;
    {
        CacheRegion region(*p);
        impl = nullptr;
    }
    delete p;
}

rt_errno RT_FidCache::apply(const RT_Message& msg, bool do_insert, bool do_expand) {
    CacheRegion region(*impl);
    return impl->apply(msg, do_insert, do_expand);
}

rt_errno RT_FidCache::erase(const char* key, int len) {
    // An unusable key cannot name a record, so it gets the same answer as an absent one.
    if (!valid_key(key, len)) return RT_E_NOT_FOUND;
    CacheRegion region(*impl);
    return impl->erase(key_bytes(key), len);
}

// The length travels with the key, so zero bytes inside a string count as part of it.
rt_errno RT_FidCache::erase(const std::string& key) { return erase(key.data(), static_cast<int>(key.size())); }

rt_errno RT_FidCache::rename(const char* key, int len, const char* new_key, int new_len) {
    if (!valid_key(key, len)) return RT_E_NOT_FOUND;
    // A bad new key is an argument error, unlike a bad old key, which is simply not found.
    if (!valid_key(new_key, new_len)) return RT_E_INVAL;
    CacheRegion region(*impl);
    return impl->rename(key_bytes(key), len, key_bytes(new_key), new_len);
}

rt_errno RT_FidCache::rename(const std::string& key, const std::string& new_key) {
    return rename(key.data(), static_cast<int>(key.size()), new_key.data(), static_cast<int>(new_key.size()));
}

void RT_FidCache::to_message(const char* key, int len, RT_Message* msg) {
    if (!msg) return;
    CacheRegion region(*impl);
    msg->clear();
    if (!valid_key(key, len)) {
        msg->set_error(RT_E_NOT_FOUND, "Symbol not found");
        return;
    }
    impl->to_message(key_bytes(key), len, msg);
}

void RT_FidCache::to_message(const std::string& key, RT_Message* msg) {
    to_message(key.data(), static_cast<int>(key.size()), msg);
}

// The const lookup leaves the record's num_apply_upds alone; the non-const one below adds one for
// each record it finds.
const RT_Record* RT_FidCache::m_find(const char* key, int len) const {
    if (!valid_key(key, len)) return nullptr;
    return impl->m_find(key_bytes(key), len, false);
}

RT_Record* RT_FidCache::m_find(const char* key, int len) {
    if (!valid_key(key, len)) return nullptr;
    return impl->m_find(key_bytes(key), len, true);
}

// Wraps the handle so that it cannot leak, which matters because a handle keeps the cache locked.
std::unique_ptr<RT_Record> RT_FidCache::find(const char* key, int len) {
    return std::unique_ptr<RT_Record>(m_find(key, len));
}

std::unique_ptr<RT_Record> RT_FidCache::find(const std::string& key) {
    return find(key.data(), static_cast<int>(key.size()));
}

unsigned RT_FidCache::size() const {
    CacheRegion region(*impl);
    return impl->num_items.load(std::memory_order_relaxed);
}

unsigned RT_FidCache::capacity() const {
    CacheRegion region(*impl);
    return impl->max_items;
}

std::ostream& operator<<(std::ostream& os, const RT_FidCache& cache) {
    CacheRegion region(*cache.impl);
    cache.impl->dump(os);
    return os;
}

}  // namespace QUV
