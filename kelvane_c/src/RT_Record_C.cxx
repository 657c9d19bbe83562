// Records through handles: each function checks its handle and pointers and forwards to one
// record operation. A new record is never empty: it holds one placeholder field.

#include <new>

#include "C_util.h"
#include "RT_Message_C.h"

using quvrt_c::holds;
using quvrt_c::put_view;
using quvrt_c::with_code;
using quvrt_c::with_out;

namespace {

// Gives C callers a flat set of functions over records, each working through a handle whose ptr
// leads to the C++ object. The public constructors meet in new_record_handle, the functions that
// fill a field handle meet in record_view, and most others lean on shared quvrt_c helpers. Apart
// from the constructors, answers travel through out parameters, while the bool return speaks about
// the call itself. A handle owns its record, so both are freed together. Field iteration uses a
// separate handle that is created first, placed with begin or end, then advanced and tested.
QUV::RT_Record* new_placeholder_record() {
    QUV::RT_Message temp;
    // Id -1 is kept as 65535, its 16-bit form.
    temp.append(-1, "");
    return new QUV::RT_Record(temp);
}

// Picks the source in a fixed order: a record, then a message, then the placeholder. A null source
// is a normal case, not a failure, so callers can pass the result of a handle check directly.
RTRecordHandle* new_record_handle(const QUV::RT_Record* from_rec, const QUV::RT_Message* from_msg) noexcept {
    return quvrt_c::make_handle<RTRecordHandle>([&] {
        if (from_rec) return new QUV::RT_Record(*from_rec);
        // A message without fields counts as no source and falls through to the placeholder.
        if (from_msg && !from_msg->empty()) return new QUV::RT_Record(*from_msg);
        return new_placeholder_record();
    });
}

// The shared path for getters that hand out a field. Both handles are tested before f runs, so a
// refused call leaves out as it was.
template <class F>
bool record_view(const RTRecordHandle* h, RTFieldHandle* out, F f) noexcept {
    if (!holds(h) || !holds(out)) return false;
    // The cast makes f see a const record, so only const members can be called. If f returns a
    // temporary, it lives until the end of this statement.
    put_view(out, f(static_cast<const QUV::RT_Record&>(*h->ptr)));
    return true;
}

}  // namespace

