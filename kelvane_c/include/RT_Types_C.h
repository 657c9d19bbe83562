#ifndef QUVRT_RT_TYPES_C_H
#define QUVRT_RT_TYPES_C_H

/* Shared types of the C interface: handles, enumerations and callback types. Plain C99; the
   handle structs stay opaque here. */

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(__GNUC__)
#define QUVRT_C_API __attribute__((visibility("default")))
#else
#define QUVRT_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RTConsumerHandle RTConsumerHandle;
typedef struct RTMessageHandle RTMessageHandle;
typedef struct RTRecordHandle RTRecordHandle;
typedef struct MessageIteratorHandle MessageIteratorHandle;
typedef struct RecordIteratorHandle RecordIteratorHandle;
typedef struct RTFieldHandle RTFieldHandle;
typedef struct RTFidFieldHandle RTFidFieldHandle;
typedef struct RTFieldMapHandle RTFieldMapHandle;
typedef struct RTRequestHandle RTRequestHandle;
typedef struct KeyCounterHandle KeyCounterHandle;

typedef struct RTConsumerHandle RTConsumer;
typedef struct RTMessageHandle RTMessage;
typedef struct RTRecordHandle RTRecord;
typedef struct MessageIteratorHandle RTMessage_field_iterator;
typedef struct RecordIteratorHandle RTRecord_field_iterator;
typedef struct RTFieldHandle RTField;
typedef struct RTFidFieldHandle RTFidField;
typedef struct KeyCounterHandle KeyCounter;

/* A field value as the library holds it: a view of `size` bytes at `ptr`, not owned. */
typedef struct RTFieldView {
    const char* ptr;
    int size;
} RTFieldView;

/* A field id with its value view. */
typedef struct RTFidFieldView {
    int fid;
    RTFieldView data;
} RTFidFieldView;

typedef enum {
    RT_NO_ERROR = 0,
    RT_E_START = -50,
    RT_E_UNKNOWN = -51,
    RT_E_NO_SERV = -52,
    RT_E_NOT_FOUND = -53,
    RT_E_RENAME = -54,
    RT_E_TIMEDOUT = -55,
    RT_E_EXISTS = -56,
    RT_E_LIMIT = -57,
    RT_E_PROTOCOL = -58,
    RT_E_INVAL = -59,
    RT_E_RESOURCE = -60,
    RT_E_NO_CONN = -61,
    RT_E_VERSION = -62,
    RT_E_SHUTDOWN = -63,
    RT_E_ACCESS = -64,
    RT_E_END = -65
} rt_errno_c;

typedef enum {
    RT_LOGLEVEL_ALL = 0,
    RT_LOGLEVEL_DEBUG = 1,
    RT_LOGLEVEL_INFO = 2,
    RT_LOGLEVEL_WARN = 3,
    RT_LOGLEVEL_ERROR = 4,
    RT_LOGLEVEL_PANIC = 5,
    RT_LOGLEVEL_NONE = 6
} RT_LogLevel_C;

typedef enum {
    RT_FieldType_Null = 0,
    RT_FieldType_Char = 1,
    RT_FieldType_String = 2,
    RT_FieldType_Integer = 3,
    RT_FieldType_Price = 4,
    RT_FieldType_Decimal = 5,
    RT_FieldType_Reserved = 6,
    RT_FieldType_Enumeration = 7,
    RT_FieldType_Date = 8,
    RT_FieldType_Time = 9,
    RT_FieldType_Integer64 = 10
} FieldType;

typedef enum {
    REQUEST_TYPE_WATCH = 1,
    REQUEST_TYPE_SNAP = 2,
    REQUEST_TYPE_CANCEL = 3,
    REQUEST_TYPE_LOGIN = 4,
    REQUEST_TYPE_LOGOUT = 5
} RTRequest_ReqType;

typedef enum {
    SYMBOL_TYPE_UNKNOWN = 0,
    SYMBOL_TYPE_NATIVE = 1,
    SYMBOL_TYPE_CUSIP = 2,
    SYMBOL_TYPE_ISIN = 3,
    SYMBOL_TYPE_SEDOL = 4
} RTRequest_SymbolType;

/* The message and record handles a callback receives are the library's: valid only while the
   callback runs, and to be read, not changed or deleted (copy them with RT_Message_new_copy and
   RT_Record_new_copy to keep or change them). */
typedef void (*MesgCB_C)(int tag, RTMessage* msg, RTRecord* rec, void* closure);
typedef void (*CtrlCB_C)(bool connected, RTMessage* msg, void* closure);
typedef void (*NtfyFxn_C)(void* closure);

#ifdef __cplusplus
}
#endif

#endif
