/* c_watch: a C application of the library. Subscribes to records and prints every image and
   update as one line "KEY  NAME=value ...", with field names from demo_fields.xml beside the
   program; lines starting with '#' report the connection. Ctrl-C cancels and disconnects. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "quvrt_c.h"

/* Reads the command line into Options, connects a consumer, requests each key and then drives the
   library's dispatch from one loop until a limit, a deadline, a signal or a failure ends it. The
   Watcher is shared by that loop and both callbacks: they build their text in its single Line,
   write it with emit, and on_data sets done, which the loop tests between dispatch calls. At the
   end the streams are cancelled and given up to a second to close before the disconnect. The
   consumer is deleted before the field map and the line, because its callbacks use both. */
static const char usage[] =
    "Usage: c_watch [--connect user:password@host:port] [--service S] [--snapshot]\n"
    "               [--count N] [--seconds S] KEY...\n"
    "Subscribes to the records KEY... and prints each image and update as\n"
    "\"KEY  NAME=value ...\"; lines starting with '#' report the connection.\n"
    "\n"
    "  --connect SERVER  user:password@host:port (default localhost, port 6681)\n"
    "  --service S       service of the records (default: the server's default service)\n"
    "  --snapshot        ask for one image of each record instead of a stream\n"
    "  --count N         stop after N images and updates\n"
    "  --seconds S       stop after S seconds\n"
    "  --help            print this text\n";

enum { FID_SERVICE_NAME = 9000 };

/* The handler does nothing but set this flag, of the type the C standard lets a signal handler
   assign; watch polls it and clears it once for the closing phase. */
static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int sig) {
    (void)sig;
    stop_requested = 1;
}

/* A growable text line. */
typedef struct {
    /* NULL until the first line_add, then reused for every line: resetting len to 0 keeps the
       allocation. */
    char* text;
    size_t len;
    size_t cap;
} Line;

static void line_add(Line* l, const char* s, size_t n) {
    /* The spare bytes leave room for the terminator, which is not counted in len. Capacity doubles
       from 256: a first piece of 300 bytes needs 302 and gets 512. */
    if (l->len + n + 2 > l->cap) {
        size_t cap = l->cap ? l->cap : 256;
        char* grown;
        while (l->len + n + 2 > cap) cap *= 2;
        /* The result goes into its own variable, so the old buffer is still owned by the line if
           realloc fails; that piece is then left out. */
        grown = (char*)realloc(l->text, cap);
        if (!grown) return;
        l->text = grown;
        l->cap = cap;
    }
    memcpy(l->text + l->len, s, n);
    l->len += n;
    l->text[l->len] = '\0';
}

static void line_str(Line* l, const char* s) { line_add(l, s, strlen(s)); }

static void line_int(Line* l, long v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%ld", v);
    line_str(l, buf);
}

/* Values are printed as they are unless a reader could not split the line again. */
static void line_value(Line* l, const char* v, int len) {
    static const char hex[] = "0123456789ABCDEF";
    /* An empty value starts as not plain and is printed as "", so it can be told from a missing
       one. */
    int plain = len > 0, i;
    for (i = 0; i < len && plain; ++i) {
        const unsigned char c = (unsigned char)v[i];
        /* A space would end the pair, brackets mark states such as [stale], and quote and
           backslash belong to the quoted form. */
        plain = c > ' ' && c < 0x7F && c != '"' && c != '\\' && c != '[' && c != ']';
    }
    if (plain) {
        line_add(l, v, (size_t)len);
        return;
    }
    line_str(l, "\"");
    for (i = 0; i < len; ++i) {
        /* Unsigned, so that bytes from 0x80 up are not negative and c >> 4 stays a valid index
           into hex. */
        const unsigned char c = (unsigned char)v[i];
        char esc[5];
        if (c == '"' || c == '\\') {
            esc[0] = '\\';
            esc[1] = (char)c;
            line_add(l, esc, 2);
        } else if (c >= ' ' && c < 0x7F) {
            esc[0] = (char)c;
            line_add(l, esc, 1);
        } else {
            /* Escapes work byte by byte: a newline becomes \x0A, and a two-byte UTF-8 letter
               becomes two escapes. */
            esc[0] = '\\';
            esc[1] = 'x';
            esc[2] = hex[c >> 4];
            esc[3] = hex[c & 15];
            line_add(l, esc, 4);
        }
    }
    line_str(l, "\"");
}

