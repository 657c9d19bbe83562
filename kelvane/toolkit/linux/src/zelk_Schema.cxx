// The schema store: the field-id lists that cached records share, counted and grown.

#include <string.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "zelk/Schema.h"
#include "zelk/lock.h"
#include "zelk/private/log_macros.h"
#include "zelk/private/one_at_a_time_hash.h"

namespace QUV {

// Keeps one shared, reference-counted entry per distinct field-id list, so that equal lists cost
// one copy. The SchemaDB calls take the lock below, reach the single store through store() and
// pass the work on to it; lists are sorted, stripped of repeats and capped before get() looks them
// up by hash. A released entry stays in its bucket at count 0, ready to be taken up again, until
// the store is closed. A closed store refuses new lists, lives on while entries are held, and goes
// with the last release.
SchemaDBImpl* s_default_schema_db = nullptr;
sys_mutex_t s_default_schema_mtx = PTHREAD_MUTEX_INITIALIZER;

namespace {

const char* const kSrc = "src/zelk_Schema";
// An index into a list must fit one byte of hash_idx beside the marker 255, so 255 ids use the
// indexes 0 to 254.
const size_t kMaxFids = 255;

// get() adds this figure and cleanup() subtracts it, so schema_memory balances as long as both use
// the same formula. Three ids count as the entry plus 6 bytes.
uint32_t entry_memory(size_t n) {
    return static_cast<uint32_t>(sizeof(SchemaEntry) + 2 * n);
}

struct SchemaLock : ScopedLock<sys_mutex_t> {
    SchemaLock() : ScopedLock<sys_mutex_t>(s_default_schema_mtx) {}
};

// The caller must hold SchemaLock, or two threads could both find null and make a store. After a
// closed store is deleted, the next call makes a fresh, open one.
SchemaDBImpl& store() {
    if (s_default_schema_db == nullptr) s_default_schema_db = new SchemaDBImpl();
    return *s_default_schema_db;
}

void delete_store_if_empty() {
    if (s_default_schema_db && s_default_schema_db->is_closed() && s_default_schema_db->size() == 0) {
        delete s_default_schema_db;
        s_default_schema_db = nullptr;
    }
}

}  // namespace

uint32_t schema_hash(const unsigned short* ids, size_t count) {
    // The ids as they lie in memory are their bytes low byte first.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "ids are hashed low byte first");
    return detail::one_at_a_time_hash(reinterpret_cast<const unsigned char*>(ids), 2 * count);
}

// A binary search, which relies on fids being sorted, as get_capped() leaves them. In { 3, 7, 22 }
// the id 7 gives 1, while 8 stops at 22 and gives -1.
int SchemaEntry::find_slow(unsigned short id) const {
    const unsigned short* end = fids + num_fids;
    const unsigned short* first = fids;
    const unsigned short* it = std::lower_bound(first, end, id);
    return (it != end && *it == id) ? static_cast<int>(it - fids) : -1;
}

std::ostream& operator<<(std::ostream& os, const SchemaEntry& e) {
    os << "id: " << e.m_schema_id << " ref:" << e.m_ref_count << " [ ";
    for (unsigned int i = 0; i < e.num_fids; ++i) os << e.fids[i] << " ";
    return os << " ]\n";
}

SchemaDBImpl::SchemaDBImpl()
    : num_items(0),
      allocations(0),
      deallocations(0),
      unreferenced_items(0),
      rereferenced_items(0),
      schema_memory(0),
      expansions(0),
      m_next_schema_id(1),
      m_closed(false),
      hash_size(SchemaEntry::HASH_SIZE),
      hash_mask(SchemaEntry::HASH_MASK),
      h_table(new SchemaEntry*[SchemaEntry::HASH_SIZE]()) {
    schema_memory = static_cast<uint32_t>(hash_size * sizeof(SchemaEntry*) + sizeof(SchemaDBImpl));
}

SchemaDBImpl::~SchemaDBImpl() {
    // The bucket table goes however the rest ends.
    const std::unique_ptr<SchemaEntry*[]> buckets(h_table);
    close();
    if (num_items != 0) {
        // Entries still held cannot be freed under their holders.
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "~SchemaDBImpl referenced Schema entries exist, leaking memory\n");
        std::ostringstream os;
        detail::plain_digits(os);
        os << "SchemaDB\n";
        print(os);
        const std::string text = os.str();
        Logger::log(text.data(), text.size());
    }
}

