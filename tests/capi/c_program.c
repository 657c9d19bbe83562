/* A C application of the library, run by c_program_test against the data server: it checks
   itself and exits 0, or prints what failed and exits 1. Usage: c_program PORT */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quvrt_c.h"

/* Exercises the C interface in two stages: three tests that need no connection, then two that talk
   to the server on the given port. Requests pass a Seen and connections a Ctrl as closure; the
   callbacks record what arrives there, and the tests keep dispatching until a counter moves or
   time runs out. A failed check only raises the shared failures count, so later checks still run,
   and main turns that count into the exit status. */
static int failures = 0;

/* The condition is evaluated exactly once and often contains the library call under test, so this
   macro must never be compiled out. The do-while wrapper makes it a single statement, usable in an
   unbraced if. */
#define CHECK(cond)                                                         \
    do {                                                                    \
        if (!(cond)) {                                                      \
            fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                     \
        }                                                                   \
    } while (0)

/* The monotonic clock keeps deadlines steady when the system time is changed. For example, 12 s
   and 345678901 ns give 12000 + 345 = 12345. */
static long now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* What one callback saw. */
typedef struct {
    /* Counts every message; dispatch_until polls it, and the value 1 marks the first message. */
    int calls;
    int tag;
    /* This flag and closed describe the first message only, whereas update may be set by any
       message and then stays set. */
    bool complete;
    bool closed;
    bool update;
    int msg_fields;
    char key[32];
    char symbol[32];
    int cancel_rc;           /* for the callback that cancels its own tag */
    RTConsumer* owner;       /* the handle a callback acts on */
    /* This and delete_owner are one-shot requests to the callback, which clears them as it acts.
       Both need owner to be set before the request is made. */
    bool cancel_self;
    bool delete_owner;
} Seen;

/* The closure is a struct in the test function's frame, so it must stay in place until the request
   has ended. The steps that end the request or the consumer come last, after msg and rec have been
   read. */
static void on_data(int tag, RTMessage* msg, RTRecord* rec, void* closure) {
    Seen* s = (Seen*)closure;
    const char* v = NULL;
    int len = 0;
    bool update = false;
    s->calls++;
    s->tag = tag;
    if (RT_Message_is_update(msg, &update) && update) s->update = true;
    if (s->calls == 1) {
        /* The first message: the image, or the snapshot. */
        RTMessage_field_iterator* it = RT_Message_field_iterator_new();
        bool end = false;
        RT_Message_is_complete(msg, &s->complete);
        RT_Message_is_closed(msg, &s->closed);
        RT_Message_begin(msg, it);
        /* Two stops guard the walk: a refused is_end call ends it, and the limit of 1000 fields
           ends it if the end position is never reported. */
        while (RT_Message_field_iterator_is_end(it, msg, &end) && !end && s->msg_fields < 1000) {
            s->msg_fields++;
            RT_Message_field_iterator_next(it);
        }
        RT_Message_field_iterator_delete(it);
        /* The text is copied by length. With 32 bytes, at most 31 characters fit beside the
           terminator; a longer key is skipped, so the field keeps its zeroed content and a later
           comparison fails. */
        if (RT_Message_get_key_len(msg, &v, &len) && v && len < (int)sizeof s->key) {
            memcpy(s->key, v, (size_t)len);
            s->key[len] = '\0';
        }
        /* Field 10 is expected to carry the symbol name, so it should agree with the message key. */
        if (RT_Record_get(rec, 10, &v, &len) && v && len < (int)sizeof s->symbol) {
            memcpy(s->symbol, v, (size_t)len);
            s->symbol[len] = '\0';
        }
    }
    if (s->cancel_self) {
        /* Starting from an error value means that a cancel which writes no code cannot pass for a
           success. */
        rt_errno_c err = RT_E_UNKNOWN;
        CHECK(RT_Consumer_cancel(s->owner, tag, &err));
        s->cancel_rc = err;
        s->cancel_self = false;
    }
    if (s->delete_owner) {
        /* Cleared before the delete, so a repeated call could not delete the same handle twice.
           Nothing after this block uses the consumer. */
        s->delete_owner = false;
        RT_Consumer_delete(s->owner);
    }
}