typedef struct {
    RTFieldMapHandle* fields;
    /* 0 means no limit. */
    long limit;
    long printed;
    size_t open_streams; /* keys whose stream the server has not closed */
    /* Set when the last stream has closed or the limit is reached; on_data then ignores whatever
       still arrives. */
    int done;
    Line line;
} Watcher;

static void emit(Watcher* w) {
    line_str(&w->line, "\n");
    /* Written by length rather than as a string, so a zero byte inside a key does not cut the line
       short. */
    fwrite(w->line.text, 1, w->line.len, stdout);
    w->line.len = 0;
}

static void field_name(Watcher* w, int fid) {
    const char* name = NULL;
    /* Falls back to the number when there is no dictionary, the field is unknown or its name is
       empty; field 22 then prints as 22=value. */
    if (w->fields && RT_FieldMap_get_name(w->fields, fid, &name) && name && *name)
        line_str(&w->line, name);
    else
        line_int(&w->line, fid);
}

/* A text and its length, as the message hands them out. */
static void line_text(Line* l, bool (*get)(const RTMessage*, const char**, int*), const RTMessage* msg) {
    const char* text = NULL;
    int len = 0;
    /* Missing or empty text adds nothing, so the mark reads [stale] and not [stale: ]. */
    if (get(msg, &text, &len) && text && len > 0) {
        line_str(l, ": ");
        line_add(l, text, (size_t)len);
    }
}

/* Builds one line in the order key, state mark, fields, closed mark, and updates the counters only
   after the line is out, so the message that reaches the limit is still printed. */
static void on_data(int tag, RTMessage* msg, RTRecord* rec, void* closure) {
    Watcher* w = (Watcher*)closure;
    const char* key = NULL;
    int len = 0, count = 0, i;
    bool is_error = false, is_stale = false, closed = false, complete = false;
    (void)tag;
    (void)rec;
    /* Messages already taken by this dispatch pass still arrive after the limit. */
    if (w->done) return;
    w->line.len = 0;
    if (RT_Message_get_key_len(msg, &key, &len) && key) line_add(&w->line, key, (size_t)len);
    line_str(&w->line, "  ");
    RT_Message_is_error(msg, &is_error);
    RT_Message_is_stale(msg, &is_stale);
    RT_Message_is_closed(msg, &closed);
    RT_Message_is_complete(msg, &complete);
    /* An error takes precedence: a message that is both an error and stale shows the error mark
       alone. */
    if (is_error) {
        rt_errno_c err = RT_NO_ERROR;
        RT_Message_get_error(msg, &err);
        line_str(&w->line, "[error ");
        line_int(&w->line, (long)err);
        line_text(&w->line, RT_Message_get_error_description_len, msg);
        line_str(&w->line, "] ");
    } else if (is_stale) {
        line_str(&w->line, "[stale");
        line_text(&w->line, RT_Message_get_stale_reason_len, msg);
        line_str(&w->line, "] ");
    }
    RT_Message_count(msg, &count);
    for (i = 0; i < count; ++i) {
        int fid = 0, vlen = 0;
        const char* v = NULL;
        RT_Message_get_by_idx(msg, i, &fid, &v, &vlen);
        field_name(w, fid);
        line_str(&w->line, "=");
        line_value(&w->line, v, vlen);
        line_str(&w->line, " ");
    }
    /* A snapshot's image closes its stream too; only a bare close is worth a mark. */
    if (closed && !complete && !is_error) line_str(&w->line, "[closed] ");
    /* Each field and mark ends with a space; this removes the last one. */
    if (w->line.len > 0) w->line.len--;
    emit(w);
    /* Each key is expected to close once, so with three keys the third close sets done. The test
       for > 0 keeps the unsigned counter from wrapping if further closes arrive. */
    if (closed && w->open_streams > 0 && --w->open_streams == 0) w->done = 1;
    /* printed is counted only under a limit. With --count 2 the first message makes it 1 and the
       second makes it 2, which sets done. */
    if (w->limit > 0 && ++w->printed >= w->limit) w->done = 1;
}