const SchemaEntry* SchemaDBImpl::get(int count, const unsigned short* ids) {
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    const uint32_t h = schema_hash(ids, n);
    SchemaEntry** bucket = &h_table[h & hash_mask];
    for (SchemaEntry* e = *bucket; e != nullptr; e = e->next) {
        if (e->hash == h && e->num_fids == n && (n == 0 || memcmp(e->fids, ids, 2 * n) == 0)) {
            // An entry at 0 was released but is still in its bucket; taking it up again moves it
            // out of the unreferenced count, which release() compares with num_items.
            if (e->m_ref_count++ == 0) {
                --unreferenced_items;
                ++rereferenced_items;
            }
            return e;
        }
    }
    // A local class has its function's access to the entry's private destructor.
    struct DeleteEntry {
        void operator()(SchemaEntry* entry) const { delete entry; }
    };
    // The entry owns its ids once they are made; this owns the entry until it is in its bucket.
    std::unique_ptr<SchemaEntry, DeleteEntry> made(new SchemaEntry());
    SchemaEntry* e = made.get();
    e->fids = new unsigned short[n ? n : 1];
    if (n) memcpy(e->fids, ids, 2 * n);
    e->num_fids = static_cast<unsigned short>(n);
    e->m_schema_id = m_next_schema_id++;
    e->m_ref_count = 1;
    e->hash = h;
    // 255 marks a slot no id falls in. Where several ids share a slot, the last one in the list
    // leaves its index there.
    memset(e->hash_idx, 255, sizeof e->hash_idx);
    for (size_t i = 0; i < n; ++i) e->hash_idx[ids[i] & SchemaEntry::HASH_MASK] = static_cast<unsigned char>(i);
    e->next = *bucket;
    *bucket = made.release();
    ++num_items;
    schema_memory += entry_memory(n);
    return e;
}

// The list is a scratch copy and gets reordered. Sorting and dropping repeats lets { 7, 3, 7 } and
// { 3, 7 } end in the same entry. Of 300 distinct ids the 255 lowest stay, and an error is logged.
const SchemaEntry* SchemaDBImpl::get_capped(unsigned short* list, size_t n) {
    std::sort(list, list + n);
    n = static_cast<size_t>(std::unique(list, list + n) - list);
    if (n > kMaxFids) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "SchemaCache: NUM_FIDS > 255 " << n << " capping to 255\n");
        n = kMaxFids;
    }
    return get(static_cast<int>(n), list);
}

const SchemaEntry* SchemaDBImpl::allocate(unsigned int count, const unsigned short* ids) {
    if (m_closed) throw std::runtime_error("SchemaDBImpl::allocate called on a closed DB");
    ++allocations;
    std::vector<unsigned short> list(ids, ids + count);
    return get_capped(list.data(), list.size());
}

// The old entry keeps its reference, which its holder still has to release. { 3, 7 } grown by { 7,
// 5 } gives the entry for { 3, 5, 7 }; if the ids add nothing new, the old entry itself comes back
// with one more reference. A null old counts as an empty list.
const SchemaEntry* SchemaDBImpl::expand(const SchemaEntry* old, int count, const unsigned short* ids) {
    if (m_closed) throw std::runtime_error("SchemaDBImpl::expand called on a closed DB");
    ++expansions;
    std::vector<unsigned short> list;
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    list.reserve((old ? old->num_fids : 0) + n);
    if (old) list.insert(list.end(), old->fids, old->fids + old->num_fids);
    list.insert(list.end(), ids, ids + n);
    return get_capped(list.data(), list.size());
}

