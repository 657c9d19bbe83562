#ifndef ZELK_RT_FIELDMAP_H
#define ZELK_RT_FIELDMAP_H

#include <stddef.h>

#include "zelk/export.h"
#include "zelk/rt_errno.h"

namespace QUV {

class RT_FieldMapImpl;

// A field dictionary: name, id and value type of each known field, loaded from XML.
class ZELK_API RT_FieldMap {
public:
    // Fixed width: a dictionary may carry type numbers beyond the named ones.
    enum FieldType : int {
        RT_NullType = 0,
        RT_CharType = 1,
        RT_StringType = 2,
        RT_IntegerType = 3,
        RT_PriceType = 4,
        RT_DecimalType = 5,
        RT_Reserved = 6,
        RT_Enumeration = 7,
        RT_DateType = 8,
        RT_TimeType = 9,
        RT_Integer64 = 10
    };
    enum { MAX_FIELD_NAME_SIZE = 128, MAX_FIELD_NAME_DESCR = 256 };

    // Null when the source cannot be read. With mk_default the new map becomes the default;
    // the previous default is left to whoever owns it.
    static RT_FieldMap* create(const char* filename, bool mk_default);
    static RT_FieldMap* create(const char* data, size_t size, bool mk_default);
    static void destroy(RT_FieldMap* map);
    // Returns the previous default, which is not deleted.
    static RT_FieldMap* set_default(const RT_FieldMap* map);
    static const RT_FieldMap* get_default();

    rt_errno append(const char* filename);
    rt_errno append(const char* data, size_t size);

    const char* get_name(int fid, const char* default_if_not_found) const;
    int get_id(const char* name) const;
    int get_id(const char* name, FieldType* type) const;
    FieldType get_type(int fid) const;
    unsigned count() const;
    const char* get_name_by_idx(unsigned idx) const;
    int get_id_by_idx(unsigned idx) const;
    FieldType get_type_by_idx(unsigned idx) const;

    ~RT_FieldMap();

private:
    RT_FieldMap();
    RT_FieldMap(const RT_FieldMap&) = delete;
    RT_FieldMap& operator=(const RT_FieldMap&) = delete;

    RT_FieldMapImpl* m_impl;
};

// The process-wide default dictionary that names fields in text dumps; not locked, so it is
// installed before other threads write dumps.
extern ZELK_API const RT_FieldMap* default_field_map;

}  // namespace QUV

#endif
