// The same as image.c through the C++ classes: "IMAGE <key> <number of fields>".
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "zelk/RT_Consumer.h"

namespace {

// Prints one line for a complete message and adds one to the int behind closure, which is main's
// images. An incomplete message returns before the count, so it does not end main's wait.
void on_data(int, const QUV::RT_Message* msg, const QUV::RT_Record*, void* closure) {
    if (!msg->is_complete()) return;
    printf("IMAGE %s %d\n", msg->get_key(), msg->count());
    fflush(stdout);
    ++*static_cast<int*>(closure);
}

}  // namespace

int main(int argc, char** argv) {
    const char* password = getenv("QUVRT_PASSWORD");
    if (argc != 5 || !password) {
        fprintf(stderr, "usage: QUVRT_PASSWORD=... %s HOST:PORT USER SERVICE KEY\n", argv[0]);
        return 2;
    }
    QUV::RT_Consumer consumer("/dev/null");
    QUV::rt_errno rc = consumer.set_connection_info(argv[1], argv[2], password);
    if (rc == QUV::RT_NO_ERROR) rc = consumer.connect(false, "2.5", "gcc4_x86_linux64");
    if (rc != QUV::RT_NO_ERROR) {
        fprintf(stderr, "connect failed: %d\n", static_cast<int>(rc));
        return 1;
    }
    int images = 0;
    int tag = 0;
    if (consumer.request(QUV::RT_Request(argv[3], argv[4], false, QUV::RT_Request::SYMBOL_TYPE_UNKNOWN, "", ""),
                         &on_data, &images, &tag) != QUV::RT_NO_ERROR)
        return 1;
    // Waits about ten seconds at most, checking the counter and the clock between dispatch calls.
    const time_t end = time(nullptr) + 10;
    while (images == 0 && time(nullptr) < end) consumer.dispatch(100);
    consumer.disconnect(false);
    // The exit status is 0 once an image was printed, 1 after a timeout or a failed connect or
    // request, and 2 for bad usage.
    return images > 0 ? 0 : 1;
}
