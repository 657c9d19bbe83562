// Replay over arbitrary files: no read past the data, every delivered message is the record it
// came from, and success only when the data is whole records that all decode.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "zelk/Logger.h"
#include "zelk/RT_Message.h"
#include "zelk/private/replay.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void on_message(int tag, const QUV::RT_Message* msg, const QUV::RT_Record* rec, void* closure) {
    check(tag == -2 && msg && msg->get_tag() == -2 && rec == nullptr);
    static_cast<std::vector<size_t>*>(closure)->push_back(msg->size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (QUV::Logger::log_level(QUV::ZELK_LOG_NONE), true);
    (void)quiet;
    if (size == 0) return 0;  // fmemopen refuses an empty buffer
    // An exact-size copy, so that a read one byte past the data is caught.
    unsigned char* in = static_cast<unsigned char*>(malloc(size));
    memcpy(in, data, size);
    FILE* f = fmemopen(in, size, "rb");
    if (!f) {
        free(in);
        return 0;
    }
    std::vector<size_t> sizes;
    const QUV::rt_errno rc = QUV::detail::replay_records(f, &on_message, &sizes);
    fclose(f);
    check(rc == QUV::RT_NO_ERROR || rc == QUV::RT_E_PROTOCOL);

    // Walk the records independently: deliveries are a prefix of them, in order.
    size_t pos = 0, whole = 0;
    bool clean = true;
    while (pos < size) {
        uint32_t len = 0;
        if (size - pos < 4) {
            clean = false;
            break;
        }
        memcpy(&len, in + pos, 4);
        if (len > QUV::detail::MAX_MESSAGE_WIRE_SIZE || size - pos - 4 < len) {
            clean = false;
            break;
        }
        if (whole < sizes.size()) check(sizes[whole] == len);
        ++whole;
        pos += 4 + len;
    }
    check(sizes.size() <= whole);
    if (rc == QUV::RT_NO_ERROR) check(clean && sizes.size() == whole);
    if (clean && sizes.size() == whole) check(rc == QUV::RT_NO_ERROR);
    free(in);
    return 0;
}