typedef struct {
    int connected;
    int disconnected;
} Ctrl;

static void on_ctrl(bool connected, RTMessage* msg, void* closure) {
    Ctrl* c = (Ctrl*)closure;
    const char* key = NULL;
    /* Both the key and the flag must agree to count as connected; every other event, including one
       without a key, lands in the other counter. */
    if (RT_Message_get_key(msg, &key) && key && strcmp(key, "CONNECTED") == 0 && connected) c->connected++;
    else c->disconnected++;
}

/* Dispatches until *count reaches want or the bound passes; the last dispatch code in *rc. */
static bool dispatch_until(RTConsumer* c, const int* count, int want, rt_errno_c* rc) {
    /* One deadline of ten seconds covers the whole wait, while each dispatch waits 20 ms at most.
       If the count is already high enough, the loop is skipped and rc stays unwritten. */
    const long end = now_ms() + 10000;
    while (*count < want) {
        rt_errno_c err = RT_NO_ERROR;
        if (now_ms() > end) return false;
        if (!RT_Consumer_dispatch_with_timeout(c, 20, &err)) return false;
        /* Stored before the shutdown test, so that the caller also sees the code that ended the
           loop. */
        if (rc) *rc = err;
        /* After a shutdown the consumer may already be deleted, so it must not be dispatched
           again. The count decides the result: one call seen with one wanted is still a success. */
        if (err == RT_E_SHUTDOWN) return *count >= want;
    }
    return true;
}

/* Keeps dispatching for the whole period whatever arrives, which lets a test show that no further
   callback comes. Codes are ignored. */
static void dispatch_for(RTConsumer* c, int ms) {
    const long end = now_ms() + ms;
    while (now_ms() < end) {
        rt_errno_c err;
        RT_Consumer_dispatch_with_timeout(c, 10, &err);
    }
}

/* The address of ctrl is registered with the consumer, so the caller must keep it alive as long as
   the consumer. Its connected count must start at zero, or the wait below would end at once. */
static RTConsumer* connected_consumer(const char* host, Ctrl* ctrl) {
    rt_errno_c err = RT_E_UNKNOWN;
    /* The path names no real file; the consumer is expected to be created regardless. */
    RTConsumer* c = RT_Consumer_new("/nonexistent/quvrt.cfg");
    CHECK(c != NULL);
    CHECK(RT_Consumer_set_connection_ctrl_cb(c, on_ctrl, ctrl, NULL));
    CHECK(RT_Consumer_set_connection_info_password(c, host, "demo", "demo-pw", &err) && err == RT_NO_ERROR);
    /* Asynchronous, so that the connection is announced to the control callback. */
    CHECK(RT_Consumer_connect_async(c, &err) && err == RT_NO_ERROR);
    CHECK(dispatch_until(c, &ctrl->connected, 1, NULL));
    return c;
}

/* Deletes a test's request, then its consumer. */
static void delete_request_and_consumer(RTRequestHandle* req, RTConsumer* c) {
    RT_Request_delete(req);
    RT_Consumer_delete(c);
}

