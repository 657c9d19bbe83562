// The data server's input side over arbitrary bytes: unframing fed in arbitrary chunks must give
// the same messages as a plain reference walk, and every message goes through the decoders the
// server uses. The first byte picks the chunk size.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "framing.h"
#include "login.h"
#include "zelk/Logger.h"
#include "zelk/RT_Message.h"
#include "zelk/RT_Request.h"

namespace {

struct Msg {
    unsigned char type;
    unsigned version;
    std::string payload;
    bool operator==(const Msg& o) const { return type == o.type && version == o.version && payload == o.payload; }
};

// Whole blocks up to the first compressed one, then whole messages; false where the parser must
// fail (a compressed block, or a message over the limit).
bool reference(const uint8_t* d, size_t n, std::vector<Msg>& out) {
    std::string stream;
    bool ok = true;
    size_t i = 0;
    while (i + 2 <= n) {
        const unsigned h = (unsigned(d[i]) << 8) | d[i + 1];
        const size_t len = h & 0x07FF;
        if (h & 0x0800) {
            ok = false;
            break;
        }
        if (i + 2 + len > n) break;
        stream.append(reinterpret_cast<const char*>(d + i + 2), len);
        i += 2 + len;
    }
    size_t j = 0;
    while (stream.size() - j >= 4) {
        const unsigned char* s = reinterpret_cast<const unsigned char*>(stream.data()) + j;
        const size_t len = (size_t(s[1]) << 16) | (size_t(s[2]) << 8) | s[3];
        if (len > dataserver::MAX_REQUEST_PAYLOAD) return false;
        const size_t hdr = s[0] == 'V' ? 8 : 4;
        if (stream.size() - j < hdr + len) break;
        const unsigned v = hdr == 8 ? (unsigned(s[4]) << 24) | (unsigned(s[5]) << 16) | (unsigned(s[6]) << 8) | s[7] : 0;
        out.push_back(Msg{s[0], v, stream.substr(j + hdr, len)});
        j += hdr + len;
    }
    return ok;
}

void decode(const dataserver::InMessage& m) {
    QUV::RT_RequestRep req;
    QUV::RT_Message msg;
    std::vector<std::string> symbols;
    const unsigned n = static_cast<unsigned>(m.size);
    switch (m.type) {
    case 'Q': {
        const int rc = req.deserialize(m.payload, n);
        // The server's layout check before a login is never looser than the decoder.
        if (dataserver::plain_request_fits(m.payload, m.size) && rc != 0) abort();
        if (rc == 0 && req.is_extended_req()) req.decode_key(symbols);
        break;
    }
    case 'V':
        if (req.deserialize_ext(m.payload, n, m.ext_version) == 0) req.decode_key(symbols);
        break;
    case 'C':
        msg.deserialize(m.payload, n);
        break;
    default:
        break;
    }
    static const unsigned char iv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    dataserver::Credentials c;
    std::string why;
    if (n > 0) dataserver::parse_credential_block(m.payload, n, iv, c, why);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (QUV::Logger::log_level(QUV::ZELK_LOG_NONE), true);
    (void)quiet;
    if (size < 1) return 0;
    const size_t chunk = 1 + data[0] % 64;
    ++data;
    --size;
    std::vector<Msg> want;
    const bool ok = reference(data, size, want);

    dataserver::InputParser p;
    std::vector<Msg> got;
    bool failed = false;
    for (size_t i = 0; i < size && !failed; i += chunk) {
        const size_t n = size - i < chunk ? size - i : chunk;
        // A copy of exactly this size, so that a read past it is seen.
        std::vector<uint8_t> piece(data + i, data + i + n);
        if (!p.feed(piece.data(), piece.size())) {
            failed = true;
            break;
        }
        dataserver::InMessage m;
        int r;
        while ((r = p.next(m)) == 1) {
            got.push_back(Msg{m.type, m.ext_version, std::string(reinterpret_cast<const char*>(m.payload), m.size)});
            decode(m);
        }
        if (r < 0) failed = true;
    }
    // A failure may come before the end; what was delivered up to it must agree.
    if (ok != !failed) abort();
    if (ok && !(got == want)) abort();
    if (!ok) {
        if (got.size() > want.size()) abort();
        for (size_t i = 0; i < got.size() && i < want.size(); ++i)
            if (!(got[i] == want[i])) abort();
    }
    return 0;
}
