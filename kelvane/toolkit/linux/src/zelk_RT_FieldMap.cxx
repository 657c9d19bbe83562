// The field dictionary: names, ids and types of fields, loaded from a file or built in.

#include <stdlib.h>
#include <string.h>

#include <utility>

#include "zelk/RT_FieldMap.h"
#include "zelk/SimpleXMLParser.h"
#include "zelk/private/RT_FieldMapImpl.h"

namespace QUV {

// Loads field definitions from XML and answers lookups by name, id or position. Both create
// functions build an empty map, append one source and let finish_create either publish or discard
// the result. Definitions gather in m_fields in load order, and two indexes hold positions in it.
// One map may be the process-wide default, a plain pointer that does not own its map and has no
// lock, so it should be set before other threads use it.
const RT_FieldMap* default_field_map = nullptr;

namespace {

// Copies the terminator too. s must not be null, and the result is released with delete[].
char* copy_name(const char* s) {
    const size_t n = strlen(s) + 1;
    char* d = new char[n];
    memcpy(d, s, n);
    return d;
}

// Reads leading decimal digits and ignores what follows: "12ab" gives 12, and text without a
// number gives 0.
int read_int(const char* s) { return static_cast<int>(strtol(s, nullptr, 10)); }

bool digit_led(const char* name) { return *name >= '0' && *name <= '9'; }

}  // namespace

FieldInfo::FieldInfo(int id, const char* name, RT_FieldMap::FieldType t)
    : fid(id), fld_name(copy_name(name)), type(t) {}

FieldInfo::FieldInfo(const FieldInfo& o) : fid(o.fid), fld_name(copy_name(o.fld_name)), type(o.type) {}

// The source gives up its name, so its destructor deletes null. Being noexcept lets a growing
// vector move entries instead of copying their names.
FieldInfo::FieldInfo(FieldInfo&& o) noexcept : fid(o.fid), fld_name(o.fld_name), type(o.type) { o.fld_name = nullptr; }

FieldInfo& FieldInfo::operator=(const FieldInfo& o) {
    if (this != &o) {
        // The copy is made before the old name is freed, so a failed allocation leaves this entry
        // intact.
        char* n = copy_name(o.fld_name);
        delete[] fld_name;
        fld_name = n;
        fid = o.fid;
        type = o.type;
    }
    return *this;
}

// Swapping hands the old name to o, whose destructor frees it.
FieldInfo& FieldInfo::operator=(FieldInfo&& o) noexcept {
    std::swap(fid, o.fid);
    std::swap(fld_name, o.fld_name);
    std::swap(type, o.type);
    return *this;
}

FieldInfo::~FieldInfo() { delete[] fld_name; }

// Adds the source's fields to those already loaded, then rebuilds both indexes over the whole
// list. Elements other than Field, and fields lacking a name, id or type, are skipped without an
// error.
void RT_FieldMapImpl::load(SimpleXMLParser& parser) {
    SimpleXMLElement elem;
    while (parser.get_next_element(elem)) {
        if (elem.name != "Field") continue;
        const std::string* name = elem.find_attribute("name");
        const std::string* id = elem.find_attribute("id");
        const std::string* type = elem.find_attribute("type");
        if (!name || !id || !type) continue;
        m_fields.emplace_back(read_int(id->c_str()), name->c_str(),
                              static_cast<RT_FieldMap::FieldType>(read_int(type->c_str())));
    }
    // The name index keeps a name's first definition, the id index an id's last one.
    m_name_map.clear();
    m_id_map.clear();
    // If name A is defined with id 5 and later with id 7, the name leads to 5, yet both ids lead
    // to A. If id 5 is defined as A and later as B, the id leads to B.
    for (unsigned i = 0; i < m_fields.size(); ++i) {
        m_name_map.emplace(m_fields[i].fld_name, i);
        m_id_map[m_fields[i].fid] = i;
    }
}

RT_FieldMap::RT_FieldMap() : m_impl(new RT_FieldMapImpl) {}

RT_FieldMap::~RT_FieldMap() {
    // Keeps get_default from returning a map that no longer exists.
    if (default_field_map == this) default_field_map = nullptr;
    delete m_impl;
}

namespace {

// Owns the map until it returns it. After a failed load the map is deleted, the caller gets null
// and the default stays as it was.
RT_FieldMap* finish_create(RT_FieldMap* map, rt_errno rc, bool mk_default) {
    if (rc != RT_NO_ERROR) {
        delete map;
        return nullptr;
    }
    // The previous default is not deleted: the application may still own and destroy it.
    if (mk_default) RT_FieldMap::set_default(map);
    return map;
}

}  // namespace

RT_FieldMap* RT_FieldMap::create(const char* filename, bool mk_default) {
    RT_FieldMap* map = new RT_FieldMap;
    return finish_create(map, map->append(filename), mk_default);
}

RT_FieldMap* RT_FieldMap::create(const char* data, size_t size, bool mk_default) {
    RT_FieldMap* map = new RT_FieldMap;
    return finish_create(map, map->append(data, size), mk_default);
}

void RT_FieldMap::destroy(RT_FieldMap* map) { delete map; }

// Returns the previous default so that the caller can destroy it; null leaves the process without
// a default.
RT_FieldMap* RT_FieldMap::set_default(const RT_FieldMap* map) {
    const RT_FieldMap* prev = default_field_map;
    default_field_map = map;
    return const_cast<RT_FieldMap*>(prev);
}

const RT_FieldMap* RT_FieldMap::get_default() { return default_field_map; }

rt_errno RT_FieldMap::append(const char* filename) {
    SimpleXMLParser parser;
    // Only a failure to open is reported; a source without a single usable field still counts as
    // loaded.
    if (parser.open(filename) != 0) return RT_E_NOT_FOUND;
    m_impl->load(parser);
    return RT_NO_ERROR;
}

rt_errno RT_FieldMap::append(const char* data, size_t size) {
    SimpleXMLParser parser;
    if ((!data && size) || parser.open_c_str(data, size) != 0) return RT_E_RESOURCE;
    m_impl->load(parser);
    return RT_NO_ERROR;
}

const char* RT_FieldMap::get_name(int fid, const char* default_if_not_found) const {
    IdMap::const_iterator it = m_impl->m_id_map.find(fid);
    return it == m_impl->m_id_map.end() ? default_if_not_found : m_impl->m_fields[it->second].fld_name;
}

// A name that starts with a digit is taken as the id itself, whether or not the map defines it:
// "22" gives 22. Zero means not found.
int RT_FieldMap::get_id(const char* name) const {
    if (!name) return 0;
    if (digit_led(name)) return read_int(name);
    NameMap::const_iterator it = m_impl->m_name_map.find(name);
    return it == m_impl->m_name_map.end() ? 0 : m_impl->m_fields[it->second].fid;
}

int RT_FieldMap::get_id(const char* name, FieldType* type) const {
    FieldType t = RT_NullType;
    int id = 0;
    if (name && digit_led(name)) {
        id = read_int(name);
        // An id the map does not define is still returned, with RT_NullType as its type.
        t = get_type(id);
    } else if (name) {
        NameMap::const_iterator it = m_impl->m_name_map.find(name);
        if (it != m_impl->m_name_map.end()) {
            id = m_impl->m_fields[it->second].fid;
            t = m_impl->m_fields[it->second].type;
        }
    }
    if (type) *type = t;
    return id;
}

RT_FieldMap::FieldType RT_FieldMap::get_type(int fid) const {
    IdMap::const_iterator it = m_impl->m_id_map.find(fid);
    return it == m_impl->m_id_map.end() ? RT_NullType : m_impl->m_fields[it->second].type;
}

unsigned RT_FieldMap::count() const { return static_cast<unsigned>(m_impl->m_fields.size()); }

// Positions follow load order and include repeated definitions, so two positions can give the same
// name.
const char* RT_FieldMap::get_name_by_idx(unsigned idx) const {
    return idx < count() ? m_impl->m_fields[idx].fld_name : nullptr;
}

int RT_FieldMap::get_id_by_idx(unsigned idx) const { return idx < count() ? m_impl->m_fields[idx].fid : 0; }

RT_FieldMap::FieldType RT_FieldMap::get_type_by_idx(unsigned idx) const {
    return idx < count() ? m_impl->m_fields[idx].type : RT_NullType;
}

}  // namespace QUV