/* Every function given a NULL handle or a NULL required pointer refuses and writes nothing. */
static void null_arguments(void) {
    RTConsumer* c = RT_Consumer_new("/nonexistent/quvrt.cfg");
    RTRequestHandle* req = RT_Request_new("QUV1", "SYM1");
    RTRequestHandle* empty_req = NULL;
    RTMessage* m = RT_Message_new();
    RTRecord* r = RT_Record_new();
    /* These odd starting values act as markers: a refused call that still wrote to an out
       parameter would change one of them. */
    rt_errno_c err = (rt_errno_c)12345;
    int tag = 777;
    int i_out = 777;
    bool b_out = true;
    size_t sz_out = 777;
    const char* text = "untouched";
    unsigned u = 777;
    /* The calls run while this array is being initialised, before the loop starts. Each entry has
       one bad argument, and its label identifies it in the output. */
    struct {
        const char* what;
        bool result;
    } cases[] = {
        {"connect NULL handle", RT_Consumer_connect(NULL, &err)},
        {"connect NULL err_out", RT_Consumer_connect(c, NULL)},
        {"connect_version NULL version", RT_Consumer_connect_version(c, false, NULL, NULL, &err)},
        {"dispatch NULL handle", RT_Consumer_dispatch(NULL, &err)},
        {"request NULL handle", RT_Consumer_request(NULL, req, on_data, NULL, &tag, &err)},
        {"request NULL request", RT_Consumer_request(c, empty_req, on_data, NULL, &tag, &err)},
        {"request NULL tag", RT_Consumer_request(c, req, on_data, NULL, NULL, &err)},
        {"request NULL err_out", RT_Consumer_request(c, req, on_data, NULL, &tag, NULL)},
        {"cancel NULL handle", RT_Consumer_cancel(NULL, 1, &err)},
        {"cancel NULL err_out", RT_Consumer_cancel_get_closure(c, 1, NULL, NULL)},
        {"update_cb NULL err_out", RT_Consumer_update_cb(c, 1, on_data, NULL, NULL, NULL)},
        {"get_record NULL record", RT_Consumer_get_record(c, 1, NULL, &err)},
        {"is_connected NULL out", RT_Consumer_is_connected(c, NULL)},
        {"get_connected_host NULL out", RT_Consumer_get_connected_host(c, NULL)},
        {"get_services NULL message", RT_Consumer_get_services(c, NULL, &sz_out)},
        {"num_tags NULL srv_tags", RT_Consumer_num_tags(c, NULL, &u)},
        {"high water mark NULL handle", RT_Consumer_set_high_water_mark(NULL, 5)},
        {"wrapper label NULL text", RT_Consumer_set_quvrt_wrapper_label(c, NULL)},
        {"ctrl cb NULL handle", RT_Consumer_set_connection_ctrl_cb(NULL, on_ctrl, NULL, NULL)},
        {"message key NULL out", RT_Message_get_key(m, NULL)},
        {"message key NULL handle", RT_Message_get_key(NULL, &text)},
        {"message set_key NULL text", RT_Message_set_key(m, NULL)},
        {"message set_str NULL err_out", RT_Message_set_str(m, 10, "x", NULL)},
        {"message count NULL handle", RT_Message_count(NULL, &i_out)},
        {"record count NULL out", RT_Record_count(r, NULL)},
        {"record set NULL value", RT_Record_set(r, 10, NULL, 1, &err)},
        {"record is_stale NULL handle", RT_Record_is_stale(NULL, &b_out)},
        {"request key NULL length", RT_Request_get_key(req, &text, NULL)},
        {"request set_service NULL text", RT_Request_set_service(req, NULL)},
        {"field empty NULL handle", RT_Field_empty(NULL, &b_out)},
        {"key counter NULL handle", KeyCounter_get_key(NULL, &text)},
    };
    size_t i;
    /* Reports by label instead of through CHECK, which would print the same expression for every
       entry. */
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        if (cases[i].result) {
            fprintf(stderr, "NULL case accepted: %s\n", cases[i].what);
            ++failures;
        }
    /* All the cases share these variables, so one look afterwards covers them together. It has to
       come before the num_tags call below, which overwrites u and i_out. */
    CHECK((int)err == 12345);
    CHECK(tag == 777 && i_out == 777 && b_out && sz_out == 777 && u == 777);
    CHECK(strcmp(text, "untouched") == 0);
    /* Nothing was requested: the consumer holds no tag. */
    CHECK(RT_Consumer_num_tags(c, &u, (unsigned*)&i_out) && i_out == 0);
    /* Deleting NULL handles is harmless. */
    RT_Consumer_delete(NULL);
    RT_Message_delete(NULL);
    RT_Record_delete(NULL);
    RT_Request_delete(NULL);
    RT_Message_delete_string(NULL);
    RT_Request_delete(req);
    RT_Message_delete(m);
    RT_Record_delete(r);
    RT_Consumer_delete(c);
}

