#ifndef ZELK_DETAIL_FIELD_ITERATOR_H
#define ZELK_DETAIL_FIELD_ITERATOR_H

// Forward iteration over the fields of anything that hands them out by index: messages and
// records. Positions compare by index alone, so a default one equals one at index 255.

#include "zelk/RT_Field.h"

namespace QUV {
namespace detail {

template <class Owner>
class FieldIterator {
public:
    typedef RT_FidField value_type;

    FieldIterator() : owner(nullptr), idx(255) {}
    FieldIterator(const Owner* o, int i) : owner(o), idx(i) { fetch(); }

    const RT_FidField& operator*() const { return field; }
    const RT_FidField* operator->() const { return &field; }
    FieldIterator operator++() {
        ++idx;
        fetch();
        return *this;
    }
    FieldIterator operator++(int) {
        FieldIterator old(*this);
        ++idx;
        fetch();
        return old;
    }
    bool operator==(const FieldIterator& o) const { return idx == o.idx; }
    bool operator!=(const FieldIterator& o) const { return idx != o.idx; }

private:
    void fetch() { field = owner ? owner->get_by_idx(idx) : RT_FidField(); }

    const Owner* owner;
    RT_FidField field;
    int idx;
};

}  // namespace detail
}  // namespace QUV

#endif
