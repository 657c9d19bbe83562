/*
 * Declares C calls that make, fill, read and release opaque handles to library objects. What a
 * call finds goes to out parameters, while a bool result tells only whether the call could do its
 * work. Field handles are made first by the caller: message and record getters point them at
 * bytes, and the RT_Field_to_ calls turn those bytes into numbers. A dictionary links the numeric
 * ids of the message calls to names and types.
 */
#ifndef QUVRT_RT_FIELD_C_H
#define QUVRT_RT_FIELD_C_H

/* Field views, field dictionaries, requests and passcode key-and-counter pairs. */

#include "RT_Types_C.h"

#ifdef __cplusplus
extern "C" {
#endif

QUVRT_C_API RTFieldHandle* RT_Field_new(void);
/* Views the caller's bytes, not copied: they must outlive the handle's use. */
QUVRT_C_API RTFieldHandle* RT_Field_new_args(const char* str, int sz);
/* A view without a pointer changes nothing. */
QUVRT_C_API void RT_Field_swap(RTFieldHandle* f, RTFieldView other);
QUVRT_C_API void RT_Field_delete(RTFieldHandle* h);
QUVRT_C_API bool RT_Field_set_str(RTFieldHandle* f, const char* str, int size);
/* Read exactly `size_out` bytes, since a view promises no NUL: a handle made with
   RT_Field_new_args("12.50 USD", 5) views "12.50", while strlen on its pointer would give 9. */
QUVRT_C_API bool RT_Field_str(const RTFieldHandle* f, const char** str_out, int* size_out);
QUVRT_C_API bool RT_Field_to_int(const RTFieldHandle* f, int* out);
QUVRT_C_API bool RT_Field_to_uint(const RTFieldHandle* f, unsigned* out);
QUVRT_C_API bool RT_Field_to_double(const RTFieldHandle* f, double* out);
QUVRT_C_API bool RT_Field_to_int64(const RTFieldHandle* f, int64_t* out);
QUVRT_C_API bool RT_Field_to_uint64(const RTFieldHandle* f, uint64_t* out);
/* The answer is in `out`, not in the return value: for a field with content the call returns true
   and stores false. */
QUVRT_C_API bool RT_Field_empty(const RTFieldHandle* f, bool* out);

QUVRT_C_API RTFidFieldHandle* RT_FidField_new(void);
/* The value part stays a view, so the bytes behind `fld` must outlive this handle as well. */
QUVRT_C_API RTFidFieldHandle* RT_FidField_new_from_field(int fid, const RTFieldHandle* fld);
QUVRT_C_API void RT_FidField_swap(RTFidFieldHandle* h, RTFidFieldView other);
QUVRT_C_API void RT_FidField_delete(RTFidFieldHandle* h);
QUVRT_C_API bool RT_FidField_fid(const RTFidFieldHandle* h, int* out);
QUVRT_C_API bool RT_FidField_data(const RTFidFieldHandle* h, RTFieldHandle* out);

/* A handle is returned also when loading fails; it then holds no map. */
QUVRT_C_API RTFieldMapHandle* RT_FieldMap_create(const char* filename);
QUVRT_C_API RTFieldMapHandle* RT_FieldMap_create_from_data(const char* map_data, size_t map_size);
QUVRT_C_API void RT_FieldMap_destroy(RTFieldMapHandle* h);
/* There are two results to check: the return value tells whether the arguments were usable, while
   `out` holds the code of the load itself. A failed load can thus return true with a code other
   than RT_NO_ERROR. */
QUVRT_C_API bool RT_FieldMap_append_file(RTFieldMapHandle* h, const char* filename, rt_errno_c* out);
QUVRT_C_API bool RT_FieldMap_append_data(RTFieldMapHandle* h, const char* map_data, size_t map_size,
                                         rt_errno_c* out);
QUVRT_C_API bool RT_FieldMap_get_name(const RTFieldMapHandle* h, int fid, const char** out);
QUVRT_C_API bool RT_FieldMap_get_name_or_default(const RTFieldMapHandle* h, int fid,
                                                 const char* default_if_not_found, const char** out);
QUVRT_C_API bool RT_FieldMap_get_id(const RTFieldMapHandle* h, const char* name, int* out);
QUVRT_C_API bool RT_FieldMap_get_id_and_type(const RTFieldMapHandle* h, const char* name, FieldType* type, int* out);
/* A dictionary may carry type numbers beyond the named ones, so a switch over the result needs a
   default branch. */
QUVRT_C_API bool RT_FieldMap_get_type(const RTFieldMapHandle* h, int fid, FieldType* out);
QUVRT_C_API bool RT_FieldMap_count(const RTFieldMapHandle* h, unsigned* out);
/* `idx` is a position, not a field id. Keep it below RT_FieldMap_count; that count is unsigned, so
   count - 1 on an empty dictionary wraps to the largest unsigned value. */
QUVRT_C_API bool RT_FieldMap_get_name_by_idx(const RTFieldMapHandle* h, unsigned idx, const char** out);
QUVRT_C_API bool RT_FieldMap_get_id_by_idx(const RTFieldMapHandle* h, unsigned idx, int* out);
QUVRT_C_API bool RT_FieldMap_get_type_by_idx(const RTFieldMapHandle* h, unsigned idx, FieldType* out);

QUVRT_C_API RTRequestHandle* RT_Request_default_new(void);
QUVRT_C_API RTRequestHandle* RT_Request_new_copy(const RTRequestHandle* other);
QUVRT_C_API RTRequestHandle* RT_Request_new(const char* service, const char* key);
QUVRT_C_API RTRequestHandle* RT_Request_new_args(const char* service, const char* key, bool snapshot_only,
                                                 RTRequest_SymbolType symbol_type, const char* options,
                                                 const char* auth_token);
QUVRT_C_API void RT_Request_delete(RTRequestHandle* req);
QUVRT_C_API bool RT_Request_set_service(RTRequestHandle* req, const char* service);
QUVRT_C_API bool RT_Request_set_key(RTRequestHandle* req, const char* key);
QUVRT_C_API bool RT_Request_set_options(RTRequestHandle* req, const char* options);
QUVRT_C_API bool RT_Request_set_auth(RTRequestHandle* req, const char* auth);
QUVRT_C_API bool RT_Request_set_snapshot(RTRequestHandle* req, bool snapshot_only);
/* The named request types run from 1 to 5, so a zeroed variable names none of them, whereas 0 is a
   named symbol type. */
QUVRT_C_API bool RT_Request_set_type(RTRequestHandle* req, RTRequest_ReqType type);
QUVRT_C_API bool RT_Request_set_symbol_type(RTRequestHandle* req, RTRequest_SymbolType type);
/* Both out pointers are needed. The text is not a new buffer and must not be freed, unlike the one
   from RT_Request_to_string. */
QUVRT_C_API bool RT_Request_get_service(const RTRequestHandle* req, const char** service_out, int* len_out);
QUVRT_C_API bool RT_Request_get_key(const RTRequestHandle* req, const char** key_out, int* len_out);
QUVRT_C_API bool RT_Request_get_options(const RTRequestHandle* req, const char** options_out, int* len_out);
QUVRT_C_API bool RT_Request_get_auth(const RTRequestHandle* req, const char** auth_out, int* len_out);
QUVRT_C_API bool RT_Request_is_snapshot(const RTRequestHandle* req, bool* out);
QUVRT_C_API bool RT_Request_get_type(const RTRequestHandle* req, RTRequest_ReqType* type);
QUVRT_C_API bool RT_Request_get_symbol_type(const RTRequestHandle* req, RTRequest_SymbolType* type);
QUVRT_C_API bool RT_Request_is_extended_req(const RTRequestHandle* req, bool* out);
/* A new buffer freed with RT_Message_delete_string; the length counts the NUL. */
QUVRT_C_API void RT_Request_to_string(const RTRequestHandle* req, char** str_out, int* val_len_out);

QUVRT_C_API KeyCounterHandle* KeyCounter_new(void);
QUVRT_C_API KeyCounterHandle* KeyCounter_new_from_args(const char* key, const char* counter);
QUVRT_C_API KeyCounterHandle* KeyCounter_new_copy(const KeyCounterHandle* other);
/* `other` holds nothing afterwards. */
QUVRT_C_API KeyCounterHandle* KeyCounter_new_move(KeyCounterHandle* other);
/* A handle emptied by KeyCounter_new_move still exists and needs this call, as does the new handle
   that took over its content. */
QUVRT_C_API void KeyCounter_delete(KeyCounterHandle* k);
QUVRT_C_API bool KeyCounter_get_key(const KeyCounterHandle* k, const char** key);
QUVRT_C_API bool KeyCounter_get_counter(const KeyCounterHandle* k, const char** counter);

#ifdef __cplusplus
}
#endif

#endif