/* Held while disconnected: a tag, -61, and a later cancel hands back the closure. */
static void request_while_disconnected(void) {
    RTConsumer* c = RT_Consumer_new("/nonexistent/quvrt.cfg");
    RTRequestHandle* req = RT_Request_new("QUV1", "SYM1");
    Seen seen;
    rt_errno_c err = RT_NO_ERROR;
    /* Not a valid tag, so the later test for a positive value also shows that the request wrote
       it. */
    int tag = -5;
    void* closure = NULL;
    memset(&seen, 0, sizeof seen);
    /* The call itself returns true although there is no connection; that condition is reported
       only through err. */
    CHECK(RT_Consumer_request(c, req, on_data, &seen, &tag, &err));
    CHECK(err == RT_E_NO_CONN);
    CHECK(tag > 0);
    CHECK(RT_Consumer_cancel_get_closure(c, tag, &closure, &err));
    CHECK(err == RT_NO_ERROR);
    CHECK(closure == &seen);
    /* Unknown now: the engine's code, and no closure. */
    closure = &seen;
    CHECK(RT_Consumer_cancel_get_closure(c, tag, &closure, &err));
    CHECK(err == RT_E_INVAL);
    /* The variable was preset to the old closure, so NULL here shows that the failed cancel wrote
       to it. */
    CHECK(closure == NULL);
    delete_request_and_consumer(req, c);
}

/* The default consumer's two roads share one table: what one requests, the other cancels. */
static void cross_road_cancel(void) {
    RTConsumer* d = RT_Consumer_get_default();
    RTRequestHandle* req = RT_Request_new("QUV1", "SYM1");
    /* Used only as two distinct addresses: nothing is dispatched in this test, and their content
       is never read. */
    Seen a, b;
    rt_errno_c err = RT_E_UNKNOWN;
    int tag = 0;
    void* closure = NULL;
    /* This family of calls returns the code directly and takes no consumer, whereas RT_Consumer
       calls take a handle and an err_out. */
    CHECK(JQX_request(req, on_data, &a, &tag) == RT_E_NO_CONN && tag > 0);
    CHECK(RT_Consumer_cancel_get_closure(d, tag, &closure, &err) && err == RT_NO_ERROR);
    CHECK(closure == &a);
    CHECK(RT_Consumer_request(d, req, on_data, &b, &tag, &err) && err == RT_E_NO_CONN && tag > 0);
    closure = NULL;
    /* The reverse direction: requested through the handle, cancelled without one. */
    CHECK(JQX_cancel_get_closure(tag, &closure) == RT_NO_ERROR);
    CHECK(closure == &b);
    /* The exported handle made at load works the same way. */
    CHECK(def != NULL && RT_Consumer_request(def, req, on_data, &a, &tag, &err) && err == RT_E_NO_CONN);
    closure = NULL;
    /* Requested through def but cancelled through d, which works only if both lead to the same
       table. */
    CHECK(RT_Consumer_cancel_get_closure(d, tag, &closure, &err) && err == RT_NO_ERROR && closure == &a);
    delete_request_and_consumer(req, d);
}

/* One request handle serves every step and is changed between them, so the test relies on earlier
   requests keeping their own key. The first watch stays open through the snapshot and bulk steps
   and is cancelled last. */
