#ifndef ZELK_RT_FIDCACHE_H
#define ZELK_RT_FIDCACHE_H

#include <memory>
#include <ostream>
#include <string>

#include "zelk/RT_Message.h"
#include "zelk/RT_Record.h"
#include "zelk/export.h"
#include "zelk/rt_errno.h"

namespace QUV {

class RT_FidCacheImpl;

// A named, thread-safe table of record images keyed by record key, publishing statistics
// under its name. A handle from m_find or find keeps the whole cache locked until it is
// cleared or deleted; release it before calling the cache again from the same thread.
class ZELK_API RT_FidCache {
public:
    RT_FidCache(const char* name, unsigned max_items);
    ~RT_FidCache();

    // RT_E_NOT_FOUND when the key is not cached and do_insert is false; RT_E_LIMIT when part of
    // the update was left out, or a new record not made, because the image would outgrow 64 KiB.
    rt_errno apply(const RT_Message& msg, bool do_insert, bool do_expand);
    rt_errno erase(const char* key, int len);
    rt_errno erase(const std::string& key);
    // RT_E_NOT_FOUND without a record under `key`, RT_E_EXISTS when `new_key` is taken,
    // RT_E_LIMIT when the new key does not fit; the record stays under `key` then.
    rt_errno rename(const char* key, int len, const char* new_key, int new_len);
    rt_errno rename(const std::string& key, const std::string& new_key);
    void to_message(const char* key, int len, RT_Message* msg);
    void to_message(const std::string& key, RT_Message* msg);

    const RT_Record* m_find(const char* key, int len) const;
    // Counts an update of the record.
    RT_Record* m_find(const char* key, int len);
    std::unique_ptr<RT_Record> find(const char* key, int len);
    std::unique_ptr<RT_Record> find(const std::string& key);

    unsigned size() const;
    unsigned capacity() const;

    RT_FidCacheImpl* impl;

private:
    RT_FidCache(const RT_FidCache&);
    RT_FidCache& operator=(const RT_FidCache&);
};

// The cache's statistics, then every record by bucket.
ZELK_API std::ostream& operator<<(std::ostream& os, const RT_FidCache& cache);

}  // namespace QUV

#endif