// The entry must already be held: a count raised from 0 here would leave unreferenced_items too
// high.
const SchemaEntry* SchemaDBImpl::duplicate(const SchemaEntry* entry) {
    ++allocations;
    ++const_cast<SchemaEntry*>(entry)->m_ref_count;
    return entry;
}

void SchemaDBImpl::release(const SchemaEntry* entry) {
    SchemaEntry* e = const_cast<SchemaEntry*>(entry);
    ++deallocations;
    if (--e->m_ref_count == 0) ++unreferenced_items;
    // With A and B held when the store closes, releasing A leaves 1 unreferenced of 2; releasing B
    // makes it 2 of 2, and both are freed here. In an open store a release frees nothing.
    if (m_closed && unreferenced_items == num_items) cleanup();
}

void SchemaDBImpl::cleanup() {
    for (uint32_t b = 0; b < hash_size; ++b) {
        // The link is the pointer that leads to e, so a bucket's head and a later entry are
        // unlinked alike. After a removal it stays put, as it already leads to the following
        // entry.
        SchemaEntry** link = &h_table[b];
        while (*link != nullptr) {
            SchemaEntry* e = *link;
            ZELK_LOG_INFO_P(kSrc, " clean " << b << *e << "\n");
            if (e->m_ref_count == 0) {
                *link = e->next;
                schema_memory -= entry_memory(e->num_fids);
                --num_items;
                --unreferenced_items;
                delete e;
            } else {
                link = &e->next;
            }
        }
    }
}

void SchemaDBImpl::close() {
    m_closed = true;
    cleanup();
}

std::ostream& SchemaDBImpl::print_stats(std::ostream& os) const {
    return os << "SchemaStats:\n"
              << "  NumSchemas = " << num_items << " Schema(Bytes) = " << schema_memory << "\n"
              << "  Allocs = " << allocations << " Expansions = " << expansions << " Deallocs = " << deallocations << "\n"
              << "  Unreferenced = " << unreferenced_items << " Rereferenced = " << rereferenced_items << "\n";
}

std::ostream& SchemaDBImpl::print(std::ostream& os) const {
    print_stats(os);
    for (uint32_t b = 0; b < hash_size; ++b) {
        for (const SchemaEntry* e = h_table[b]; e != nullptr; e = e->next) os << "  bkt: " << b << " " << *e;
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const SchemaDBImpl& db) {
    return db.print(os);
}

const SchemaEntry* SchemaDB::allocate(unsigned int count, const unsigned short* ids) {
    SchemaLock lock;
    return store().allocate(count, ids);
}

const SchemaEntry* SchemaDB::duplicate(const SchemaEntry* entry) {
    SchemaLock lock;
    return store().duplicate(entry);
}

const SchemaEntry* SchemaDB::expand(const SchemaEntry* old, int count, const unsigned short* ids) {
    SchemaLock lock;
    return store().expand(old, count, ids);
}

void SchemaDB::release(const SchemaEntry* entry) {
    SchemaLock lock;
    SchemaDBImpl& db = store();
    if (entry != nullptr && entry->m_ref_count > 0) db.release(entry);
    delete_store_if_empty();
}

void SchemaDB::close() {
    SchemaLock lock;
    // While entries are still held the closed store remains, and allocate() and expand() throw
    // until the last of them is released.
    store().close();
    delete_store_if_empty();
}

// Built in plain digits, then written: the stream is not ours to change the locale of.
std::ostream& SchemaDB::print(std::ostream& os) {
    std::ostringstream text;
    detail::plain_digits(text);
    {
        // The lock covers just the building of the text, so a slow os does not hold up other
        // threads.
        SchemaLock lock;
        store().print(text);
    }
    return os << text.str();
}

std::ostream& SchemaDB::print_stats(std::ostream& os) {
    std::ostringstream text;
    detail::plain_digits(text);
    {
        SchemaLock lock;
        store().print_stats(text);
    }
    return os << text.str();
}

}  // namespace QUV