static void watch_snapshot_bulk_and_cancel(const char* host) {
    Ctrl ctrl = {0, 0};
    RTConsumer* c = connected_consumer(host, &ctrl);
    RTRequestHandle* req = RT_Request_new("QUV1", "SYM1");
    Seen watch, snap, bulk[20];
    rt_errno_c err = RT_E_UNKNOWN;
    int tag = 0, snap_tag = 0, bulk_tags[20];
    void* closure = NULL;
    bool connected = false;
    const char* connected_host = NULL;
    int i, images;
    /* Zeroing gives empty strings, false flags and no pending cancel or delete, which on_data
       depends on. */
    memset(&watch, 0, sizeof watch);
    memset(&snap, 0, sizeof snap);
    memset(bulk, 0, sizeof bulk);

    CHECK(RT_Consumer_is_connected(c, &connected) && connected);
    CHECK(RT_Consumer_get_connected_host(c, &connected_host) && connected_host && strcmp(connected_host, host) == 0);

    /* Watch: the image, then updates. */
    CHECK(RT_Consumer_request(c, req, on_data, &watch, &tag, &err) && err == RT_NO_ERROR && tag > 0);
    CHECK(dispatch_until(c, &watch.calls, 1, NULL));
    CHECK(watch.tag == tag && watch.complete && !watch.closed);
    CHECK(strcmp(watch.key, "SYM1") == 0 && strcmp(watch.symbol, "SYM1") == 0);
    CHECK(watch.msg_fields > 5);
    /* The wanted value is a total, not an increment: the image was call 1, so 2 means one more
       message. */
    CHECK(dispatch_until(c, &watch.calls, 2, NULL));
    CHECK(watch.update);
    {
        RTRecord* rec = RT_Record_new();
        const char* v = NULL;
        int len = 0;
        CHECK(RT_Consumer_get_record(c, tag, rec, &err) && err == RT_NO_ERROR);
        /* The value is compared by its length and bytes, without relying on a terminator. */
        CHECK(RT_Record_get(rec, 10, &v, &len) && len == 4 && memcmp(v, "SYM1", 4) == 0);
        RT_Record_delete(rec);
    }

    /* Snapshot: one complete and closed message. */
    CHECK(RT_Request_set_key(req, "SYM2") && RT_Request_set_snapshot(req, true));
    CHECK(RT_Consumer_request(c, req, on_data, &snap, &snap_tag, &err) && err == RT_NO_ERROR);
    CHECK(dispatch_until(c, &snap.calls, 1, NULL));
    CHECK(snap.complete && snap.closed && strcmp(snap.key, "SYM2") == 0);
    /* Keeps listening for 100 ms so that an unwanted second message would have time to show up. */
    dispatch_for(c, 100);
    CHECK(snap.calls == 1);

    /* Bulk: twenty watches at once, each with its own closure. */
    CHECK(RT_Request_set_snapshot(req, false));
    /* The keys run from SYM10 for i = 0 to SYM29 for i = 19, clear of the SYM1 and SYM2 used
       above. */
    for (i = 0; i < 20; ++i) {
        char key[16];
        sprintf(key, "SYM%d", 10 + i);
        CHECK(RT_Request_set_key(req, key));
        CHECK(RT_Consumer_request(c, req, on_data, &bulk[i], &bulk_tags[i], &err) && err == RT_NO_ERROR);
    }
    {
        const long end = now_ms() + 10000;
        /* Recounts after every 20 ms of dispatching, because dispatch_until can follow only one
           counter. Each watch adds 1 once it has had a call, however many followed, so 19 answered
           watches keep the loop going and 20 end it. */
        do {
            dispatch_for(c, 20);
            for (images = 0, i = 0; i < 20; ++i) images += bulk[i].calls > 0;
        } while (images < 20 && now_ms() < end);
        CHECK(images == 20);
    }
    for (i = 0; i < 20; ++i) {
        char key[16];
        sprintf(key, "SYM%d", 10 + i);
        /* Key and tag are checked together, which would expose a message delivered to the wrong
           closure. */
        CHECK(strcmp(bulk[i].key, key) == 0 && bulk[i].tag == bulk_tags[i]);
        closure = NULL;
        CHECK(RT_Consumer_cancel_get_closure(c, bulk_tags[i], &closure, &err) && err == RT_NO_ERROR);
        CHECK(closure == &bulk[i]);
    }

    /* Cancel returns the watch's closure, and no callback follows. */
    CHECK(RT_Consumer_cancel_get_closure(c, tag, &closure, &err) && err == RT_NO_ERROR && closure == &watch);
    /* Here i holds the number of calls at the moment of the cancel; any late callback would raise
       the counter above it. */
    i = watch.calls;
    dispatch_for(c, 150);
    CHECK(watch.calls == i);

    CHECK(RT_Consumer_disconnect(c, &err) && err == RT_NO_ERROR);
    CHECK(RT_Consumer_is_connected(c, &connected) && !connected);
    delete_request_and_consumer(req, c);
}

