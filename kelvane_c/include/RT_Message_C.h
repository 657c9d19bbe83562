/*
 * Declares C calls to build, read, walk and print sets of fields, each field being a numeric id
 * with a text value. Fields are reached by id, by position or through an iterator, and records
 * offer much the same reading calls as messages. Calls that can fail in the library report twice:
 * the bool covers unusable arguments, and `err_out` carries the library's code. Handles received
 * in a callback are only lent, while those made here belong to the caller and need the matching
 * delete.
 */
#ifndef QUVRT_RT_MESSAGE_C_H
#define QUVRT_RT_MESSAGE_C_H

/* Messages and records through handles. Texts and views handed out point into the message or
   record and stay valid until it is changed or deleted. */

#include "RT_Types_C.h"

#ifdef __cplusplus
extern "C" {
#endif

QUVRT_C_API RTMessageHandle* RT_Message_new(void);
/* This is how a message outlives the callback that received it: the copy belongs to the caller and
   ends with RT_Message_delete. */
QUVRT_C_API RTMessageHandle* RT_Message_new_copy(const RTMessageHandle* other);
QUVRT_C_API void RT_Message_delete(RTMessageHandle* m);

/* A change through a lent handle first gives that handle its own copy of the message, so the
   engine's message keeps its old state. */
QUVRT_C_API bool RT_Message_set_aggregatable(RTMessageHandle* h, bool is_aggregatable);
QUVRT_C_API bool RT_Message_set_aggregated(RTMessageHandle* h, bool is_aggregated);
QUVRT_C_API bool RT_Message_set_response_flag(RTMessageHandle* h, bool is_initial_response);
QUVRT_C_API bool RT_Message_set_complete(RTMessageHandle* h, bool is_complete);
QUVRT_C_API bool RT_Message_set_close(RTMessageHandle* h, bool is_closed);
QUVRT_C_API bool RT_Message_is_aggregatable(const RTMessageHandle* h, bool* out);
QUVRT_C_API bool RT_Message_is_aggregated(const RTMessageHandle* h, bool* out);
QUVRT_C_API bool RT_Message_is_response(const RTMessageHandle* h, bool* out);
QUVRT_C_API bool RT_Message_is_complete(const RTMessageHandle* h, bool* out);
QUVRT_C_API bool RT_Message_is_closed(const RTMessageHandle* h, bool* out);
QUVRT_C_API bool RT_Message_is_update(const RTMessageHandle* h, bool* out);
QUVRT_C_API bool RT_Message_is_stale(const RTMessageHandle* h, bool* out);
QUVRT_C_API bool RT_Message_is_error(const RTMessageHandle* h, bool* out);
QUVRT_C_API bool RT_Message_is_permissioned(const RTMessageHandle* h, bool* out);

QUVRT_C_API bool RT_Message_set_key(RTMessageHandle* h, const char* key_val);
QUVRT_C_API bool RT_Message_set_permissions(RTMessageHandle* h, const char* perm);
QUVRT_C_API bool RT_Message_set_stale(RTMessageHandle* h, bool is_stale, const char* rsn);
QUVRT_C_API bool RT_Message_set_error(RTMessageHandle* h, rt_errno_c err, const char* error_desc);
/* The length form takes text without a NUL, or part of a longer one: "ABCDE" with a length of 3
   sets the key "ABC". */
QUVRT_C_API bool RT_Message_set_key_len(RTMessageHandle* h, const char* key_val, int key_len);
QUVRT_C_API bool RT_Message_set_permissions_len(RTMessageHandle* h, const char* perm, int perm_len);
QUVRT_C_API bool RT_Message_set_stale_len(RTMessageHandle* h, bool is_stale, const char* rsn, int rsn_len);
QUVRT_C_API bool RT_Message_set_error_len(RTMessageHandle* h, rt_errno_c err, const char* error_desc, int desc_len);
QUVRT_C_API bool RT_Message_get_key(const RTMessageHandle* h, const char** key_out);
QUVRT_C_API bool RT_Message_get_permissions(const RTMessageHandle* h, const char** perms_out);
QUVRT_C_API bool RT_Message_get_stale_reason(const RTMessageHandle* h, const char** rsn_out);
QUVRT_C_API bool RT_Message_get_error_description(const RTMessageHandle* h, const char** desc_out);
/* The code may be a system error number outside rt_errno_c, so compare with RT_NO_ERROR and give a
   switch a default branch. */
QUVRT_C_API bool RT_Message_get_error(const RTMessageHandle* h, rt_errno_c* error_out);
QUVRT_C_API bool RT_Message_get_key_len(const RTMessageHandle* h, const char** key_out, int* key_len_out);
QUVRT_C_API bool RT_Message_get_permissions_len(const RTMessageHandle* h, const char** perms_out,
                                                int* perms_len_out);
QUVRT_C_API bool RT_Message_get_stale_reason_len(const RTMessageHandle* h, const char** rsn_out, int* rsn_len_out);
QUVRT_C_API bool RT_Message_get_error_description_len(const RTMessageHandle* h, const char** desc_out,
                                                      int* desc_len_out);

/* A true return does not mean the field was set. It means that the handle and `err_out` were
   usable; a refusal by the library, or memory running out, shows only in `err_out`. */
QUVRT_C_API bool RT_Message_set_str(RTMessageHandle* h, int fid, const char* value, rt_errno_c* err_out);
QUVRT_C_API bool RT_Message_set_str_len(RTMessageHandle* h, int fid, const char* value, int val_len,
                                        rt_errno_c* err_out);
QUVRT_C_API bool RT_Message_set_field(RTMessageHandle* h, int fid, const RTFieldHandle* fld, rt_errno_c* err_out);
/* The id comes from the field handle itself, hence no `fid` argument. */
QUVRT_C_API bool RT_Message_set_fid_field(RTMessageHandle* h, const RTFidFieldHandle* fld, rt_errno_c* err_out);
QUVRT_C_API bool RT_Message_append_str(RTMessageHandle* h, int fid, const char* value, rt_errno_c* err_out);
QUVRT_C_API bool RT_Message_append_str_len(RTMessageHandle* h, int fid, const char* value, int val_len,
                                           rt_errno_c* err_out);
QUVRT_C_API bool RT_Message_append_field(RTMessageHandle* h, int fid, const RTFieldHandle* fld,
                                         rt_errno_c* err_out);
QUVRT_C_API bool RT_Message_append_fid_field(RTMessageHandle* h, const RTFidFieldHandle* fld, rt_errno_c* err_out);
/* An absent field gives a NULL value. */
QUVRT_C_API bool RT_Message_get(const RTMessageHandle* h, int fid, const char** val_out, int* val_len_out);
/* An absent field leaves `fld_out` as it was. */
QUVRT_C_API bool RT_Message_get_fld(const RTMessageHandle* h, int fid, RTFieldHandle* fld_out);
/* `idx` counts positions from 0 and must stay below RT_Message_count: with three fields, 0, 1 and
   2 are valid whatever their ids are. */
QUVRT_C_API bool RT_Message_get_by_idx(const RTMessageHandle* h, int idx, int* fid_out, const char** val_out,
                                       int* val_len_out);
/* `fid` holds the index. */
QUVRT_C_API bool RT_Message_get_fld_by_idx(const RTMessageHandle* h, int fid, RTFidFieldHandle* fld_out);
QUVRT_C_API bool RT_Message_count(const RTMessageHandle* h, int* out);
/* Ask this before RT_Message_get_fld when a field handle is reused; otherwise an absent field is
   mistaken for the value left from the previous read. */
QUVRT_C_API bool RT_Message_exists(const RTMessageHandle* h, int fid, bool* out);
QUVRT_C_API bool RT_Message_empty(const RTMessageHandle* h, bool* out);
QUVRT_C_API bool RT_Message_erase(RTMessageHandle* h, int fid);
QUVRT_C_API bool RT_Message_clear(RTMessageHandle* h);
QUVRT_C_API bool RT_Message_reset(RTMessageHandle* h);
QUVRT_C_API bool RT_Message_get_msg_time(const RTMessageHandle* h, uint64_t* out);

/* A new record holds one placeholder field, id 65535 with an empty value. */
QUVRT_C_API RTRecordHandle* RT_Record_new(void);
QUVRT_C_API RTRecordHandle* RT_Record_new_from_msg(const RTMessageHandle* msg);
QUVRT_C_API RTRecordHandle* RT_Record_new_copy(const RTRecordHandle* other);
QUVRT_C_API void RT_Record_delete(RTRecordHandle* h);

/* The length comes before the text here, the reverse of RT_Record_get and the message getters. */
QUVRT_C_API bool RT_Record_get_key_str(const RTRecordHandle* h, int* key_len_out, const char** key_out);
QUVRT_C_API bool RT_Record_get_key(const RTRecordHandle* h, RTFieldHandle* key_out);
/* Records have no form that measures the text itself, so the caller always passes the length. */
QUVRT_C_API bool RT_Record_set(RTRecordHandle* h, int fid, const char* value, int value_len, rt_errno_c* err_out);
QUVRT_C_API bool RT_Record_set_field(RTRecordHandle* h, int fid, const RTFieldHandle* fld, rt_errno_c* err_out);
QUVRT_C_API bool RT_Record_set_fidfield(RTRecordHandle* h, const RTFidFieldHandle* fld, rt_errno_c* err_out);
QUVRT_C_API bool RT_Record_get(const RTRecordHandle* h, int fid, const char** value_out, int* value_size_out);
QUVRT_C_API bool RT_Record_get_field(const RTRecordHandle* h, int fid, RTFieldHandle* fld_out);
QUVRT_C_API bool RT_Record_get_by_idx(const RTRecordHandle* h, int idx, int* fid_out, const char** value_out,
                                      int* val_len_out);
QUVRT_C_API bool RT_Record_get_fidfield_by_idx(const RTRecordHandle* h, int idx, RTFidFieldHandle* fidfield_out);
QUVRT_C_API bool RT_Record_count(const RTRecordHandle* h, int* out);
QUVRT_C_API bool RT_Record_exists(const RTRecordHandle* h, int fid, bool* out);
QUVRT_C_API bool RT_Record_empty(const RTRecordHandle* h, bool* out);
QUVRT_C_API bool RT_Record_is_stale(const RTRecordHandle* h, bool* out);
QUVRT_C_API bool RT_Record_is_permissioned(const RTRecordHandle* h, bool* out);
QUVRT_C_API bool RT_Record_get_permissions(const RTRecordHandle* h, const char** value_out, int* value_len_out);
QUVRT_C_API bool RT_Record_get_permissions_field(const RTRecordHandle* h, RTFieldHandle* out);
QUVRT_C_API bool RT_Record_get_stale_reason(const RTRecordHandle* h, const char** value_out, int* value_len_out);
QUVRT_C_API bool RT_Record_get_stale_reason_field(const RTRecordHandle* h, RTFieldHandle* out);

/* Iterators: positioned by _begin or _end; _next stops at the end. */
QUVRT_C_API MessageIteratorHandle* RT_Message_field_iterator_new(void);
QUVRT_C_API void RT_Message_field_iterator_delete(MessageIteratorHandle* it);
/* The iterator keeps the address of the message handle and reads through it at each step, so the
   handle must outlive the iterator's use. */
QUVRT_C_API bool RT_Message_begin(const RTMessageHandle* h, MessageIteratorHandle* it_out);
/* The end is stored as the field count at this moment. If three fields grow to four, the stored
   position 3 is no longer the end. */
QUVRT_C_API bool RT_Message_end(const RTMessageHandle* h, MessageIteratorHandle* it_out);
/* The return value cannot end a loop: it is also true at the end, where the position stays put.
   With three fields the positions go 0, 1, 2, 3, 3; only a NULL or unpositioned iterator gives
   false. */
QUVRT_C_API bool RT_Message_field_iterator_next(MessageIteratorHandle* it);
/* `out` must be an existing handle. The end is not reported here, so call
   RT_Message_field_iterator_is_end first. */
QUVRT_C_API bool RT_Message_field_iterator_get_field(const MessageIteratorHandle* it, RTFidFieldHandle* out);
/* The position is compared with the count of `m`, not of the message being walked, so pass the
   same handle that was given to RT_Message_begin. */
QUVRT_C_API bool RT_Message_field_iterator_is_end(const MessageIteratorHandle* it, const RTMessageHandle* m,
                                                  bool* is_end);
QUVRT_C_API bool RT_Message_field_iterator_equals(const MessageIteratorHandle* it, const MessageIteratorHandle* other,
                                                  bool* out);
/* A new iterator has no position, and stepping, reading or testing it for the end returns false
   until RT_Record_begin or RT_Record_end has placed it. */
QUVRT_C_API RecordIteratorHandle* RT_Record_field_iterator_new(void);
QUVRT_C_API void RT_Record_field_iterator_delete(RecordIteratorHandle* it);
QUVRT_C_API bool RT_Record_begin(const RTRecordHandle* h, RecordIteratorHandle* it_out);
QUVRT_C_API bool RT_Record_end(const RTRecordHandle* h, RecordIteratorHandle* it_out);
QUVRT_C_API bool RT_Record_field_iterator_next(RecordIteratorHandle* it);
QUVRT_C_API bool RT_Record_field_iterator_get_field(const RecordIteratorHandle* it, RTFidFieldHandle* out);
/* When the call returns false, `is_end` is not written, so a loop that tests only the flag would
   go on with whatever it held before. */
QUVRT_C_API bool RT_Record_field_iterator_is_end(const RecordIteratorHandle* it, const RTRecordHandle* rec,
                                                 bool* is_end);
QUVRT_C_API bool RT_Record_field_iterator_equals(const RecordIteratorHandle* it, const RecordIteratorHandle* other,
                                                 bool* out);

/* Text dumps in new buffers, freed with RT_Message_delete_string; the length counts the NUL. */
QUVRT_C_API void RT_Message_to_string(const RTMessageHandle* h, char** string_out, int* val_len_out);
/* Set both outputs beforehand. A NULL handle gives a length of -1 and leaves the string pointer
   alone, and running out of memory writes neither. A text of 10 characters reports 11. */
QUVRT_C_API void RT_Record_to_string(const RTRecordHandle* h, char** string_out, int* val_len_out);
/* The dumps are allocated with new[], so they must come back here and not go to free(). */
QUVRT_C_API void RT_Message_delete_string(char* string);

#ifdef __cplusplus
}
#endif

#endif
