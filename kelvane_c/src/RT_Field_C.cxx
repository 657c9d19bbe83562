// Field views, field dictionaries, requests and key-and-counter pairs through handles.

#include <new>
#include <utility>

#include "C_util.h"
#include "RT_Field_C.h"
#include "RT_Message_C.h"

using quvrt_c::holds;
using quvrt_c::make_handle;
using quvrt_c::put_enum;
using quvrt_c::with_handle;
using quvrt_c::with_out;

namespace {

// A pair counts as usable only when its impl is set as well, so the copy, move and getter
// functions below ask this instead of holds alone.
bool holds_pair(const KeyCounterHandle* k) { return holds(k) && k->ptr->impl; }

// Used for names and keys that may arrive as null, so that the library constructors get a real C
// string and not a null pointer.
const char* or_empty(const char* s) { return s ? s : ""; }

}  // namespace

extern "C" {

RTFieldHandle* RT_Field_new(void) {
    return make_handle<RTFieldHandle>([] { return new QUV::RT_Field(); });
}

// str and sz go to the constructor as given; neither a null str nor the sign of sz is checked
// here.
RTFieldHandle* RT_Field_new_args(const char* str, int sz) {
    return make_handle<RTFieldHandle>([&] { return new QUV::RT_Field(str, sz); });
}

// Works in one direction despite its name: other arrives by value and overwrites f, and the old
// content of f is not handed back. A view with a null ptr is ignored, so this call cannot blank a
// field.
void RT_Field_swap(RTFieldHandle* f, RTFieldView other) {
    if (!holds(f) || !other.ptr) return;
    *f->ptr = QUV::RT_Field(other.ptr, other.size);
}

// The handle owns its field. The field goes first because its address is read from the handle. A
// handle whose ptr is null is fine, since deleting null does nothing.
void RT_Field_delete(RTFieldHandle* h) {
    if (!h) return;
    delete h->ptr;
    delete h;
}

// Unlike RT_Field_swap, a null str is not ignored: the field is rebuilt from whatever str and size
// are given. False means only that the handle holds no field.
bool RT_Field_set_str(RTFieldHandle* f, const char* str, int size) {
    if (!holds(f)) return false;
    *f->ptr = QUV::RT_Field(str, size);
    return true;
}

// Hands out the field's own pointer and size; no copy of the text is made. All arguments are
// checked before the first write, so on false both outputs keep their old values.
bool RT_Field_str(const RTFieldHandle* f, const char** str_out, int* size_out) {
    if (!holds(f) || !str_out || !size_out) return false;
    *str_out = f->ptr->ptr;
    *size_out = f->ptr->size;
    return true;
}

// The lambda yields only the number, so this wrapper adds no separate sign for text that is not
// numeric. The other conversions below work the same way.
bool RT_Field_to_int(const RTFieldHandle* f, int* out) {
    return with_out(f, out, [](const QUV::RT_Field& v) { return v.to_int(); });
}

bool RT_Field_to_uint(const RTFieldHandle* f, unsigned* out) {
    return with_out(f, out, [](const QUV::RT_Field& v) { return v.to_uint(); });
}

bool RT_Field_to_double(const RTFieldHandle* f, double* out) {
    return with_out(f, out, [](const QUV::RT_Field& v) { return v.to_double(); });
}

bool RT_Field_to_int64(const RTFieldHandle* f, int64_t* out) {
    return with_out(f, out, [](const QUV::RT_Field& v) { return v.to_int64(); });
}

bool RT_Field_to_uint64(const RTFieldHandle* f, uint64_t* out) {
    return with_out(f, out, [](const QUV::RT_Field& v) { return v.to_uint64(); });
}

bool RT_Field_empty(const RTFieldHandle* f, bool* out) {
    return with_out(f, out, [](const QUV::RT_Field& v) { return v.empty(); });
}

RTFidFieldHandle* RT_FidField_new(void) {
    return make_handle<RTFidFieldHandle>([] { return new QUV::RT_FidField(); });
}

// A missing or empty fld is not an error: a default field takes its place and fid is still kept.
// The view is settled before the allocation, so the lambda has a single case to handle.
RTFidFieldHandle* RT_FidField_new_from_field(int fid, const RTFieldHandle* fld) {
    const QUV::RT_Field view = holds(fld) ? *fld->ptr : QUV::RT_Field();
    return make_handle<RTFidFieldHandle>([&] { return new QUV::RT_FidField(fid, view); });
}

// Replaces the id and the data together. RT_Field_swap skips a view with a null ptr, but here such
// a view is still stored, along with its fid.
void RT_FidField_swap(RTFidFieldHandle* h, RTFidFieldView other) {
    if (!holds(h)) return;
    *h->ptr = QUV::RT_FidField(other.fid, QUV::RT_Field(other.data.ptr, other.data.size));
}

void RT_FidField_delete(RTFidFieldHandle* h) {
    if (!h) return;
    delete h->ptr;
    delete h;
}

bool RT_FidField_fid(const RTFidFieldHandle* h, int* out) {
    if (!holds(h) || !out) return false;
    *out = h->ptr->fid;
    return true;
}

// out must be a handle that already holds a field, for example one from RT_Field_new; it is filled
// here, not created.
bool RT_FidField_data(const RTFidFieldHandle* h, RTFieldHandle* out) {
    if (!holds(h) || !holds(out)) return false;
    const QUV::RT_Field& v = h->ptr->data;
    RT_Field_swap(out, RTFieldView{v.ptr, v.size});
    return true;
}

// Failure shows in two ways. A null return means that the handle itself could not be allocated; a
// handle with a null ptr means that the dictionary could not be created. In the second case the
// caller still has to pass the handle to RT_FieldMap_destroy.
RTFieldMapHandle* RT_FieldMap_create(const char* filename) {
    // The nothrow form turns lack of memory into a null result, so no exception leaves this C
    // function from here.
    RTFieldMapHandle* h = new (std::nothrow) RTFieldMapHandle;
    if (!h) return nullptr;
    try {
        h->ptr = QUV::RT_FieldMap::create(or_empty(filename), false);
    } catch (...) {
        // When create throws, the assignment above never happens. Setting null explicitly lets
        // RT_FieldMap_destroy see that there is no dictionary to release.
        h->ptr = nullptr;
    }
    return h;
}

// Reports failure in the same two ways as RT_FieldMap_create: no handle at all, or a handle with a
// null ptr.
RTFieldMapHandle* RT_FieldMap_create_from_data(const char* map_data, size_t map_size) {
    RTFieldMapHandle* h = new (std::nothrow) RTFieldMapHandle;
    if (!h) return nullptr;
    try {
        // A null map_data forces the size to 0, so a call with null and 64 reaches create as null
        // and 0, and no length is claimed for data that is absent.
        h->ptr = QUV::RT_FieldMap::create(map_data, map_data ? map_size : 0, false);
    } catch (...) {
        h->ptr = nullptr;
    }
    return h;
}

void RT_FieldMap_destroy(RTFieldMapHandle* h) {
    if (!h) return;
    // A dictionary made by RT_FieldMap::create is given back through its matching destroy, not
    // with delete as the other handles do. The test covers handles whose creation failed.
    if (h->ptr) QUV::RT_FieldMap::destroy(h->ptr);
    delete h;
}

// A null filename is refused before with_code runs, so out is not written. RT_FieldMap_create
// differs here: it replaces a null name with an empty one.
bool RT_FieldMap_append_file(RTFieldMapHandle* h, const char* filename, rt_errno_c* out) {
    return filename && quvrt_c::with_code(h, out, [&](QUV::RT_FieldMap& m) { return m.append(filename); });
}

// Only a null map_data is refused here; a map_size of 0 is passed on, and the library's append
// decides what it means.
bool RT_FieldMap_append_data(RTFieldMapHandle* h, const char* map_data, size_t map_size, rt_errno_c* out) {
    return map_data &&
           quvrt_c::with_code(h, out, [&](QUV::RT_FieldMap& m) { return m.append(map_data, map_size); });
}

// The default has to be a non-null string, because the function called here returns false for a
// null one.
bool RT_FieldMap_get_name(const RTFieldMapHandle* h, int fid, const char** out) {
    return RT_FieldMap_get_name_or_default(h, fid, "", out);
}

bool RT_FieldMap_get_name_or_default(const RTFieldMapHandle* h, int fid, const char* default_if_not_found,
                                     const char** out) {
    if (!holds(h) || !default_if_not_found || !out) return false;
    *out = h->ptr->get_name(fid, default_if_not_found);
    return true;
}

// True says that the lookup was made, not that the name is known: whatever get_id returns is
// stored in out.
bool RT_FieldMap_get_id(const RTFieldMapHandle* h, const char* name, int* out) {
    if (!holds(h) || !name || !out) return false;
    *out = h->ptr->get_id(name);
    return true;
}

bool RT_FieldMap_get_id_and_type(const RTFieldMapHandle* h, const char* name, FieldType* type, int* out) {
    if (!holds(h) || !name || !type || !out) return false;
    // The library writes its own enum type, so a local receives it before the conversion to the C
    // type. The starting value keeps the result defined even if get_id leaves t alone.
    QUV::RT_FieldMap::FieldType t = QUV::RT_FieldMap::RT_NullType;
    *out = h->ptr->get_id(name, &t);
    put_enum(type, t);
    return true;
}

bool RT_FieldMap_get_type(const RTFieldMapHandle* h, int fid, FieldType* out) {
    if (!holds(h) || !out) return false;
    put_enum(out, h->ptr->get_type(fid));
    return true;
}

bool RT_FieldMap_count(const RTFieldMapHandle* h, unsigned* out) {
    if (!holds(h) || !out) return false;
    *out = h->ptr->count();
    return true;
}

// idx is not compared with RT_FieldMap_count here, so true does not prove that idx names an entry.
// The other two lookups by index follow the same rule.
bool RT_FieldMap_get_name_by_idx(const RTFieldMapHandle* h, unsigned idx, const char** out) {
    if (!holds(h) || !out) return false;
    *out = h->ptr->get_name_by_idx(idx);
    return true;
}

bool RT_FieldMap_get_id_by_idx(const RTFieldMapHandle* h, unsigned idx, int* out) {
    if (!holds(h) || !out) return false;
    *out = h->ptr->get_id_by_idx(idx);
    return true;
}

bool RT_FieldMap_get_type_by_idx(const RTFieldMapHandle* h, unsigned idx, FieldType* out) {
    if (!holds(h) || !out) return false;
    put_enum(out, h->ptr->get_type_by_idx(idx));
    return true;
}

RTRequestHandle* RT_Request_default_new(void) {
    return make_handle<RTRequestHandle>([] { return new QUV::RT_Request(); });
}

// A null or empty source gives a default request and not null, so a null result does not point to
// a bad source.
RTRequestHandle* RT_Request_new_copy(const RTRequestHandle* other) {
    if (!holds(other)) return RT_Request_default_new();
    return make_handle<RTRequestHandle>([&] { return new QUV::RT_Request(*other->ptr); });
}

// Shorthand for RT_Request_new_args with no snapshot, the unknown symbol type, and neither options
// nor token.
RTRequestHandle* RT_Request_new(const char* service, const char* key) {
    return RT_Request_new_args(service, key, false, SYMBOL_TYPE_UNKNOWN, nullptr, nullptr);
}

// Null is treated in two ways: service and key become empty strings, while options and auth_token
// reach the constructor as null.
RTRequestHandle* RT_Request_new_args(const char* service, const char* key, bool snapshot_only,
                                     RTRequest_SymbolType symbol_type, const char* options, const char* auth_token) {
    // The value is checked as a plain int because a C caller can put any number into the enum. The
    // cast to the C++ type comes only after the check, and an unnamed value returns null before
    // anything is allocated.
    const int symbols = quvrt_c::enum_arg(symbol_type);
    if (!quvrt_c::named_symbol_type(symbols)) return nullptr;
    return make_handle<RTRequestHandle>([&] {
        return new QUV::RT_Request(or_empty(service), or_empty(key), snapshot_only,
                                   static_cast<QUV::RT_Request::SymbolType>(symbols), options, auth_token);
    });
}

void RT_Request_delete(RTRequestHandle* req) {
    if (!req) return;
    delete req->ptr;
    delete req;
}

// The null test comes first, so a null service returns false and leaves the request alone. An
// empty string passes the test and reaches the setter. The key, options and auth setters do the
// same.
bool RT_Request_set_service(RTRequestHandle* req, const char* service) {
    return service && with_handle(req, [&](QUV::RT_Request& r) { r.set_service(service); });
}

bool RT_Request_set_key(RTRequestHandle* req, const char* key) {
    return key && with_handle(req, [&](QUV::RT_Request& r) { r.set_key(key); });
}

bool RT_Request_set_options(RTRequestHandle* req, const char* options) {
    return options && with_handle(req, [&](QUV::RT_Request& r) { r.set_options(options); });
}

bool RT_Request_set_auth(RTRequestHandle* req, const char* auth) {
    return auth && with_handle(req, [&](QUV::RT_Request& r) { r.set_auth(auth); });
}

bool RT_Request_set_snapshot(RTRequestHandle* req, bool snapshot_only) {
    return with_handle(req, [&](QUV::RT_Request& r) { r.set_snapshot(snapshot_only); });
}

// A type beyond the named ones is an argument the request cannot take: refused, nothing changes.
bool RT_Request_set_type(RTRequestHandle* req, RTRequest_ReqType type) {
    const int t = quvrt_c::enum_arg(type);
    if (!quvrt_c::named_request_type(t)) return false;
    return with_handle(req, [&](QUV::RT_Request& r) { r.set_type(static_cast<QUV::RT_Request::ReqType>(t)); });
}

// Checks before it casts, as RT_Request_set_type does: an unnamed value returns false and the old
// symbol type stays.
bool RT_Request_set_symbol_type(RTRequestHandle* req, RTRequest_SymbolType type) {
    const int t = quvrt_c::enum_arg(type);
    if (!quvrt_c::named_symbol_type(t)) return false;
    return with_handle(req,
                       [&](QUV::RT_Request& r) { r.set_symbol_type(static_cast<QUV::RT_Request::SymbolType>(t)); });
}

// The four text getters share one helper and differ only in the member function they name, so a
// new text property needs just another line like this.
bool RT_Request_get_service(const RTRequestHandle* req, const char** service_out, int* len_out) {
    return quvrt_c::text_and_len(req, service_out, len_out, &QUV::RT_Request::get_service);
}

bool RT_Request_get_key(const RTRequestHandle* req, const char** key_out, int* len_out) {
    return quvrt_c::text_and_len(req, key_out, len_out, &QUV::RT_Request::get_key);
}

bool RT_Request_get_options(const RTRequestHandle* req, const char** options_out, int* len_out) {
    return quvrt_c::text_and_len(req, options_out, len_out, &QUV::RT_Request::get_options);
}

bool RT_Request_get_auth(const RTRequestHandle* req, const char** auth_out, int* len_out) {
    return quvrt_c::text_and_len(req, auth_out, len_out, &QUV::RT_Request::get_auth);
}

// Derived from the request type and not from a flag of its own: true is stored for
// REQUEST_TYPE_SNAP and false for every other type.
bool RT_Request_is_snapshot(const RTRequestHandle* req, bool* out) {
    if (!holds(req) || !out) return false;
    *out = req->ptr->get_type() == QUV::RT_Request::REQUEST_TYPE_SNAP;
    return true;
}

bool RT_Request_get_type(const RTRequestHandle* req, RTRequest_ReqType* type) {
    if (!holds(req) || !type) return false;
    put_enum(type, req->ptr->get_type());
    return true;
}

bool RT_Request_get_symbol_type(const RTRequestHandle* req, RTRequest_SymbolType* type) {
    if (!holds(req) || !type) return false;
    put_enum(type, req->ptr->get_symbol_type());
    return true;
}

bool RT_Request_is_extended_req(const RTRequestHandle* req, bool* out) {
    if (!holds(req) || !out) return false;
    *out = req->ptr->is_extended_req();
    return true;
}

// There is no return value, so a caller can judge the outcome only by the two outputs.
void RT_Request_to_string(const RTRequestHandle* req, char** str_out, int* val_len_out) {
    quvrt_c::dump_to_text(req, str_out, val_len_out);
}

KeyCounterHandle* KeyCounter_new(void) {
    return make_handle<KeyCounterHandle>([] { return new QUV::KeyCounter(); });
}

KeyCounterHandle* KeyCounter_new_from_args(const char* key, const char* counter) {
    return make_handle<KeyCounterHandle>([&] { return new QUV::KeyCounter(or_empty(key), or_empty(counter)); });
}

// A source without a usable pair gives a new default pair, not null. RT_Request_new_copy treats a
// missing source the same way.
KeyCounterHandle* KeyCounter_new_copy(const KeyCounterHandle* other) {
    if (!holds_pair(other)) return KeyCounter_new();
    return make_handle<KeyCounterHandle>([&] { return new QUV::KeyCounter(*other->ptr); });
}

// Only the content of the pair is moved. The other handle and its object are not freed here, so
// the caller still has to pass that handle to KeyCounter_delete.
KeyCounterHandle* KeyCounter_new_move(KeyCounterHandle* other) {
    if (!holds_pair(other)) return KeyCounter_new();
    return make_handle<KeyCounterHandle>([&] { return new QUV::KeyCounter(std::move(*other->ptr)); });
}

// Tests only for a null handle and not with holds_pair, so that a pair without an impl is freed
// too.
void KeyCounter_delete(KeyCounterHandle* k) {
    if (!k) return;
    delete k->ptr;
    delete k;
}

// On false, key is left as it was, so the caller must look at the result before using the pointer.
bool KeyCounter_get_key(const KeyCounterHandle* k, const char** key) {
    if (!holds_pair(k) || !key) return false;
    *key = k->ptr->get_key();
    return true;
}

bool KeyCounter_get_counter(const KeyCounterHandle* k, const char** counter) {
    if (!holds_pair(k) || !counter) return false;
    *counter = k->ptr->get_counter();
    return true;
}

}  // extern "C"
