// Messages through handles: each function checks its handle and pointers and forwards to one
// message operation.

#include <new>

#include "C_util.h"
#include "RT_Message_C.h"

using quvrt_c::holds;
using quvrt_c::make_handle;
using quvrt_c::put_view;
using quvrt_c::put_code;
using quvrt_c::text_and_len;
using quvrt_c::with_code;
using quvrt_c::with_handle;
using quvrt_c::with_out;

extern "C" {

// Passing null selects the branch of RT_Message_new_copy that builds a default message.
RTMessageHandle* RT_Message_new(void) { return RT_Message_new_copy(nullptr); }

// A null or empty source gives a default message. Both constructors sit inside the lambda, so the
// two cases share the one make_handle call.
RTMessageHandle* RT_Message_new_copy(const RTMessageHandle* other) {
    return make_handle<RTMessageHandle>(
        [&] { return holds(other) ? new QUV::RT_Message(*other->ptr) : new QUV::RT_Message(); });
}

// Here null gives null, not a blank message as in RT_Message_new_copy. The handle gets its own
// copy, so deleting the handle does not delete msg.
RTMessageHandle* RT_Message_new_impl(const QUV::RT_Message* msg) {
    if (!msg) return nullptr;
    return make_handle<RTMessageHandle>([&] { return new QUV::RT_Message(*msg); });
}

// The message must go before the handle, which holds the only address used to free it.
void RT_Message_delete(RTMessageHandle* m) {
    if (!m) return;
    delete m->ptr;
    delete m;
}

// The flag setters are independent at this level: each forwards one value, and none adjusts
// another flag to match.
bool RT_Message_set_aggregatable(RTMessageHandle* h, bool is_aggregatable) {
    return with_handle(h, [&](QUV::RT_Message& m) { m.set_aggregatable(is_aggregatable); });
}

bool RT_Message_set_aggregated(RTMessageHandle* h, bool is_aggregated) {
    return with_handle(h, [&](QUV::RT_Message& m) { m.set_aggregated(is_aggregated); });
}

bool RT_Message_set_response_flag(RTMessageHandle* h, bool is_initial_response) {
    return with_handle(h, [&](QUV::RT_Message& m) { m.set_response_flag(is_initial_response); });
}

bool RT_Message_set_complete(RTMessageHandle* h, bool is_complete) {
    return with_handle(h, [&](QUV::RT_Message& m) { m.set_complete(is_complete); });
}

bool RT_Message_set_close(RTMessageHandle* h, bool is_closed) {
    return with_handle(h, [&](QUV::RT_Message& m) { m.set_close(is_closed); });
}

bool RT_Message_is_aggregatable(const RTMessageHandle* h, bool* out) {
    return with_out(h, out, [](const QUV::RT_Message& m) { return m.is_aggregatable(); });
}

bool RT_Message_is_aggregated(const RTMessageHandle* h, bool* out) {
    return with_out(h, out, [](const QUV::RT_Message& m) { return m.is_aggregated(); });
}

bool RT_Message_is_response(const RTMessageHandle* h, bool* out) {
    return with_out(h, out, [](const QUV::RT_Message& m) { return m.is_response(); });
}

bool RT_Message_is_complete(const RTMessageHandle* h, bool* out) {
    return with_out(h, out, [](const QUV::RT_Message& m) { return m.is_complete(); });
}

bool RT_Message_is_closed(const RTMessageHandle* h, bool* out) {
    return with_out(h, out, [](const QUV::RT_Message& m) { return m.is_closed(); });
}

// This interface has no setter for the update state; it can only be read.
bool RT_Message_is_update(const RTMessageHandle* h, bool* out) {
    return with_out(h, out, [](const QUV::RT_Message& m) { return m.is_update(); });
}

bool RT_Message_is_stale(const RTMessageHandle* h, bool* out) {
    return with_out(h, out, [](const QUV::RT_Message& m) { return m.is_stale(); });
}

bool RT_Message_is_error(const RTMessageHandle* h, bool* out) {
    return with_out(h, out, [](const QUV::RT_Message& m) { return m.is_error(); });
}

bool RT_Message_is_permissioned(const RTMessageHandle* h, bool* out) {
    return with_out(h, out, [](const QUV::RT_Message& m) { return m.is_permissioned(); });
}

bool RT_Message_set_key(RTMessageHandle* h, const char* key_val) {
    return key_val && with_handle(h, [&](QUV::RT_Message& m) { m.set_key(key_val); });
}

bool RT_Message_set_permissions(RTMessageHandle* h, const char* perm) {
    return perm && with_handle(h, [&](QUV::RT_Message& m) { m.set_permissions(perm); });
}

// A reason is required even when is_stale is false. Clearing the mark with a null rsn returns
// false and changes nothing, so pass some string, such as an empty one.
bool RT_Message_set_stale(RTMessageHandle* h, bool is_stale, const char* rsn) {
    return rsn && with_handle(h, [&](QUV::RT_Message& m) { m.set_stale(is_stale, rsn); });
}

// Error codes go beyond the named ones (system error numbers, codes the library handed out):
// any int is carried as it is.
bool RT_Message_set_error(RTMessageHandle* h, rt_errno_c err, const char* error_desc) {
    const int code = quvrt_c::enum_arg(err);
    // The code and its text are set in one call. With a null error_desc neither is stored, and the
    // message keeps its earlier error state.
    return error_desc &&
           with_handle(h, [&](QUV::RT_Message& m) { m.set_error(static_cast<QUV::rt_errno>(code), error_desc); });
}

// Only a null key_val is refused here. key_len is handed on as given, so a zero or negative length
// is left to the library. The other setters that take a length do the same.
bool RT_Message_set_key_len(RTMessageHandle* h, const char* key_val, int key_len) {
    return key_val && with_handle(h, [&](QUV::RT_Message& m) { m.set_key(key_val, key_len); });
}

bool RT_Message_set_permissions_len(RTMessageHandle* h, const char* perm, int perm_len) {
    return perm && with_handle(h, [&](QUV::RT_Message& m) { m.set_permissions(perm, perm_len); });
}

// As in RT_Message_set_stale, rsn must not be null even when the mark is being cleared.
bool RT_Message_set_stale_len(RTMessageHandle* h, bool is_stale, const char* rsn, int rsn_len) {
    return rsn && with_handle(h, [&](QUV::RT_Message& m) { m.set_stale(is_stale, rsn, rsn_len); });
}

bool RT_Message_set_error_len(RTMessageHandle* h, rt_errno_c err, const char* error_desc, int desc_len) {
    // Any int is accepted here too, as in RT_Message_set_error; no check for named values follows.
    const int code = quvrt_c::enum_arg(err);
    return error_desc && with_handle(h, [&](QUV::RT_Message& m) {
               m.set_error(static_cast<QUV::rt_errno>(code), error_desc, desc_len);
           });
}

// Stores the pointer that the message returns, without a length; RT_Message_get_key_len gives
// both.
bool RT_Message_get_key(const RTMessageHandle* h, const char** key_out) {
    return with_out(h, key_out, [](const QUV::RT_Message& m) { return m.get_key(); });
}

bool RT_Message_get_permissions(const RTMessageHandle* h, const char** perms_out) {
    return with_out(h, perms_out, [](const QUV::RT_Message& m) { return m.get_permissions(); });
}

bool RT_Message_get_stale_reason(const RTMessageHandle* h, const char** rsn_out) {
    return with_out(h, rsn_out, [](const QUV::RT_Message& m) { return m.get_stale_reason(); });
}

bool RT_Message_get_error_description(const RTMessageHandle* h, const char** desc_out) {
    return with_out(h, desc_out, [](const QUV::RT_Message& m) { return m.get_error_description(); });
}

// Written out by hand because the library's error type and the C one are different types, so the
// value has to pass through put_code.
bool RT_Message_get_error(const RTMessageHandle* h, rt_errno_c* error_out) {
    if (!holds(h) || !error_out) return false;
    put_code(error_out, h->ptr->get_error());
    return true;
}

// The getter is passed by name, and the helper fills both the text and its length. The three
// getters below differ only in that name.
bool RT_Message_get_key_len(const RTMessageHandle* h, const char** key_out, int* key_len_out) {
    return text_and_len(h, key_out, key_len_out, &QUV::RT_Message::get_key);
}

bool RT_Message_get_permissions_len(const RTMessageHandle* h, const char** perms_out, int* perms_len_out) {
    return text_and_len(h, perms_out, perms_len_out, &QUV::RT_Message::get_permissions);
}

bool RT_Message_get_stale_reason_len(const RTMessageHandle* h, const char** rsn_out, int* rsn_len_out) {
    return text_and_len(h, rsn_out, rsn_len_out, &QUV::RT_Message::get_stale_reason);
}

bool RT_Message_get_error_description_len(const RTMessageHandle* h, const char** desc_out, int* desc_len_out) {
    return text_and_len(h, desc_out, desc_len_out, &QUV::RT_Message::get_error_description);
}

// There are two separate results: false for a call refused here, and the library's own code, which
// with_code receives together with err_out. A null value is refused and does not erase the field,
// unlike a null view in RT_Message_set_field.
bool RT_Message_set_str(RTMessageHandle* h, int fid, const char* value, rt_errno_c* err_out) {
    return value && with_code(h, err_out, [&](QUV::RT_Message& m) { return m.set(fid, value); });
}

bool RT_Message_set_str_len(RTMessageHandle* h, int fid, const char* value, int val_len, rt_errno_c* err_out) {
    return value && with_code(h, err_out, [&](QUV::RT_Message& m) { return m.set(fid, value, val_len); });
}

// Does one of two things. For fid 5, a field with text sets field 5, while a field whose ptr is
// null removes field 5. An fld handle that holds no field is neither case and returns false.
bool RT_Message_set_field(RTMessageHandle* h, int fid, const RTFieldHandle* fld, rt_errno_c* err_out) {
    if (!holds(fld)) return false;
    return with_code(h, err_out, [&](QUV::RT_Message& m) {
        if (!fld->ptr->ptr) {
            // A view without a value erases the field.
            m.erase(fid);
            // The code is the same whether or not the field was present. The lambda declares no
            // return type, so this value and the result of set below must have the same type, or
            // it will not compile.
            return QUV::RT_NO_ERROR;
        }
        return m.set(fid, *fld->ptr);
    });
}

// The id comes from fld itself. There is no erase branch here: a null data pointer goes on to the
// library's set as it is.
bool RT_Message_set_fid_field(RTMessageHandle* h, const RTFidFieldHandle* fld, rt_errno_c* err_out) {
    if (!holds(fld)) return false;
    return with_code(h, err_out, [&](QUV::RT_Message& m) { return m.set(*fld->ptr); });
}

bool RT_Message_append_str(RTMessageHandle* h, int fid, const char* value, rt_errno_c* err_out) {
    return value && with_code(h, err_out, [&](QUV::RT_Message& m) { return m.append(fid, value); });
}

bool RT_Message_append_str_len(RTMessageHandle* h, int fid, const char* value, int val_len, rt_errno_c* err_out) {
    return value && with_code(h, err_out, [&](QUV::RT_Message& m) { return m.append(fid, value, val_len); });
}

// A view with a null ptr is passed to append unchanged; the erase rule of RT_Message_set_field
// does not apply here.
bool RT_Message_append_field(RTMessageHandle* h, int fid, const RTFieldHandle* fld, rt_errno_c* err_out) {
    if (!holds(fld)) return false;
    return with_code(h, err_out, [&](QUV::RT_Message& m) { return m.append(fid, *fld->ptr); });
}

bool RT_Message_append_fid_field(RTMessageHandle* h, const RTFidFieldHandle* fld, rt_errno_c* err_out) {
    if (!holds(fld)) return false;
    return with_code(h, err_out, [&](QUV::RT_Message& m) { return m.append(*fld->ptr); });
}

// The library writes the length straight through val_len_out while returning the text, so the
// pointers must be checked first. True means that the lookup ran; use RT_Message_exists to learn
// whether the field is there.
bool RT_Message_get(const RTMessageHandle* h, int fid, const char** val_out, int* val_len_out) {
    if (!holds(h) || !val_out || !val_len_out) return false;
    *val_out = h->ptr->get(fid, val_len_out);
    return true;
}

// fld_out must already hold a field, which is overwritten; no handle is created here.
bool RT_Message_get_fld(const RTMessageHandle* h, int fid, RTFieldHandle* fld_out) {
    if (!holds(h) || !holds(fld_out)) return false;
    put_view(fld_out, h->ptr->get(fid));
    return true;
}

// Looks up by position, not by field id: with idx 2 the entry at position 2 is read, and its id
// comes back in fid_out. idx is not compared with the message's count here.
bool RT_Message_get_by_idx(const RTMessageHandle* h, int idx, int* fid_out, const char** val_out,
                           int* val_len_out) {
    if (!holds(h) || !fid_out || !val_out || !val_len_out) return false;
    *val_out = h->ptr->get_by_idx(idx, fid_out, val_len_out);
    return true;
}

// The argument called fid is used as a position. Passing 5 asks for the entry at index 5, not for
// the field whose id is 5, which is what RT_Message_get_fld does.
bool RT_Message_get_fld_by_idx(const RTMessageHandle* h, int fid, RTFidFieldHandle* fld_out) {
    if (!holds(h) || !holds(fld_out)) return false;
    *fld_out->ptr = h->ptr->get_by_idx(fid);
    return true;
}

bool RT_Message_count(const RTMessageHandle* h, int* out) {
    return with_out(h, out, [](const QUV::RT_Message& m) { return m.count(); });
}

bool RT_Message_exists(const RTMessageHandle* h, int fid, bool* out) {
    return with_out(h, out, [&](const QUV::RT_Message& m) { return m.exists(fid); });
}

bool RT_Message_empty(const RTMessageHandle* h, bool* out) {
    return with_out(h, out, [](const QUV::RT_Message& m) { return m.empty(); });
}

// The result does not tell whether the field existed, because nothing that erase may return is
// passed on.
bool RT_Message_erase(RTMessageHandle* h, int fid) {
    return with_handle(h, [&](QUV::RT_Message& m) { m.erase(fid); });
}

bool RT_Message_clear(RTMessageHandle* h) {
    return with_handle(h, [](QUV::RT_Message& m) { m.clear(); });
}

bool RT_Message_reset(RTMessageHandle* h) {
    return with_handle(h, [](QUV::RT_Message& m) { m.reset(); });
}

bool RT_Message_get_msg_time(const RTMessageHandle* h, uint64_t* out) {
    return with_out(h, out, [](const QUV::RT_Message& m) { return m.get_msg_time(); });
}

// Gives null when memory runs out. The iterator belongs to no message yet: call RT_Message_begin
// or RT_Message_end on it before using it.
MessageIteratorHandle* RT_Message_field_iterator_new(void) { return new (std::nothrow) MessageIteratorHandle; }

void RT_Message_field_iterator_delete(MessageIteratorHandle* it) { delete it; }

// Places an existing iterator and creates none. The last argument picks the position: false for
// the start here, true for the end in RT_Message_end.
bool RT_Message_begin(const RTMessageHandle* h, MessageIteratorHandle* it_out) {
    return quvrt_c::iterator_place(h, it_out, false);
}

bool RT_Message_end(const RTMessageHandle* h, MessageIteratorHandle* it_out) {
    return quvrt_c::iterator_place(h, it_out, true);
}

// A full walk calls RT_Message_begin, then repeats the is_end test, get_field and this step. Test
// for the end before each read.
bool RT_Message_field_iterator_next(MessageIteratorHandle* it) { return quvrt_c::iterator_next(it); }

bool RT_Message_field_iterator_get_field(const MessageIteratorHandle* it, RTFidFieldHandle* out) {
    return quvrt_c::iterator_get_field(it, out);
}

// Takes the message as well as the iterator, because the end asked about is the end of that
// message.
bool RT_Message_field_iterator_is_end(const MessageIteratorHandle* it, const RTMessageHandle* m, bool* is_end) {
    return quvrt_c::iterator_is_end(it, m, is_end);
}

// An iterator that is not initialized equals nothing, not even itself: the call returns true and
// stores false. The flags are tested first, so the positions are compared only when both are set.
bool RT_Message_field_iterator_equals(const MessageIteratorHandle* it, const MessageIteratorHandle* other,
                                      bool* out) {
    if (!it || !other || !out) return false;
    *out = it->initialized && other->initialized && it->ptr == other->ptr;
    return true;
}

// Like RT_Request_to_string, this returns nothing; the outcome shows only in the two outputs.
void RT_Message_to_string(const RTMessageHandle* h, char** string_out, int* val_len_out) {
    quvrt_c::dump_to_text(h, string_out, val_len_out);
}

// Uses the array form of delete, so it may be given only text allocated with new char[], never a
// pointer from one of the getters. Null is accepted and does nothing.
void RT_Message_delete_string(char* string) { delete[] string; }

}  // extern "C"