extern "C" {

RTRecordHandle* RT_Record_new(void) { return new_record_handle(nullptr, nullptr); }

RTRecordHandle* RT_Record_new_from_msg(const RTMessageHandle* msg) {
    // An unusable message handle becomes a null source, so the caller gets a placeholder record
    // and not NULL.
    return new_record_handle(nullptr, holds(msg) ? msg->ptr : nullptr);
}

RTRecordHandle* RT_Record_new_copy(const RTRecordHandle* other) {
    // As with messages, an unusable handle yields a placeholder record here.
    return new_record_handle(holds(other) ? other->ptr : nullptr, nullptr);
}

RTRecordHandle* RT_Record_new_impl(const QUV::RT_Record* rec) {
    // Unlike the two constructors above, a null pointer gives NULL and no placeholder.
    if (!rec) return nullptr;
    return new_record_handle(rec, nullptr);
}

void RT_Record_delete(RTRecordHandle* h) {
    if (!h) return;
    // The record goes first because its address is read from the handle. A handle with a null ptr
    // is accepted, since deleting null does nothing.
    delete h->ptr;
    delete h;
}

bool RT_Record_get_key_str(const RTRecordHandle* h, int* key_len_out, const char** key_out) {
    // This function takes the length before the text, the reverse of the other text getters here,
    // so the two are swapped on the way to text_and_len.
    return quvrt_c::text_and_len(h, key_out, key_len_out, &QUV::RT_Record::get_key);
}

bool RT_Record_get_key(const RTRecordHandle* h, RTFieldHandle* key_out) {
    return record_view(h, key_out, [](const QUV::RT_Record& r) { return r.get_key(); });
}

bool RT_Record_set(RTRecordHandle* h, int fid, const char* value, int value_len, rt_errno_c* err_out) {
    // The null test comes first and short-circuits, so err_out stays unwritten when value is null.
    // The length is passed on as given.
    return value && with_code(h, err_out, [&](QUV::RT_Record& r) { return r.set(fid, value, value_len); });
}

bool RT_Record_set_field(RTRecordHandle* h, int fid, const RTFieldHandle* fld, rt_errno_c* err_out) {
    // The field must be tested before the lambda dereferences it; on refusal err_out is not
    // written.
    if (!holds(fld)) return false;
    return with_code(h, err_out, [&](QUV::RT_Record& r) { return r.set(fid, *fld->ptr); });
}

bool RT_Record_set_fidfield(RTRecordHandle* h, const RTFidFieldHandle* fld, rt_errno_c* err_out) {
    if (!holds(fld)) return false;
    return with_code(h, err_out, [&](QUV::RT_Record& r) { return r.set(*fld->ptr); });
}

bool RT_Record_get(const RTRecordHandle* h, int fid, const char** value_out, int* value_size_out) {
    // The result reports on the arguments alone. It is true even if the record lacks fid, so
    // callers must look at value_out.
    if (!holds(h) || !value_out || !value_size_out) return false;
    *value_out = h->ptr->get(fid, value_size_out);
    return true;
}

bool RT_Record_get_field(const RTRecordHandle* h, int fid, RTFieldHandle* fld_out) {
    return record_view(h, fld_out, [&](const QUV::RT_Record& r) { return r.get(fid); });
}

bool RT_Record_get_by_idx(const RTRecordHandle* h, int idx, int* fid_out, const char** value_out, int* val_len_out) {
    if (!holds(h) || !fid_out || !value_out || !val_len_out) return false;
    *value_out = h->ptr->get_by_idx(idx, fid_out, val_len_out);
    return true;
}

bool RT_Record_get_fidfield_by_idx(const RTRecordHandle* h, int idx, RTFidFieldHandle* fidfield_out) {
    // The target handle must already hold an object, because the field is assigned into it and no
    // new one is made.
    if (!holds(h) || !holds(fidfield_out)) return false;
    *fidfield_out->ptr = h->ptr->get_by_idx(idx);
    return true;
}

bool RT_Record_count(const RTRecordHandle* h, int* out) {
    return with_out(h, out, [](const QUV::RT_Record& r) { return r.count(); });
}

bool RT_Record_exists(const RTRecordHandle* h, int fid, bool* out) {
    return with_out(h, out, [&](const QUV::RT_Record& r) { return r.exists(fid); });
}

bool RT_Record_empty(const RTRecordHandle* h, bool* out) {
    return with_out(h, out, [](const QUV::RT_Record& r) { return r.empty(); });
}

bool RT_Record_is_stale(const RTRecordHandle* h, bool* out) {
    return with_out(h, out, [](const QUV::RT_Record& r) { return r.is_stale(); });
}

bool RT_Record_is_permissioned(const RTRecordHandle* h, bool* out) {
    return with_out(h, out, [](const QUV::RT_Record& r) { return r.is_permissioned(); });
}

bool RT_Record_get_permissions(const RTRecordHandle* h, const char** value_out, int* value_len_out) {
    return quvrt_c::text_and_len(h, value_out, value_len_out, &QUV::RT_Record::get_permissions);
}

bool RT_Record_get_permissions_field(const RTRecordHandle* h, RTFieldHandle* out) {
    return record_view(h, out, [](const QUV::RT_Record& r) { return r.get_permissions(); });
}

bool RT_Record_get_stale_reason(const RTRecordHandle* h, const char** value_out, int* value_len_out) {
    return quvrt_c::text_and_len(h, value_out, value_len_out, &QUV::RT_Record::get_stale_reason);
}

bool RT_Record_get_stale_reason_field(const RTRecordHandle* h, RTFieldHandle* out) {
    return record_view(h, out, [](const QUV::RT_Record& r) { return r.get_stale_reason(); });
}

// The nothrow form returns NULL when memory runs out, so no exception crosses into C code.
RecordIteratorHandle* RT_Record_field_iterator_new(void) { return new (std::nothrow) RecordIteratorHandle; }

void RT_Record_field_iterator_delete(RecordIteratorHandle* it) { delete it; }

bool RT_Record_begin(const RTRecordHandle* h, RecordIteratorHandle* it_out) {
    // The last argument selects the place: false for the first field, true for the end position.
    return quvrt_c::iterator_place(h, it_out, false);
}

bool RT_Record_end(const RTRecordHandle* h, RecordIteratorHandle* it_out) {
    return quvrt_c::iterator_place(h, it_out, true);
}

bool RT_Record_field_iterator_next(RecordIteratorHandle* it) { return quvrt_c::iterator_next(it); }

bool RT_Record_field_iterator_get_field(const RecordIteratorHandle* it, RTFidFieldHandle* out) {
    return quvrt_c::iterator_get_field(it, out);
}

bool RT_Record_field_iterator_is_end(const RecordIteratorHandle* it, const RTRecordHandle* rec, bool* is_end) {
    return quvrt_c::iterator_is_end(it, rec, is_end);
}

// Unlike messages: two NULL iterators, or two never positioned, are equal.
bool RT_Record_field_iterator_equals(const RecordIteratorHandle* it, const RecordIteratorHandle* other, bool* out) {
    // With two null iterators out receives true but the function still returns false, so the
    // return value alone does not tell the whole result.
    if (!it && !other && out) {
        *out = true;
        return false;
    }
    if (!it || !other || !out) return false;
    // A positioned iterator never equals an unpositioned one. Positions are compared only when
    // both flags agree.
    if (it->initialized != other->initialized)
        *out = false;
    else
        *out = it->ptr == other->ptr;
    return true;
}

void RT_Record_to_string(const RTRecordHandle* h, char** string_out, int* val_len_out) {
    quvrt_c::dump_to_text(h, string_out, val_len_out);
}

}  // extern "C"
