// Requests: the application's handle and the body's wire form, keys and symbol lists.

#include "zelk/RT_Request.h"

#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "zelk/Logger.h"
#include "zelk/os_utils.h"
#include "zelk/private/log_macros.h"
#include "zelk/private/request_wire.h"

namespace QUV {

namespace {

// Moves a request between the application's handle and its byte form. Each RT_Request owns one
// heap-allocated RT_RequestRep, and its setters and getters work directly on that body's strings.
// The body writes itself in a plain layout with one tag or an extended one with a tag list, and
// reads either back through WireReader, which carries the position and the range to hide in logs.
// Bulk requests keep their symbols as one comma-separated key, which can be decoded, encoded, or
// split into one request per symbol.
const char* const kSrc = "src/zelk_RT_Request";

// Bounds for texts behind a 2-byte and a 4-byte length field. put16 and put32 drop higher bits
// silently, so lengths must be checked against these before writing.
const uint64_t kMax16 = detail::kMaxRequestText;
const uint64_t kMax32 = 0xFFFFFFFF;
// Header and the four length fields of each layout, without the tag list.
const uint64_t kPlainFixed = 14;
// Plain is 4 (tag) + 2 (type bytes) + 4 * 2 = 14. Extended is 4 (tag count) + 2 + 2 + 4 + 2 + 2 =
// 16, because its key length takes four bytes.
const uint64_t kExtFixed = 16;
// A masked byte of a logged dump.
const char kMaskByte = '*';

// A null source empties the target, so a setter given null clears the field.
void assign(std::string& dst, const char* src) {
    if (src) dst.assign(src);
    else dst.clear();
}

// Copies by count, so embedded NUL bytes survive. A zero or negative length clears the target just
// as null does.
void assign(std::string& dst, const char* src, int len) {
    if (src && len > 0) dst.assign(src, static_cast<size_t>(len));
    else dst.clear();
}

// Splits "SERVICE::KEY" at the first "::"; without one the whole text is the key.
void set_key_text(RT_RequestRep& r, const char* text, size_t len) {
    // Written as i + 1 < len so that a length of 0 does not wrap. "SVC::A::B" gives service "SVC"
    // and key "A::B", since only the first separator counts.
    for (size_t i = 0; i + 1 < len; ++i) {
        if (text[i] == ':' && text[i + 1] == ':') {
            r.service.assign(text, i);
            r.key.assign(text + i + 2, len - i - 2);
            return;
        }
    }
    // The service is deliberately not touched here: a key without a prefix keeps whatever service
    // was set before.
    r.key.assign(text, len);
}

// The pointer refers to the body's own string, so it is good only until that field changes or the
// request is destroyed. Texts with embedded NUL bytes need the length.
const char* text_out(const std::string& s, int* len) {
    if (len) *len = static_cast<int>(s.size());
    return s.c_str();
}

// Summed in 64 bits so that oversized texts show up as a large total instead of wrapping. With
// service "SVC", key "ABC" and two tags, plain gives 14 + 6 = 20 and extended gives 16 + 8 + 6 =
// 30.
uint64_t wire_size(const RT_RequestRep& r, bool ext) {
    const uint64_t texts = static_cast<uint64_t>(r.service.size()) + r.key.size() + r.options.size() + r.auth_token.size();
    return ext ? kExtFixed + 4 * static_cast<uint64_t>(r.tags.size()) + texts : kPlainFixed + texts;
}

// Big-endian, as in the other put and get helpers: 258 becomes the bytes 1 and 2. Returns the
// position after the field so that writes can be chained.
unsigned char* put16(unsigned char* p, uint64_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
    return p + 2;
}

unsigned char* put32(unsigned char* p, uint64_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
    return p + 4;
}

unsigned char* put_text16(unsigned char* p, const std::string& s) {
    p = put16(p, s.size());
    if (!s.empty()) memcpy(p, s.data(), s.size());
    return p + s.size();
}

uint32_t get16(const unsigned char* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

uint32_t get32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Tags and the tag count are signed, so four 0xFF bytes read as -1.
int32_t get32s(const unsigned char* p) { return static_cast<int32_t>(get32(p)); }

// Reading position over the caller's bytes. Every bound is compared in 64 bits, so a length
// field near 2^32 cannot wrap past the end of the input.
struct WireReader {
    // Borrowed from the caller; the reader neither copies nor frees it.
    const unsigned char* data;
    uint64_t len;
    // Must never exceed len, since left() subtracts the two as unsigned values.
    uint64_t pos;
    // Bytes of the input that may hold the authentication blob; hidden in logged dumps.
    uint64_t mask_from;
    // Equal to mask_from while there is nothing to hide.
    uint64_t mask_to;

    WireReader(const void* src, unsigned int n)
        : data(static_cast<const unsigned char*>(src)), len(n), pos(0), mask_from(0), mask_to(0) {}

    uint64_t left() const { return len - pos; }

    // A text whose length field promises more than the input holds is left unchanged and the
    // position stays, so the next text reads the same length field.
    void text(std::string& dst, unsigned int width, bool secret = false) {
        if (left() < width) return;
        const uint64_t n = width == 2 ? get16(data + pos) : get32(data + pos);
        // The range is set before the length is checked and first reaches to the end of the input.
        // If the blob's length turns out wrong, everything after the field is still masked; a good
        // read narrows the range afterwards.
        if (secret) {
            mask_from = pos + width;
            mask_to = len;
        }
        // The subtraction cannot wrap because width was checked above. With 5 bytes left and a
        // 2-byte field, a length of 4 is refused as only 3 bytes follow.
        if (n > left() - width) return;
        dst.assign(reinterpret_cast<const char*>(data + pos + width), static_cast<size_t>(n));
        pos += width + n;
        if (secret) mask_to = pos;
    }
};

// Error record of a reader: the text, then the input as a hex dump with the blob masked.
void log_reader_error(const char* text, const WireReader& rd) {
    const void* dump = rd.data;
    std::string masked;
    if (rd.mask_to > rd.mask_from) {
        // Masks a copy, as the input belongs to the caller and is const. The copy is declared
        // outside this block because dump points into it until the record is written.
        masked.assign(reinterpret_cast<const char*>(rd.data), static_cast<size_t>(rd.len));
        std::fill(masked.begin() + static_cast<std::ptrdiff_t>(rd.mask_from),
                  masked.begin() + static_cast<std::ptrdiff_t>(rd.mask_to), kMaskByte);
        dump = masked.data();
    }
    ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, text << hex_dump(dump, static_cast<size_t>(rd.len)) << "\n");
}

const char* const kTooShort = "RT_Request. Request shorter than its fixed header!!";
const char* const kProtocolError = "RT_Request. Protocol error!!";
const char* const kBadTagCount =
    "Number of tags contained in the extended request should not be less than or equal to zero";

// The cast matters: isspace is undefined for negative values, which a plain char above 127 can be.
bool is_ws(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// ---- RT_Request ----

RT_Request::RT_Request() : rep(new RT_RequestRep) {}

RT_Request::RT_Request(const char* service, const char* key, bool snapshot_only, SymbolType symbol_type,
                       const char* options, const char* auth_token)
    : rep(new RT_RequestRep) {
    assign(rep->service, service);
    rep->symbol_type = symbol_type;
    rep->type = snapshot_only ? REQUEST_TYPE_SNAP : REQUEST_TYPE_WATCH;
    // Comes after the service is assigned, so a "SERVICE::" prefix in the key overrides the
    // service argument.
    set_key(key);
    if (options) rep->options.assign(options);
    if (auth_token) rep->auth_token.assign(auth_token);
}

RT_Request::RT_Request(ReqType type, const char* service, const char* key, const char* options,
                       const char* auth_token)
    : rep(new RT_RequestRep) {
    rep->type = type;
    assign(rep->service, service);
    set_key(key);
    assign(rep->options, options);
    assign(rep->auth_token, auth_token);
}

RT_Request::RT_Request(const void* src, int len, int* error) : rep(new RT_RequestRep) {
    // A negative length is refused before the conversion to unsigned would turn it into a huge
    // one. The object exists even when parsing fails, so the outcome is visible only through
    // error.
    const int rc = len < 0 ? RT_E_INVAL : rep->deserialize(src, static_cast<unsigned int>(len));
    if (error) *error = rc;
}

RT_Request::RT_Request(const RT_Request& other) : rep(new RT_RequestRep(*other.rep)) {}

RT_Request& RT_Request::operator=(const RT_Request& other) {
    if (this != &other) {
        // The copy is made before anything changes; if the allocation throws, this request keeps
        // its old body.
        RT_RequestRep* copy = new RT_RequestRep(*other.rep);
        std::swap(rep, copy);
        delete copy;
    }
    return *this;
}

RT_Request::~RT_Request() { delete rep; }

RT_Request& RT_Request::set_service(const char* service) {
    assign(rep->service, service);
    return *this;
}

RT_Request& RT_Request::set_service(const char* service, int len) {
    assign(rep->service, service, len);
    return *this;
}

RT_Request& RT_Request::set_key(const char* key) {
    // Null clears the key alone and leaves the service, including one taken from an earlier key's
    // prefix.
    if (key) set_key_text(*rep, key, strlen(key));
    else rep->key.clear();
    return *this;
}

RT_Request& RT_Request::set_key(const char* key, int len) {
    if (key && len > 0) set_key_text(*rep, key, static_cast<size_t>(len));
    else rep->key.clear();
    return *this;
}

RT_Request& RT_Request::set_options(const char* options) {
    assign(rep->options, options);
    return *this;
}

RT_Request& RT_Request::set_options(const char* options, int len) {
    assign(rep->options, options, len);
    return *this;
}

RT_Request& RT_Request::set_auth(const char* auth) {
    assign(rep->auth_token, auth);
    return *this;
}

RT_Request& RT_Request::set_auth(const char* auth, int len) {
    assign(rep->auth_token, auth, len);
    return *this;
}

const char* RT_Request::get_service(int* len) const { return text_out(rep->service, len); }
const char* RT_Request::get_key(int* len) const { return text_out(rep->key, len); }
const char* RT_Request::get_options(int* len) const { return text_out(rep->options, len); }
const char* RT_Request::get_auth(int* len) const { return text_out(rep->auth_token, len); }

// ---- RT_RequestRep: wire forms ----

namespace detail {

// Returns the name of the first text over its limit, or null when all fit. size is written only
// when a text is too long. The key's limit depends on which layout the request would use.
const char* request_text_too_long(const RT_RequestRep& r, size_t* size) {
    const struct {
        const char* name;
        uint64_t length;
        uint64_t limit;
    } texts[] = {
        {"key", r.key.size(), r.is_extended_req() ? kMax32 : kMax16},
        {"service", r.service.size(), kMax16},
        {"options", r.options.size(), kMax16},
        {"auth blob", r.auth_token.size(), kMax16},
    };
    for (const auto& t : texts) {
        if (t.length <= t.limit) continue;
        if (size) *size = static_cast<size_t>(t.length);
        return t.name;
    }
    return nullptr;
}

}  // namespace detail

// Saturates at 0xFFFFFFFF instead of wrapping to a small number that would make a caller allocate
// too little.
unsigned int RT_RequestRep::size() const {
    const uint64_t n = wire_size(*this, is_extended_req());
    return n > kMax32 ? static_cast<unsigned int>(kMax32) : static_cast<unsigned int>(n);
}

// Takes no buffer length, so dest must have room for size() bytes. On failure nothing is written
// to dest and bytes_written is 0.
int RT_RequestRep::serialize(void* dest, unsigned int* bytes_written) const {
    if (bytes_written) *bytes_written = 0;
    if (!dest) return RT_E_INVAL;
    const bool ext = is_extended_req();
    const uint64_t total = wire_size(*this, ext);
    // A longer text would travel with a wrapped length and break the stream after it.
    if (detail::request_text_too_long(*this, nullptr) || total > kMax32) return RT_E_LIMIT;

    unsigned char* p = static_cast<unsigned char*>(dest);
    if (ext) {
        // The extended layout starts with the number of tags and then the tags, where the plain
        // one has its single tag.
        p = put32(p, tags.size());
        for (int t : tags) p = put32(p, static_cast<uint32_t>(t));
    } else {
        p = put32(p, static_cast<uint32_t>(tag));
    }
    *p++ = static_cast<unsigned char>(type);
    *p++ = static_cast<unsigned char>(symbol_type);
    p = put_text16(p, service);
    if (ext) {
        p = put32(p, key.size());
        if (!key.empty()) memcpy(p, key.data(), key.size());
        p += key.size();
    } else {
        p = put_text16(p, key);
    }
    p = put_text16(p, options);
    p = put_text16(p, auth_token);
    if (bytes_written) *bytes_written = static_cast<unsigned int>(total);
    return RT_NO_ERROR;
}

int RT_RequestRep::deserialize(const void* src, unsigned int src_len) {
    if (!src) return RT_E_INVAL;
    WireReader rd(src, src_len);
    // Guarantees that the tag and both type bytes can be read below without further checks.
    if (rd.len < kPlainFixed) {
        log_reader_error(kTooShort, rd);
        return RT_E_PROTOCOL;
    }
    tag = get32s(rd.data);
    // Keeps the list in step with the single tag, dropping tags from an earlier use.
    tags.assign(1, tag);
    type = static_cast<RT_Request::ReqType>(rd.data[4]);
    symbol_type = static_cast<RT_Request::SymbolType>(rd.data[5]);
    rd.pos = 6;
    rd.text(service, 2);
    rd.text(key, 2);
    rd.text(options, 2);
    rd.text(auth_token, 2, true);
    // Bytes after the blob, or a text whose length overran the input, leave the position short of
    // the end and are caught here. Fields already read keep their new values, so a failed body is
    // not restored.
    if (rd.pos != rd.len) {
        log_reader_error(kProtocolError, rd);
        return RT_E_PROTOCOL;
    }
    return RT_NO_ERROR;
}

int RT_RequestRep::deserialize_ext(const void* src, unsigned int src_len, unsigned int ext_version) {
    (void)ext_version;  // every version reads the same layout
    if (!src) return RT_E_INVAL;
    WireReader rd(src, src_len);
    if (rd.len < kPlainFixed) {
        log_reader_error(kTooShort, rd);
        return RT_E_PROTOCOL;
    }
    // Read as signed, so a count of 2^31 or more turns negative and is rejected with zero.
    const int32_t count = get32s(rd.data);
    if (count <= 0) {
        log_reader_error(kBadTagCount, rd);
        return RT_E_PROTOCOL;
    }
    // Count, tags and two type bytes, computed in 64 bits so a large count cannot wrap. Three tags
    // give 4 + 12 + 2 = 18.
    const uint64_t header = 4 + 4 * static_cast<uint64_t>(count) + 2;
    // Has to precede the reserve below: it ties the count to bytes really present, so a bogus
    // count cannot trigger a huge allocation.
    if (header > rd.len) {
        log_reader_error(kProtocolError, rd);
        return RT_E_PROTOCOL;
    }
    tags.clear();
    tags.reserve(static_cast<size_t>(count));
    // Stops before the two type bytes: with three tags the offsets are 4, 8 and 12, and the types
    // sit at 16 and 17.
    for (uint64_t off = 4; off < header - 2; off += 4) tags.push_back(get32s(rd.data + off));
    type = static_cast<RT_Request::ReqType>(rd.data[header - 2]);
    symbol_type = static_cast<RT_Request::SymbolType>(rd.data[header - 1]);
    rd.pos = header;
    rd.text(service, 2);
    // The key alone has a 4-byte length here, matching serialize, because a bulk symbol list can
    // outgrow 16 bits.
    rd.text(key, 4);
    rd.text(options, 2);
    rd.text(auth_token, 2, true);
    if (rd.pos != rd.len) {
        log_reader_error(kProtocolError, rd);
        return RT_E_PROTOCOL;
    }
    return RT_NO_ERROR;
}

// ---- RT_RequestRep: bulk keys ----

int RT_RequestRep::decode_key(std::vector<std::string>& symbols) const {
    // Cleared first, so the caller's old symbols are gone even when the key is empty and an error
    // is returned.
    symbols.clear();
    if (key.empty()) {
        ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "RT_Request. Trying to decode empty key\n");
        return RT_E_PROTOCOL;
    }
    size_t start = 0;
    for (;;) {
        const size_t comma = key.find(',', start);
        const size_t stop = comma == std::string::npos ? key.size() : comma;
        size_t b = start;
        size_t e = stop;
        while (b < e && is_ws(key[b])) ++b;
        while (e > b && is_ws(key[e - 1])) --e;
        // Blank pieces are skipped: " A, ,B," yields "A" and "B". A key of only commas gives an
        // empty list and still RT_NO_ERROR.
        if (e > b) symbols.emplace_back(key, b, e - b);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return RT_NO_ERROR;
}

int RT_RequestRep::encode_key(const std::vector<std::string>& symbols) {
    key.clear();
    if (symbols.empty()) {
        ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "RT_Request. Trying to encode empty vector\n");
        return RT_E_PROTOCOL;
    }
    for (size_t i = 0; i < symbols.size(); ++i) {
        // Symbols are joined as they are, without trimming or escaping, so one containing a comma
        // would decode as two.
        if (i) key += ',';
        key += symbols[i];
    }
    return RT_NO_ERROR;
}

// Builds one request per key, in the same order. An empty key list is logged but also returns 0,
// so callers must look at reqs to notice it.
int RT_RequestRep::split(const std::vector<std::string>& keys, std::vector<RT_Request>& reqs) const {
    reqs.clear();
    if (keys.empty()) {
        ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "No valid symbols to create requests.\n");
        return 0;
    }
    reqs.reserve(keys.size());
    for (const std::string& k : keys) {
        // Counted copies: the blob may hold NUL bytes that a C-string constructor would cut.
        reqs.emplace_back();
        RT_RequestRep& r = *reqs.back().rep;
        r.type = type;
        r.service = service;
        r.options = options;
        r.auth_token = auth_token;
        // Follows the service copy so that a key with its own "SERVICE::" prefix replaces the
        // shared service for that request only.
        set_key_text(r, k.data(), k.size());
    }
    // Tags pair with requests by position up to the shorter list. With tags 7 and 8 and three
    // keys, the third request keeps its default tag; surplus tags are ignored.
    const size_t n = std::min(tags.size(), reqs.size());
    for (size_t i = 0; i < n; ++i) reqs[i].rep->tag = tags[i];
    return 0;
}

size_t RT_RequestRep::rep_freelist_total_size(bool print) {
    (void)print;
    ZELK_LOG_P(ZELK_LOG_WARN, kSrc,
               "RT_Request freeList is not maintained on Linux or when a replacement heap is enabled\n");
    return 0;
}

}  // namespace QUV