/* A callback that cancels its own tag, and one that deletes its own handle. */
static void callbacks_that_end_things(const char* host) {
    Ctrl ctrl = {0, 0};
    RTConsumer* c = connected_consumer(host, &ctrl);
    RTRequestHandle* req = RT_Request_new("QUV1", "SYM3");
    Seen self_cancel, doomed;
    rt_errno_c err = RT_E_UNKNOWN, last = RT_NO_ERROR;
    int tag = 0;
    memset(&self_cancel, 0, sizeof self_cancel);
    memset(&doomed, 0, sizeof doomed);

    self_cancel.owner = c;
    self_cancel.cancel_self = true;
    /* A marker value: only the cancel inside the callback can replace it, so the check below also
       proves that this branch ran. */
    self_cancel.cancel_rc = 99;
    CHECK(RT_Consumer_request(c, req, on_data, &self_cancel, &tag, &err) && err == RT_NO_ERROR);
    CHECK(dispatch_until(c, &self_cancel.calls, 1, NULL));
    CHECK(self_cancel.cancel_rc == RT_NO_ERROR);
    /* SYM3 was requested as a watch, so further messages could arrive in these 200 ms if the
       cancel had not worked. */
    dispatch_for(c, 200);
    CHECK(self_cancel.calls == 1);

    doomed.owner = c;
    /* The consumer is deleted from inside its own dispatch call, so that call has to return
       without needing the handle again. */
    doomed.delete_owner = true;
    CHECK(RT_Request_set_key(req, "SYM4"));
    CHECK(RT_Consumer_request(c, req, on_data, &doomed, &tag, &err) && err == RT_NO_ERROR);
    CHECK(dispatch_until(c, &doomed.calls, 1, &last));
    /* The shutdown code is how the dispatch loop learns that the consumer has gone. From here on c
       must not be used, so only the request is freed. */
    CHECK(last == RT_E_SHUTDOWN);
    /* The handle is gone; nothing more to do with it. */
    RT_Request_delete(req);
}

int main(int argc, char** argv) {
    char host[64];
    char label[MAX_LABEL_LEN];
    /* Wrong usage exits with 2, distinct from the 1 used for failed checks. */
    if (argc != 2) {
        fprintf(stderr, "usage: c_program PORT\n");
        return 2;
    }
    /* The same string is later compared with the host the consumer reports, so its form matters
       beyond connecting. */
    snprintf(host, sizeof host, "127.0.0.1:%s", argv[1]);

    get_quvrt_label(label);
#ifdef EXPECT_DEBUG_FLAVOUR
    /* The expected label is fixed at compile time by the flavour macro, and its trailing newline
       is part of the comparison. */
    CHECK(strcmp(label, "QRN Linux Debug C 5.7.1.2\n") == 0);
#else
    CHECK(strcmp(label, "QRN Linux C 5.7.1.2\n") == 0);
#endif

    null_arguments();
    request_while_disconnected();
    cross_road_cancel();
    watch_snapshot_bulk_and_cancel(host);
    callbacks_that_end_things(host);

    /* Any number of failures becomes exit status 1. Returning the count itself would be risky,
       since only its low eight bits reach the parent process and 256 would look like 0. */
    if (failures) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    printf("all C checks passed\n");
    return 0;
}