static void on_control(bool connected, RTMessage* msg, void* closure) {
    Watcher* w = (Watcher*)closure;
    const char* type = NULL;
    int len = 0, count = 0, i, services = 0;
    rt_errno_c err = RT_NO_ERROR;
    (void)connected;
    w->line.len = 0;
    line_str(&w->line, "# ");
    if (RT_Message_get_key_len(msg, &type, &len) && type) line_add(&w->line, type, (size_t)len);
    RT_Message_count(msg, &count);
    for (i = 0; i < count; ++i) {
        int fid = 0, vlen = 0;
        const char* v = NULL;
        RT_Message_get_by_idx(msg, i, &fid, &v, &vlen);
        if (fid != FID_SERVICE_NAME) continue;
        /* The first service brings the label and later ones a comma, so two services A and B give
           " services=A,B". */
        line_str(&w->line, services++ ? "," : " services=");
        line_add(&w->line, v, (size_t)vlen);
    }
    if (RT_Message_get_error(msg, &err) && err != RT_NO_ERROR) {
        const char* text = NULL;
        line_str(&w->line, " error=");
        line_int(&w->line, (long)err);
        if (RT_Message_get_error_description_len(msg, &text, &len) && text && len > 0) {
            line_str(&w->line, " ");
            /* Goes through line_value because a description may hold spaces, which must not look
               like further items. */
            line_value(&w->line, text, len);
        }
    }
    emit(w);
}

/* The monotonic clock is not moved by setting the system time, so deadlines keep their length.
   Only differences between two results have a meaning. */
static double mono_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* The dictionary shipped beside the program, or none (fields are then shown by number). */
static RTFieldMapHandle* load_fields(void) {
    char path[PATH_MAX];
    /* readlink adds no terminator, hence path[n] below. The 32 bytes held back leave room for the
       file name, which takes 16 with its terminator. */
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 32);
    char* slash;
    RTFieldMapHandle* map;
    unsigned count = 0;
    if (n <= 0) return NULL;
    path[n] = '\0';
    slash = strrchr(path, '/');
    if (!slash) return NULL;
    strcpy(slash + 1, "demo_fields.xml");
    map = RT_FieldMap_create(path);
    /* A handle alone is not enough: the count must succeed too. The caller owns the returned map
       and releases it with RT_FieldMap_destroy. */
    if (map && RT_FieldMap_count(map, &count)) return map;
    fprintf(stderr, "c_watch: no field dictionary at %s; fields shown by number\n", path);
    RT_FieldMap_destroy(map);
    return NULL;
}

/* The command line holds the password until it is read: blank it in the process list. */
static void hide_password(char* server) {
    char* at = strchr(server, '@');
    char* p;
    if (!at) return;
    /* Looks for the colon only before the '@', so the one in front of the port is not taken for
       it. "user:abc@h:1" becomes "user:***@h:1"; without a password nothing changes. */
    for (p = server; p < at && *p != ':'; ++p) {
    }
    if (p == at) return;
    for (++p; p < at; ++p) *p = '*';
}

static int positive(const char* text, double* out) {
    char* end = NULL;
    double v;
    errno = 0;
    v = strtod(text, &end);
    /* Refuses trailing characters such as "5s" and values out of range. Written as !(v > 0), the
       test also catches NaN. The upper bound keeps the later conversion of the count to long in
       range. On failure *out is untouched. */
    if (errno != 0 || end == text || *end != '\0' || !(v > 0) || v > 1e7) return 0;
    *out = v;
    return 1;
}

/* Everything here is borrowed from argv or from main's frame, which outlives the call to watch. A
   count or seconds of 0 means the option was not given. */
typedef struct {
    const char* service;
    bool snapshot;
    double count;
    double seconds;
    const char** keys;
    int nkeys;
} Options;

