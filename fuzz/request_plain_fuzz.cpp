// The plain request reader over arbitrary bytes; what it accepts must survive a round trip.
#include <stddef.h>
#include <stdint.h>

#include "request_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_check::quiet_logger();
    QUV::RT_RequestRep r;
    if (r.deserialize(data, static_cast<unsigned int>(size)) != QUV::RT_NO_ERROR) return 0;
    fuzz_check::require(r.tags.size() == 1 && r.tags[0] == r.tag);
    fuzz_check::round_trip(r);
    return 0;
}
