#ifndef ZELK_PRIVATE_RT_RECORDINTERNAL_H
#define ZELK_PRIVATE_RT_RECORDINTERNAL_H

#include <stdint.h>

#include <atomic>
#include <ostream>

#include "zelk/RT_Message.h"
#include "zelk/Schema.h"
#include "zelk/export.h"
#include "zelk/rt_errno.h"

namespace QUV {

// The compact image of one record: the key followed by one slot per schema id in `data`,
// addressed by 16-bit offsets. A slot is a length byte, the value and possibly a gap: slots
// never shrink, so a field settles at its longest value.
//
// offsets and data share one block from the C allocator (offsets first), so that one
// realloc grows both and a record costs a single allocation besides the object.
class ZELK_API RT_RecordInternal {
public:
    // Key and slots are addressed by 16-bit offsets.
    static constexpr unsigned MAX_IMAGE_SIZE = 65535;
    // Texts keep a one-byte length.
    static constexpr int MAX_TEXT_SIZE = 255;

    // Throws std::length_error when the image would not fit (check fits() first),
    // std::bad_alloc, or the schema store's std::runtime_error.
    explicit RT_RecordInternal(const RT_Message& msg);
    RT_RecordInternal(const RT_RecordInternal& other);
    RT_RecordInternal& operator=(const RT_RecordInternal& other);
    ~RT_RecordInternal();

    // True when storage built from `msg` fits in MAX_IMAGE_SIZE bytes.
    static bool fits(const RT_Message& msg);
    // Bytes of key and slots that storage built from `msg` would use.
    static size_t image_size(const RT_Message& msg);
    // The WARN record of a message refused for its size.
    static void warn_image(const RT_Message& msg);
    // The stale text a message gives its record: the error text of an error, the reason of a
    // stale message; null (length 0) for none.
    static const char* stale_text(const RT_Message& msg, int* len);

    void swap(RT_RecordInternal& other);

    // RT_E_NOT_FOUND outside the schema, RT_E_LIMIT for a value over 255 bytes or an image
    // that would outgrow MAX_IMAGE_SIZE, RT_E_INVAL for a negative size; nothing changes then.
    rt_errno set(int fid, const char* value, int size);
    // -1 outside the schema, 1 when the slot already holds the value, 0 when stored; a
    // refusal of set is returned as its (negative) code.
    int check_and_set(int fid, const char* value, int size);
    // Takes the stale text and as much of the update as the image can hold: RT_NO_ERROR, or
    // RT_E_LIMIT (with a WARN record) when a value or a widening was left out because it would
    // outgrow MAX_IMAGE_SIZE. Ids a widening would bring past 254 are dropped, with their WARN.
    rt_errno apply(const RT_Message& msg, bool expand);
    // Widens the schema by the message's ids and rebuilds the storage with the message's
    // values; false, with the storage unchanged, when the schema would reach 255 ids or the
    // image would outgrow MAX_IMAGE_SIZE.
    bool expand(const RT_Message& msg);
    void to_message(RT_Message* msg) const;

    const char* get(int fid, int* size) const {
        const int i = (fid >= 0 && fid <= 65535) ? schema->find(static_cast<unsigned short>(fid)) : -1;
        if (i < 0) {
            *size = 0;
            return nullptr;
        }
        const unsigned char* slot = data + offsets[i];
        *size = slot[0];
        return reinterpret_cast<const char*>(slot + 1);
    }
    const char* get_by_idx(int idx, int* fid, int* size) const {
        if (idx < 0 || idx >= schema->num_fids) {
            *fid = 0;
            *size = 0;
            return nullptr;
        }
        const unsigned char* slot = data + offsets[idx];
        *fid = schema->fids[idx];
        *size = slot[0];
        return reinterpret_cast<const char*>(slot + 1);
    }
    const char* get_key(int* size) const {
        if (size) *size = key_size;
        return reinterpret_cast<const char*>(data);
    }
    bool exists(int fid) const { return fid >= 0 && fid <= 65535 && schema->find(static_cast<unsigned short>(fid)) >= 0; }
    unsigned num_fids() const { return schema->num_fids; }

    bool is_stale() const { return stale_descr != nullptr; }
    const char* get_stale_reason(int* size) const { return text_of(stale_descr, size); }
    void set_stale(bool stale, const char* reason, int size);
    bool is_permissioned() const { return permissions != nullptr; }
    const char* get_permissions(int* size) const { return text_of(permissions, size); }
    void set_permissions(const char* text, int size);

    unsigned bytes_allocated() const { return static_cast<unsigned>(sizeof(*this) + 2u * schema->num_fids + cap); }
    unsigned bytes_used() const { return static_cast<unsigned>(sizeof(*this) + 2u * schema->num_fids + used); }

    RT_RecordInternal* next;
    RT_RecordInternal* prev;
    const SchemaEntry* schema;
    // Both within MAX_IMAGE_SIZE: no offset reaches further. Narrow, as every record has them.
    uint16_t cap;
    uint16_t used;
    uint32_t hash;
    uint32_t num_apply_upds;
    uint16_t key_size;
    uint16_t flags;
    uint16_t* offsets;
    unsigned char* data;
    char* stale_descr;   // length byte, text, NUL
    char* permissions;   // the same

    // Shared by every thread that changes a storage; read by the cache's statistics.
    static std::atomic<uint32_t> num_schema_expansions;
    static std::atomic<uint32_t> num_field_expansions;
    static std::atomic<uint32_t> num_capacity_expansions;
    static std::atomic<uint32_t> size_field_expansions;
    static std::atomic<uint32_t> size_capacity_expansions;
    static std::atomic<uint32_t> num_copy_constructions;

private:
    static const char* text_of(const char* t, int* size) {
        if (!t) {
            if (size) *size = 0;
            return nullptr;
        }
        if (size) *size = static_cast<unsigned char>(t[0]);
        return t + 1;
    }
    size_t block_size() const { return 2u * (schema->num_fids + 1u) + cap; }
    rt_errno store(int i, const char* value, int size);
    // expand(); when the image would outgrow MAX_IMAGE_SIZE, `*needed` is the size it would take
    // (0 for the other refusal).
    bool widen_by(const RT_Message& msg, size_t* needed);
};

ZELK_API std::ostream& operator<<(std::ostream& os, const RT_RecordInternal& rec);

}  // namespace QUV

#endif