/* Connects with `server` (blanked once used), subscribes and prints until done; the exit status. */
static int watch(char* server, size_t server_size, const char* host, const Options* o) {
    double deadline = 0;
    /* One tag per key, with 0 for a key that has none; only tags above 0 are cancelled at the end.
       The size is at least 1 because an array of length 0 is not valid C. */
    int tags[o->nkeys > 0 ? o->nkeys : 1];
    int i, status = 0;
    struct sigaction sa;
    Watcher w;
    RTConsumer* c;
    RTRequestHandle* req;
    rt_errno_c err = RT_NO_ERROR;

    memset(tags, 0, sizeof tags);
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    /* No SA_RESTART: a dispatch waiting in poll returns at once. */
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    /* With SIGPIPE ignored, a closed output pipe shows up as a write error that the loop can see,
       instead of killing the process before it disconnects. */
    signal(SIGPIPE, SIG_IGN);

    /* The library's information records would drown the data; warnings and errors still show. */
    JQX_log_level(RT_LOGLEVEL_WARN);

    memset(&w, 0, sizeof w);
    w.fields = load_fields();
    w.limit = (long)o->count;
    w.open_streams = (size_t)o->nkeys;

    c = RT_Consumer_new("/dev/null");
    if (!c) return 1;
    /* Registered before connecting, so control messages raised during the connect already find the
       callback. */
    RT_Consumer_set_connection_ctrl_cb(c, on_control, &w, NULL);
    RT_Consumer_set_connection_info_str(c, server, &err);
    /* The password is not needed again. */
    memset(server, 0, server_size);
    if (err == RT_NO_ERROR) RT_Consumer_connect(c, &err);
    if (err != RT_NO_ERROR) {
        /* Names host, the part after the '@', so that the password never reaches the error output. */
        fprintf(stderr, "c_watch: cannot connect to %s: error %d\n", host, (int)err);
        RT_Consumer_delete(c);
        RT_FieldMap_destroy(w.fields);
        /* on_control may have filled the line during the attempt to connect, so it is freed here
           too. */
        free(w.line.text);
        return 1;
    }
    {
        const char* connected = NULL;
        RT_Consumer_get_connected_host(c, &connected);
        printf("# connected to %s\n", connected ? connected : host);
    }

    /* One request serves all keys; only its key changes between calls. */
    req = RT_Request_new_args(o->service, "", o->snapshot, SYMBOL_TYPE_UNKNOWN, "", "");
    for (i = 0; i < o->nkeys && status == 0; ++i) {
        RT_Request_set_key(req, o->keys[i]);
        RT_Consumer_request(c, req, on_data, &w, &tags[i], &err);
        /* A service the server has not named yet is held and asked for once it comes. */
        if (err != RT_NO_ERROR && err != RT_E_NO_SERV) {
            fprintf(stderr, "c_watch: request refused: error %d\n", (int)err);
            status = 1;
        }
    }
    RT_Request_delete(req);

    /* The time starts once the requests are made, so a slow connect does not use it up. */
    if (o->seconds > 0) deadline = mono_s() + o->seconds;
    while (status == 0 && !stop_requested && !w.done) {
        int wait_ms = 100;
        if (deadline > 0) {
            const double left = deadline - mono_s();
            if (left <= 0) break;
            /* Rounds up: 30.5 ms left waits 31. Without the + 1 the last fraction of a millisecond
               would give waits of 0 and a busy loop. */
            if (left * 1000 < wait_ms) wait_ms = (int)(left * 1000) + 1;
        }
        RT_Consumer_dispatch_with_timeout(c, wait_ms, &err);
        /* Flushing on every pass gets lines to a pipe promptly and reveals a reader that has gone
           away. */
        if (fflush(stdout) != 0 || ferror(stdout)) break;
        if (err == RT_E_SHUTDOWN) {
            fputs("c_watch: the connection was shut down\n", stderr);
            status = 1;
        }
    }
    {
        bool connected = false;
        if (RT_Consumer_is_connected(c, &connected) && connected) {
            unsigned srv_subs = 0, clients = 0;
            double until;
            for (i = 0; i < o->nkeys; ++i)
                if (tags[i] > 0) RT_Consumer_cancel(c, tags[i], &err);
            /* Let the server close the streams before the connection goes; a second Ctrl-C or a
               silent server only shortens the wait. */
            stop_requested = 0;
            until = mono_s() + 1.0;
            RT_Consumer_num_tags(c, &srv_subs, &clients);
            /* Dispatch must keep running here, because the closes are taken in by it. The wait
               ends when no subscription is left, after one second, on a signal or when the
               connection drops. */
            while (srv_subs > 0 && !stop_requested && mono_s() < until && connected) {
                RT_Consumer_dispatch_with_timeout(c, 50, &err);
                RT_Consumer_num_tags(c, &srv_subs, &clients);
                RT_Consumer_is_connected(c, &connected);
            }
        }
    }
    RT_Consumer_disconnect(c, &err);
    printf("# disconnected\n");
    fflush(stdout);
    RT_Consumer_delete(c);
    RT_FieldMap_destroy(w.fields);
    free(w.line.text);
    return status;
}

