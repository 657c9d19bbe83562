#ifndef ZELK_SCHEMA_H
#define ZELK_SCHEMA_H

#include <stdint.h>

#include <ostream>

#include "zelk/export.h"
#include "zelk/sys/threading.h"

namespace QUV {

// One shared, sorted field-id list with a position index. The ids and the index never change
// after creation, so holders read them without a lock; the count and chain change only under
// s_default_schema_mtx.
class ZELK_API SchemaEntry {
public:
    enum { HASH_SIZE = 2048, HASH_MASK = 2047 };

    // Position of `id` in fids, or -1.
    int find(unsigned short id) const {
        unsigned char pos = hash_idx[id & HASH_MASK];
        if (pos == 255) return -1;
        if (fids[pos] == id) return pos;
        return find_slow(id);
    }
    unsigned int schema_id() const { return m_schema_id; }
    unsigned int ref_count() const { return m_ref_count; }

    unsigned short* fids;
    unsigned short num_fids;
    uint32_t m_schema_id;
    uint32_t m_ref_count;
    uint32_t hash;
    unsigned char hash_idx[HASH_SIZE];  // position of (id & HASH_MASK) in fids; 255 when empty
    SchemaEntry* next;

private:
    friend class SchemaDBImpl;
    SchemaEntry() : fids(nullptr), num_fids(0), m_schema_id(0), m_ref_count(0), hash(0), next(nullptr) {}
    ~SchemaEntry() { delete[] fids; }
    SchemaEntry(const SchemaEntry&);
    SchemaEntry& operator=(const SchemaEntry&);

    int find_slow(unsigned short id) const;
};

ZELK_API std::ostream& operator<<(std::ostream& os, const SchemaEntry& e);

// The process-wide store of schemas. Reached through SchemaDB, which holds the store's mutex.
class ZELK_API SchemaDBImpl {
public:
    SchemaDBImpl();
    ~SchemaDBImpl();

    const SchemaEntry* allocate(unsigned int count, const unsigned short* ids);
    const SchemaEntry* duplicate(const SchemaEntry* entry);
    const SchemaEntry* expand(const SchemaEntry* old, int count, const unsigned short* ids);
    void release(const SchemaEntry* entry);
    void close();
    std::ostream& print(std::ostream& os) const;
    std::ostream& print_stats(std::ostream& os) const;

    // Finds or creates the entry of a sorted list without duplicates.
    const SchemaEntry* get(int count, const unsigned short* ids);
    void cleanup();

    unsigned int size() const { return num_items; }
    bool is_closed() const { return m_closed; }

    uint32_t num_items;
    uint32_t allocations;
    uint32_t deallocations;
    uint32_t unreferenced_items;
    uint32_t rereferenced_items;
    uint32_t schema_memory;
    uint32_t expansions;
    uint32_t m_next_schema_id;
    bool m_closed;
    uint32_t hash_size;
    uint32_t hash_mask;
    SchemaEntry** h_table;

private:
    SchemaDBImpl(const SchemaDBImpl&);
    SchemaDBImpl& operator=(const SchemaDBImpl&);

    const SchemaEntry* get_capped(unsigned short* list, size_t n);
};

ZELK_API std::ostream& operator<<(std::ostream& os, const SchemaDBImpl& db);

// Facade over the one store; each call takes s_default_schema_mtx and creates the store first
// when there is none.
class ZELK_API SchemaDB {
public:
    static const SchemaEntry* allocate(unsigned int count, const unsigned short* ids);
    static const SchemaEntry* duplicate(const SchemaEntry* entry);
    static const SchemaEntry* expand(const SchemaEntry* old, int count, const unsigned short* ids);
    static void release(const SchemaEntry* entry);
    static void close();
    static std::ostream& print(std::ostream& os);
    static std::ostream& print_stats(std::ostream& os);

private:
    SchemaDB();
};

// Jenkins one-at-a-time hash over the ids as they lie in memory, low byte first.
ZELK_API uint32_t schema_hash(const unsigned short* ids, size_t count);

extern SchemaDBImpl* s_default_schema_db;
extern sys_mutex_t s_default_schema_mtx;

}  // namespace QUV

#endif
