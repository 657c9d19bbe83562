#ifndef ZELK_FUZZ_REQUEST_CHECK_H
#define ZELK_FUZZ_REQUEST_CHECK_H

// Shared by the request fuzz targets: a decoded request must encode and decode back to itself.

#include <stdlib.h>

#include <vector>

#include "zelk/Logger.h"
#include "zelk/RT_Request.h"

namespace fuzz_check {

inline void quiet_logger() {
    // The error records are still formatted (dump masking included), just not written.
    static const bool done = (QUV::Logger::log_level(QUV::ZELK_LOG_NONE), true);
    (void)done;
}

inline void require(bool ok) {
    if (!ok) abort();
}

inline void same_texts(const QUV::RT_RequestRep& a, const QUV::RT_RequestRep& b) {
    require(a.type == b.type && a.symbol_type == b.symbol_type);
    require(a.service == b.service && a.key == b.key && a.options == b.options && a.auth_token == b.auth_token);
}

// Encodes `r` in the layout its key chooses and reads the bytes back with the matching reader.
inline void round_trip(const QUV::RT_RequestRep& r) {
    const bool ext = r.is_extended_req();
    std::vector<unsigned char> out(r.size() + 1);
    unsigned int n = 1;
    const int rc = r.serialize(out.data(), &n);
    if (rc == QUV::RT_E_LIMIT) {
        // Only a key beyond 16 bits can be too long, when it lost its ',' for the plain form.
        require(!ext && r.key.size() > 0xFFFF && n == 0);
        return;
    }
    require(rc == QUV::RT_NO_ERROR && n == r.size());
    QUV::RT_RequestRep back;
    if (ext) {
        if (r.tags.empty()) return;  // a tag count of 0 is refused by the reader
        require(back.deserialize_ext(out.data(), n, 0) == QUV::RT_NO_ERROR);
        require(back.tags == r.tags);
    } else {
        require(back.deserialize(out.data(), n) == QUV::RT_NO_ERROR);
        require(back.tag == r.tag);
    }
    same_texts(back, r);
}

}  // namespace fuzz_check

#endif
