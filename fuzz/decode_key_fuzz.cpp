// Bulk keys: decoding gives trimmed, non-empty symbols without ',', and joining them again
// decodes to the same list; splitting makes one request per symbol.
#include <ctype.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "request_check.h"

// Takes the input as the key of a request tagged 1 and 2 and decodes it, then checks the list two
// ways: encoded into a second request and decoded again, and split into single requests that each
// go through the shared round trip.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_check::quiet_logger();
    QUV::RT_Request r;
    r.rep->key.assign(reinterpret_cast<const char*>(data), size);
    r.rep->tags = {1, 2};
    std::vector<std::string> symbols;
    const int rc = r.decode_key(symbols);
    fuzz_check::require((rc == QUV::RT_NO_ERROR) == (size > 0));
    for (const std::string& s : symbols) {
        fuzz_check::require(!s.empty() && s.find(',') == std::string::npos);
        fuzz_check::require(!isspace(static_cast<unsigned char>(s.front())) &&
                            !isspace(static_cast<unsigned char>(s.back())));
    }
    // A non-empty key may still hold no symbol, which leaves nothing to encode or split.
    if (symbols.empty()) return 0;

    QUV::RT_Request joined;
    fuzz_check::require(joined.encode_key(symbols) == QUV::RT_NO_ERROR);
    std::vector<std::string> again;
    fuzz_check::require(joined.rep->decode_key(again) == QUV::RT_NO_ERROR && again == symbols);

    std::vector<QUV::RT_Request> reqs;
    fuzz_check::require(r.split(symbols, reqs) == 0 && reqs.size() == symbols.size());
    for (size_t i = 0; i < reqs.size(); ++i) {
        // The two tags go to the first two symbols and later ones get -1, so three symbols give 1,
        // 2, -1.
        fuzz_check::require(reqs[i].get_tag() == (i < 2 ? static_cast<int>(i) + 1 : -1));
        fuzz_check::round_trip(*reqs[i].rep);
    }
    return 0;
}
