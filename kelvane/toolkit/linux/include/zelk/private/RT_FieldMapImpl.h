#ifndef ZELK_PRIVATE_RT_FIELDMAPIMPL_H
#define ZELK_PRIVATE_RT_FIELDMAPIMPL_H

#include <stddef.h>
#include <string.h>

#include <vector>

#include "zelk/RT_FieldMap.h"
#include "zelk/hash_map.h"

namespace QUV {

class SimpleXMLParser;

template <typename T>
struct hash;

// Field names: h = 5h + c over the characters taken as signed.
template <>
struct hash<const char*> {
    size_t operator()(const char* s) const {
        size_t h = 0;
        for (; *s; ++s) h = 5 * h + static_cast<size_t>(static_cast<long>(static_cast<signed char>(*s)));
        return h;
    }
};

struct FieldNameCompare {
    bool operator()(const char* a, const char* b) const { return strcmp(a, b) == 0; }
};

typedef HashMap<const char*, unsigned, hash<const char*>, FieldNameCompare> NameMap;
typedef HashMap<int, unsigned> IdMap;

// One definition; owns a copy of its name.
struct FieldInfo {
    FieldInfo(int id, const char* name, RT_FieldMap::FieldType t);
    FieldInfo(const FieldInfo& o);
    FieldInfo(FieldInfo&& o) noexcept;
    FieldInfo& operator=(const FieldInfo& o);
    FieldInfo& operator=(FieldInfo&& o) noexcept;
    ~FieldInfo();

    int fid;
    char* fld_name;
    RT_FieldMap::FieldType type;
};

class RT_FieldMapImpl {
public:
    // Adds every complete "Field" element of the reader's input, then rebuilds both indexes.
    void load(SimpleXMLParser& parser);

    NameMap m_name_map;  // keys point at the names held by m_fields
    IdMap m_id_map;
    std::vector<FieldInfo> m_fields;
};

}  // namespace QUV

#endif
