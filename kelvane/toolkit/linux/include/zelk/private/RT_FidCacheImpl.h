#ifndef ZELK_PRIVATE_RT_FIDCACHEIMPL_H
#define ZELK_PRIVATE_RT_FIDCACHEIMPL_H

#include <stdint.h>

#include <atomic>
#include <ostream>
#include <string>

#include "zelk/RT_Message.h"
#include "zelk/RT_Record.h"
#include "zelk/StatsManager.h"
#include "zelk/export.h"
#include "zelk/private/RT_RecordInternal.h"
#include "zelk/rt_errno.h"
#include "zelk/sys/threading.h"

namespace QUV {

namespace detail {

// Jenkins one-at-a-time hash over the key bytes, the one the schema store hashes id lists with.
ZELK_API uint32_t record_key_hash(const unsigned char* key, size_t len);

}  // namespace detail

// The table behind RT_FidCache. Nothing here locks: the facade holds `mtx` around every call.
// Buckets are doubly linked chains through the records' next/prev, newest first.
class ZELK_API RT_FidCacheImpl : private detail::StatsClientBuildLock, public StatsClient {
public:
    RT_FidCacheImpl(const char* name, unsigned max_items);
    ~RT_FidCacheImpl() override;

    // Run by the statistics registry without `mtx`: they touch only atomics and constants.
    void on_print_stats(std::ostream& os, sys_time_t now, int delta) override;
    void on_clear_stats(sys_time_t now) override;

    void lock() const { pthread_mutex_lock(&mtx); }
    void unlock() const { pthread_mutex_unlock(&mtx); }

    RT_RecordInternal* find(const unsigned char* key, int len) const;
    void link(RT_RecordInternal* rec);
    void unlink(RT_RecordInternal* rec);
    rt_errno apply(const RT_Message& msg, bool do_insert, bool do_expand);
    rt_errno erase(const unsigned char* key, int len);
    rt_errno rename(const unsigned char* key, int len, const unsigned char* new_key, int new_len);
    void to_message(const unsigned char* key, int len, RT_Message* msg) const;
    // A locked handle on the record, or null (and unlocked) when it is absent.
    RT_Record* m_find(const unsigned char* key, int len, bool for_update);
    // Counts the growth of a linked record changed through a handle.
    void account(unsigned alloc_before, unsigned used_before, const RT_RecordInternal* rec);
    // Statistics and every record; the caller holds `mtx`.
    void dump(std::ostream& os);

    RT_RecordInternal** h_table;
    std::string cache_name;
    uint32_t max_items;
    uint32_t hash_size;
    uint32_t hash_mask;
    std::atomic<uint32_t> num_items;
    std::atomic<uint32_t> mem_allocated;
    std::atomic<uint32_t> mem_used;
    mutable sys_mutex_t mtx;

private:
    RT_FidCacheImpl(const RT_FidCacheImpl&);
    RT_FidCacheImpl& operator=(const RT_FidCacheImpl&);
};

}  // namespace QUV

#endif
