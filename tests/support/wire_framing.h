#ifndef ZELK_TEST_WIRE_FRAMING_H
#define ZELK_TEST_WIRE_FRAMING_H

// The server's and the client's wire forms written out by hand: requests, encoded messages,
// message framing and blocks. Header only and free of the test framework, so that the
// benchmarks' hand-made clients speak exactly what the tests check.

#include <stddef.h>
#include <stdint.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "wire_bytes.h"

namespace zelk_test {

// Plain request: tag, type, symbol type, then service, key, options and auth with 16-bit lengths.
inline std::string plain_request(uint32_t tag, int type, const std::string& service, const std::string& key,
                                 const std::string& options = "", const std::string& auth = "") {
    return be32(tag) + std::string{static_cast<char>(type), 0} + be16(service.size()) + service + be16(key.size()) +
           key + be16(options.size()) + options + be16(auth.size()) + auth;
}

// Extended request: tag count and tags first, and a 32-bit key length.
inline std::string ext_request(const std::vector<int>& tags, int type, const std::string& service,
                               const std::string& key) {
    std::string out = be32(static_cast<uint32_t>(tags.size()));
    for (int t : tags) out += be32(static_cast<uint32_t>(t));
    return out + std::string{static_cast<char>(type), 0} + be16(service.size()) + service + be32(key.size()) + key +
           be16(0) + be16(0);
}

// Fields of an encoded message as (id, value) pairs.
struct PayloadFields {
    std::vector<std::pair<int, std::string> > list;
    PayloadFields& add(int fid, const std::string& v) {
        list.push_back(std::make_pair(fid, v));
        return *this;
    }
};

// An encoded message laid out by hand: tag, flags, key, optional error or permissions, and
// fields. Ids are little-endian on the wire.
inline std::string message_payload(int tag, const std::string& key, const PayloadFields& fields = PayloadFields(),
                                   const std::string* perms = nullptr, int error = 0,
                                   const std::string& error_text = "") {
    unsigned flags = 0;
    if (perms) flags |= 0x08;
    if (error != 0) flags |= 0xC0;
    std::string out =
        be32(static_cast<uint32_t>(tag)) + std::string{static_cast<char>(flags), 0x66} + be16(key.size()) + key;
    if (error != 0) out += be16(static_cast<uint16_t>(error)) + be16(error_text.size()) + error_text;
    if (perms) out += be16(perms->size()) + *perms;
    std::string ids, vals;
    for (const auto& f : fields.list) {
        ids.push_back(static_cast<char>(f.first & 0xFF));
        ids.push_back(static_cast<char>(f.first >> 8));
        vals.push_back(static_cast<char>(f.second.size()));
        vals += f.second;
    }
    out += be16(1 + ids.size() + vals.size());
    out.push_back(static_cast<char>(fields.list.size()));
    return out + ids + vals;
}

// The longest message there can be, 327,691 bytes: key, error text, stale reason and permissions
// of 65,535 bytes each ('k', 'e', 's', 'p'), and 254 fields (ids 1000 up) of 255 bytes. `flags`
// adds to the error, stale and permission bits, which the texts need.
inline std::string largest_message_payload(int tag, unsigned flags, int16_t error = -53) {
    std::string out = be32(static_cast<uint32_t>(tag)) + std::string{static_cast<char>(flags | 0x98), 0x66};
    out += be16(65535) + std::string(65535, 'k');
    out += be16(static_cast<uint16_t>(error)) + be16(65535) + std::string(65535, 'e');
    out += be16(65535) + std::string(65535, 's');
    out += be16(65535) + std::string(65535, 'p');
    std::string ids, vals;
    for (int i = 0; i < 254; ++i) {
        ids.push_back(static_cast<char>((1000 + i) & 0xFF));
        ids.push_back(static_cast<char>((1000 + i) >> 8));
        vals.push_back(static_cast<char>(255));
        vals += std::string(255, static_cast<char>('a' + i % 26));
    }
    out += be16(1 + ids.size() + vals.size());
    out.push_back(static_cast<char>(254));
    return out + ids + vals;
}

// Type and 24-bit length before a payload; an extended request ('V') carries its version word.
inline std::string framed(char type, const std::string& payload) {
    return std::string(1, type) + be24(payload.size()) + (type == 'V' ? be32(1) : std::string()) + payload;
}

// One plain block: 16-bit length, then the bytes.
inline std::string block(const std::string& payload) {
    return be16(payload.size()) + payload;
}

// Cuts a message stream into plain blocks of at most `max` payload bytes.
inline std::string blocks(const std::string& stream, size_t max = 2047) {
    std::string out;
    for (size_t i = 0; i < stream.size(); i += max) out += block(stream.substr(i, max));
    return out;
}

// A compressed block: header with bit 0x0800 and the deflated bytes.
inline std::string zblock(const std::string& deflated) {
    if (deflated.size() > 2047) throw std::invalid_argument("compressed block too long");
    return be16(0x0800 | deflated.size()) + deflated;
}

}  // namespace zelk_test

#endif
