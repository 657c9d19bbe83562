#ifndef ZELK_DETAIL_RT_FIELD_INL_H
#define ZELK_DETAIL_RT_FIELD_INL_H

// Text dumps of field views, written into log records and handed to applications.

#include <ostream>
#include <string>

#include "zelk/RT_FieldMap.h"

namespace QUV {

// Numbers are plain decimal whatever the stream's locale: the application's may group digits.
inline std::ostream& operator<<(std::ostream& os, const RT_Field& v) {
    os << "Val = ";
    if (!v.ptr) return os << "{#NF#} Size=0";
    if (v.size <= 0) return os << "{} Size = 0";
    os.write(v.ptr, v.size);
    return os << " Size=" << std::to_string(v.size);
}

inline std::ostream& operator<<(std::ostream& os, const RT_FidField& f) {
    const RT_FieldMap* map = RT_FieldMap::get_default();
    os << (map ? map->get_name(f.fid, "????") : "{NOMAP}") << '[' << std::to_string(f.fid) << "] ";
    return os << f.data;
}

}  // namespace QUV

#endif
