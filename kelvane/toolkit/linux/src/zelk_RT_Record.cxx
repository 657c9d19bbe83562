// The application's record handle over a cached record or a message.

#include <memory>
#include <string>

#include "zelk/RT_Record.h"
#include "zelk/private/RT_FidCacheImpl.h"
#include "zelk/private/RT_RecordInternal.h"

namespace QUV {

namespace {

// Storage built from a message, or null when its image would not fit (already logged).
RT_RecordInternal* build(const RT_Message& m) {
    // The RT_RecordInternal constructor throws std::length_error for an image over 65535 bytes, so
    // this test turns an oversized message into a null result instead of an exception.
    if (!RT_RecordInternal::fits(m)) {
        RT_RecordInternal::warn_image(m);
        return nullptr;
    }
    return new RT_RecordInternal(m);
}

// A copy of another record's image: null for an empty record or an image that does not fit.
RT_RecordInternal* image_of(const RT_Record& o) {
    // A handle holds at most one of msg and rec, so the order of these tests decides nothing. Only
    // the message path can be refused for size, since existing storage already fits.
    if (o.msg) return build(*o.msg);
    if (o.rec) return new RT_RecordInternal(*o.rec);
    return nullptr;
}

// Keeps a cache's memory figures true while its record changes through a handle.
class CacheFigures {
public:
    // The figures are taken before the change. With a null cache r is not read at all.
    CacheFigures(RT_FidCacheImpl* c, const RT_RecordInternal* r)
        : m_cache(c), m_rec(r), m_alloc(c ? r->bytes_allocated() : 0), m_used(c ? r->bytes_used() : 0) {}
    ~CacheFigures() {
        // Runs after the change, also when it throws, and gives the cache the old figures together
        // with the record, from which the new ones can be read.
        if (m_cache) m_cache->account(m_alloc, m_used, m_rec);
    }

private:
    CacheFigures(const CacheFigures&);
    CacheFigures& operator=(const CacheFigures&);
    RT_FidCacheImpl* m_cache;
    const RT_RecordInternal* m_rec;
    unsigned m_alloc;
    unsigned m_used;
};

}  // namespace

RT_Record::RT_Record() : cache(nullptr), rec(nullptr), msg(nullptr) {}

RT_Record::RT_Record(const RT_Message& m) : cache(nullptr), rec(build(m)), msg(nullptr) {}

// The copy owns separate storage and has no tie to the source's cache, so it stays usable after
// the source unlocks. A refused image gives an empty record.
RT_Record::RT_Record(const RT_Record& o) : cache(nullptr), rec(image_of(o)), msg(nullptr) {}

// With a cache, r stays the cache's property and the handle owes it one unlock(), paid in clear().
RT_Record::RT_Record(RT_FidCacheImpl* c, RT_RecordInternal* r) : cache(c), rec(r), msg(nullptr) {}

RT_Record::~RT_Record() { clear(); }

void RT_Record::clear() {
    if (cache) {
        cache->unlock();
    } else {
        delete rec;
        delete msg;
    }
    // Nulling all three makes a second clear() harmless, such as the destructor's after an
    // explicit call; otherwise it would unlock or delete twice.
    cache = nullptr;
    rec = nullptr;
    msg = nullptr;
}

RT_Record& RT_Record::operator=(const RT_Record& o) {
    if (this == &o) return *this;
    if (cache) {
        // Built before the cached record leaves its bucket, so a failure leaves the cache whole.
        // An empty or oversized source leaves the cached record as it is.
        RT_RecordInternal* image = image_of(o);
        if (!image) return *this;
        // The swap replaces the key too, so the record leaves the cache's links under its old key
        // and returns under the new one. swap() leaves next, prev and hash alone, and deleting
        // image then frees the old contents.
        cache->unlink(rec);
        rec->swap(*image);
        delete image;
        cache->link(rec);
        return *this;
    }
    // An empty source empties an uncached record, whereas a source too large to store leaves it
    // unchanged.
    if (!o.rec && !o.msg) {
        clear();
        return *this;
    }
    RT_RecordInternal* image = image_of(o);
    if (!image) return *this;
    delete rec;
    delete msg;
    rec = image;
    msg = nullptr;
    return *this;
}

// On a cached handle this moves to another existing record while keeping the lock; a miss unlocks
// and returns false. The handle is then uncached, so a further reset() starts a message and
// returns true.
bool RT_Record::reset(const char* key, int key_size) {
    if (key_size < 0 || (!key && key_size > 0)) key_size = 0;
    if (cache) {
        RT_RecordInternal* r = cache->find(reinterpret_cast<const unsigned char*>(key ? key : ""), key_size);
        if (r) {
            rec = r;
            return true;
        }
        clear();
        return false;
    }
    if (msg) {
        msg->clear();
    } else {
        // Allocated before the old storage is deleted, so a failed allocation leaves the record as
        // it was.
        RT_Message* m = new RT_Message();
        delete rec;
        rec = nullptr;
        msg = m;
    }
    msg->set_key(key, key_size);
    return true;
}

rt_errno RT_Record::set(int fid, const char* value, int size) {
    if (msg) return msg->set(fid, value, size);
    if (!rec) return RT_E_NOT_FOUND;
    // A longer value can enlarge the block: 5 bytes into a 4-byte slot need 6 with the length
    // byte, so the used size grows by 2. That growth may reallocate, which invalidates pointers
    // got earlier from get().
    CacheFigures figures(cache, rec);
    return rec->set(fid, value, size);
}

rt_errno RT_Record::set(int fid, const RT_Field& value) {
    // A null pointer means no value and counts as success, leaving the field as it is.
    if (!value.ptr) return RT_NO_ERROR;
    return set(fid, value.ptr, value.size);
}

rt_errno RT_Record::set(const RT_FidField& field) { return set(field.fid, field.data); }

// Returns 0 when stored, 1 when storage already holds the same value, -1 when there is no record
// or no such field, and otherwise the error code. A message makes no comparison, so an equal value
// is stored again and gives 0.
int RT_Record::check_and_set(int fid, const char* value, int size) {
    if (msg) {
        const rt_errno rc = msg->set(fid, value, size);
        return rc == RT_NO_ERROR ? 0 : rc;
    }
    if (!rec) return -1;
    CacheFigures figures(cache, rec);
    return rec->check_and_set(fid, value, size);
}

int RT_Record::check_and_set(int fid, const RT_Field& value) {
    // No value to store: nothing changes.
    if (!value.ptr) return 1;
    return check_and_set(fid, value.ptr, value.size);
}

// size must not be null, as an empty record writes 0 through it.
const char* RT_Record::get(int fid, int* size) const {
    if (msg) return msg->get(fid, size);
    if (rec) return rec->get(fid, size);
    *size = 0;
    return nullptr;
}

RT_Field RT_Record::get(int fid) const {
    int size;
    const char* p = get(fid, &size);
    return RT_Field(p, size);
}

bool RT_Record::exists(int fid) const {
    if (msg) return msg->exists(fid);
    return rec && rec->exists(fid);
}

int RT_Record::count() const {
    if (msg) return msg->count();
    return rec ? static_cast<int>(rec->num_fids()) : 0;
}

// Only fields count: a record with a key but no fields is empty too.
bool RT_Record::empty() const { return count() == 0; }

const char* RT_Record::get_by_idx(int idx, int* fid, int* size) const {
    if (msg) return msg->get_by_idx(idx, fid, size);
    if (rec) return rec->get_by_idx(idx, fid, size);
    *fid = 0;
    *size = 0;
    return nullptr;
}

RT_FidField RT_Record::get_by_idx(int idx) const {
    int fid, size;
    const char* p = get_by_idx(idx, &fid, &size);
    return RT_FidField(fid, RT_Field(p, size));
}

const char* RT_Record::get_key(int* size) const {
    if (msg) return msg->get_key(size);
    if (rec) return rec->get_key(size);
    if (size) *size = 0;
    return nullptr;
}

RT_Field RT_Record::get_key() const {
    int size;
    const char* p = get_key(&size);
    return RT_Field(p, size);
}

bool RT_Record::is_stale() const {
    if (msg) return msg->is_stale();
    return rec && rec->is_stale();
}

const char* RT_Record::get_stale_reason(int* size) const {
    if (msg) return msg->get_stale_reason(size);
    if (rec) return rec->get_stale_reason(size);
    if (size) *size = 0;
    return nullptr;
}

RT_Field RT_Record::get_stale_reason() const {
    int size;
    const char* p = get_stale_reason(&size);
    return RT_Field(p, size);
}

// An empty record has nowhere to keep the mark, so the call does nothing.
void RT_Record::set_stale(bool stale, const char* reason, int size) {
    if (msg)
        msg->set_stale(stale, reason, size);
    else if (rec)
        rec->set_stale(stale, reason, size);
}

bool RT_Record::is_permissioned() const {
    if (msg) return msg->is_permissioned();
    return rec && rec->is_permissioned();
}

const char* RT_Record::get_permissions(int* size) const {
    if (msg) return msg->get_permissions(size);
    if (rec) return rec->get_permissions(size);
    if (size) *size = 0;
    return nullptr;
}

RT_Field RT_Record::get_permissions() const {
    int size;
    const char* p = get_permissions(&size);
    return RT_Field(p, size);
}

rt_errno RT_Record::apply(const RT_Message& m, bool expand) {
    if (rec) {
        CacheFigures figures(cache, rec);
        return rec->apply(m, expand);
    }
    if (msg) {
        // A message becomes storage before the update is applied. Until that succeeds the
        // unique_ptr owns the new storage, so an exception leaves the handle with its message.
        std::unique_ptr<RT_RecordInternal> r(build(*msg));
        if (!r) {
            // Its own message cannot become storage: the record keeps it, marked as the update says.
            int len;
            const char* t = RT_RecordInternal::stale_text(m, &len);
            msg->set_stale(t != nullptr, t, len);
            return RT_E_LIMIT;
        }
        const rt_errno rc = r->apply(m, expand);
        delete msg;
        msg = nullptr;
        // Storage is kept even when rc is RT_E_LIMIT, because the values that fitted have been
        // applied.
        rec = r.release();
        return rc;
    }
    // An empty record takes the whole message as its first image, so expand plays no part.
    rec = build(m);
    return rec ? RT_NO_ERROR : RT_E_LIMIT;
}

std::ostream& operator<<(std::ostream& os, const RT_Record& r) {
    if (r.empty()) return os << "<Empty RT_Record>";
    int size;
    const char* key = r.get_key(&size);
    os << "Key: ";
    // Written by length, so a key containing zero bytes is printed in full.
    os.write(key, size);
    os << " (NumFids = " << std::to_string(r.count()) << ")\n";
    for (RT_Record::const_iterator it = r.begin(), e = r.end(); it != e; ++it) os << "     " << *it << '\n';
    return os;
}

}  // namespace QUV
