#ifndef ZELK_JQX_H
#define ZELK_JQX_H

#include <stddef.h>

#include "zelk/export.h"
#include "zelk/rt_errno.h"

namespace QUV {

// Static facade of the library. Here: the process-wide property store.
class ZELK_API JQX {
public:
    static const size_t MAX_PROPERTY_SIZE = 256;

    // Copies the property's value (or `def_val`, or an empty text) into `dest`, a buffer of
    // MAX_PROPERTY_SIZE bytes, cut to 255 characters and zero-filled; returns its length.
    static size_t get_property(const char* name, char* dest, const char* def_val);
    // Stores one value (empty for null), unexpanded.
    static void set_property(const char* name, const char* value);
    // Reads a configuration source into the store with expansion; RT_E_NOT_FOUND when the
    // source cannot be read, in which case the store keeps what it had.
    static rt_errno load_properties(const char* uri, bool append);

private:
    JQX();
};

}  // namespace QUV

#endif