/* Exit status 2 stands for a bad command line, 0 for --help; otherwise it is what watch returns. */
int main(int argc, char** argv) {
    char* server_arg = NULL;
    const char* service = "";
    char host[256] = "localhost";
    bool snapshot = false;
    double count = 0, seconds = 0;
    /* At most one key per argument. */
    const char* keys[argc];
    int nkeys = 0, i;
    Options o;
    for (i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const int has_value = i + 1 < argc;
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            fputs(usage, stdout);
            return 0;
        } else if (strcmp(arg, "--snapshot") == 0) {
            snapshot = true;
        } else if (strcmp(arg, "--connect") == 0 || strcmp(arg, "--service") == 0 || strcmp(arg, "--count") == 0 ||
                   strcmp(arg, "--seconds") == 0) {
            char* value;
            if (!has_value) {
                fprintf(stderr, "c_watch: %s needs a value\n", arg);
                return 2;
            }
            /* Advancing i consumes the value, so it is not read as a key on the next round, and it
               may begin with a dash. */
            value = argv[++i];
            if (strcmp(arg, "--connect") == 0) {
                const char* at = strchr(value, '@');
                snprintf(host, sizeof host, "%s", at ? at + 1 : value);
                server_arg = value;
            } else if (strcmp(arg, "--service") == 0) {
                service = value;
            } else if (!positive(value, strcmp(arg, "--count") == 0 ? &count : &seconds)) {
                fprintf(stderr, "c_watch: %s takes a positive number, not \"%s\"\n", arg, value);
                return 2;
            }
        } else if (arg[0] == '-' && arg[1] != '\0') {
            fprintf(stderr, "c_watch: unknown option %s\n", arg);
            return 2;
        } else if (arg[0] == '\0' || strchr(arg, ',')) {
            /* tags and open_streams count one stream per argument, so an argument must not stand
               for several keys. */
            fprintf(stderr, "c_watch: a key may be neither empty nor hold a comma: \"%s\"\n", arg);
            return 2;
        } else {
            keys[nkeys++] = arg;
        }
    }
    if (nkeys == 0) {
        fputs("c_watch: no KEY given\n", stderr);
        fputs(usage, stderr);
        return 2;
    }

    {
        /* A copy for the library; the command line's password is blanked in the process list. */
        char server[server_arg ? strlen(server_arg) + 1 : 10];
        /* The copy must come before hide_password, or the library would be handed the asterisks.
           The 10 in the size above is "localhost" with its terminator. */
        strcpy(server, server_arg ? server_arg : "localhost");
        if (server_arg) hide_password(server_arg);
        o.service = service;
        o.snapshot = snapshot;
        o.count = count;
        o.seconds = seconds;
        o.keys = keys;
        o.nkeys = nkeys;
        /* server is a variable length array, so sizeof gives its full run-time size and watch can
           clear all of it. */
        return watch(server, sizeof server, host, &o);
    }
}
