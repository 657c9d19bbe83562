#ifndef ZELK_RT_RECORD_H
#define ZELK_RT_RECORD_H

#include <ostream>

#include "zelk/RT_Field.h"
#include "zelk/detail/FieldIterator.h"
#include "zelk/RT_Message.h"
#include "zelk/export.h"
#include "zelk/rt_errno.h"

namespace QUV {

class RT_RecordInternal;
class RT_FidCacheImpl;

// The current image of one record. It holds its own storage, its own message, a view of a
// record kept by a cache (holding that cache's mutex until cleared), or nothing. An empty
// record reads as absent: null values and keys, counts and sizes 0.
class ZELK_API RT_Record {
public:
    typedef detail::FieldIterator<RT_Record> const_iterator;

    RT_Record();
    // A message whose image would outgrow a record's 64 KiB gives an empty record.
    RT_Record(const RT_Message& msg);
    RT_Record(const RT_Record& other);
    RT_Record& operator=(const RT_Record& other);
    ~RT_Record();

    void clear();
    bool reset(const char* key, int key_size);

    rt_errno set(int fid, const char* value, int size);
    rt_errno set(int fid, const RT_Field& value);
    rt_errno set(const RT_FidField& field);
    int check_and_set(int fid, const char* value, int size);
    int check_and_set(int fid, const RT_Field& value);

    const char* get(int fid, int* size) const;
    RT_Field get(int fid) const;
    bool exists(int fid) const;
    int count() const;
    bool empty() const;
    const char* get_by_idx(int idx, int* fid, int* size) const;
    RT_FidField get_by_idx(int idx) const;
    // The text accessors take a null size when the length is not wanted.
    const char* get_key(int* size) const;
    RT_Field get_key() const;

    bool is_stale() const;
    const char* get_stale_reason(int* size) const;
    RT_Field get_stale_reason() const;
    void set_stale(bool stale, const char* reason, int size);
    bool is_permissioned() const;
    const char* get_permissions(int* size) const;
    RT_Field get_permissions() const;

    // Takes the stale mark and as much of the update as the image can hold: RT_NO_ERROR, or
    // RT_E_LIMIT when a value or new ids were left out because the image would outgrow 64 KiB.
    rt_errno apply(const RT_Message& msg, bool expand);

    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, count()); }

    RT_FidCacheImpl* cache;
    RT_RecordInternal* rec;
    RT_Message* msg;

private:
    friend class RT_FidCacheImpl;
    // A view of a cached record; the caller already holds the cache's mutex.
    RT_Record(RT_FidCacheImpl* c, RT_RecordInternal* r);
};

ZELK_API std::ostream& operator<<(std::ostream& os, const RT_Record& rec);

}  // namespace QUV

#endif
