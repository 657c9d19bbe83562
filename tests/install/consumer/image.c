/* Logs in to a data server through the default consumer, watches one record and prints its
   image: "IMAGE <key> <number of fields>". Usage: image_c HOST:PORT USER SERVICE KEY, with the
   password in QUVRT_PASSWORD. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quvrt_c.h"

struct state {
    int images;
};

static void on_data(int tag, RTMessage* msg, RTRecord* rec, void* closure) {
    struct state* st = (struct state*)closure;
    bool complete = false;
    const char* key = NULL;
    int fields = 0;
    (void)tag;
    (void)rec;
    if (!RT_Message_is_complete(msg, &complete) || !complete) return;
    RT_Message_get_key(msg, &key);
    RT_Message_count(msg, &fields);
    printf("IMAGE %s %d\n", key ? key : "", fields);
    fflush(stdout);
    st->images++;
}

int main(int argc, char** argv) {
    struct state st = {0};
    const char* password = getenv("QUVRT_PASSWORD");
    RTRequestHandle* req;
    rt_errno_c rc;
    int tag = 0;
    time_t end;
    if (argc != 5 || !password) {
        fprintf(stderr, "usage: QUVRT_PASSWORD=... %s HOST:PORT USER SERVICE KEY\n", argv[0]);
        return 2;
    }
    rc = JQX_set_connection_info_password(argv[1], argv[2], password);
    if (rc == RT_NO_ERROR) rc = JQX_connect();
    if (rc != RT_NO_ERROR) {
        fprintf(stderr, "connect failed: %d\n", (int)rc);
        return 1;
    }
    req = RT_Request_new(argv[3], argv[4]);
    rc = JQX_request(req, on_data, &st, &tag);
    RT_Request_delete(req);
    if (rc != RT_NO_ERROR) {
        fprintf(stderr, "request failed: %d\n", (int)rc);
        return 1;
    }
    end = time(NULL) + 10;
    while (st.images == 0 && time(NULL) < end) JQX_dispatch_with_timeout(100);
    JQX_cancel(tag);
    JQX_disconnect();
    return st.images > 0 ? 0 : 1;
}
