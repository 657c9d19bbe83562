// Messages: keys and texts, field values in their slots, and their wire form.

#include <string.h>
#include <sys/time.h>

#include "zelk/RT_Message.h"
#include "zelk/os_utils.h"
#include "zelk/private/FrameReader.h"
#include "zelk/private/log_macros.h"

namespace QUV {

// Stores a message's texts and numbered field values, and converts them to and from wire form.
// Values lie in one buffer as slots, a length byte followed by the bytes, with parallel arrays for
// ids and slot offsets. append adds slots, set may leave unused bytes inside one, erase_at closes
// the hole, and serialize writes the used bytes alone. deserialize locates and checks the parts
// before it replaces the fields. The receive stamp holds seconds in the upper 32 bits and
// microseconds in the lower, or 0 if the clock fails.
uint64_t detail::receive_stamp() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return 0;
    return static_cast<uint64_t>(tv.tv_sec) << 32 | static_cast<uint32_t>(tv.tv_usec);
}

namespace {

const char* const kSrc = "src/zelk_RT_Message";

size_t text_len(const char* text) { return text ? strlen(text) : 0; }

// A text handed back in may be this very text (an empty one's terminator).
bool inside_text(const std::string& s, const char* p) { return p >= s.data() && p <= s.data() + s.size(); }

// Null text or a length of zero or less empties the string. Text that may overlap dst goes through
// assign, which copes with a source inside the string itself.
void assign_text(std::string& dst, const char* text, int len) {
    if (!text || len <= 0) {
        dst.clear();
    } else if (dst.empty() && !inside_text(dst, text)) {
        // Filling an empty text, as dispatch does with every update's key, takes half the work
        // of a replacement.
        dst.append(text, static_cast<size_t>(len));
    } else {
        dst.assign(text, static_cast<size_t>(len));
    }
}

// A view handed back in may point into this message's own value buffer, which the change
// about to happen can move or overwrite.
bool inside(const RT_MessageRep::Buffer& buf, const char* p) {
    // The addresses are compared as integers, because ordering pointers into unrelated objects is
    // not defined. The end is exclusive: with 10 bytes at 1000, 1009 is inside and 1010 is not.
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    uintptr_t b = reinterpret_cast<uintptr_t>(buf.data());
    return a >= b && a < b + buf.size();
}

// Lengths travel high byte first: 01 2C is 300.
inline unsigned be16(const unsigned char* p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }
// Field ids travel little-endian: one load where the host is too.
inline unsigned le16(const unsigned char* p) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint16_t v;
    // memcpy, because an id can start at an odd address.
    memcpy(&v, p, 2);
    return v;
#else
    return static_cast<unsigned>(p[1]) << 8 | p[0];
#endif
}

// Keeps just the low 16 bits, so serialize refuses longer texts before it gets here.
inline void put16(unsigned char* p, size_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// Writes a length and the text, and returns the position after them: "AB" becomes 00 02 41 42,
// four bytes on.
inline unsigned char* put_text(unsigned char* d, const std::string& s) {
    put16(d, s.size());
    if (!s.empty()) memcpy(d + 2, s.data(), s.size());
    return d + 2 + s.size();
}

inline void assign_counted(std::string& dst, const unsigned char* p, size_t n) {
    // Most updates carry no key: emptying is inline, an assignment is not.
    if (n == 0)
        dst.clear();
    else
        dst.assign(reinterpret_cast<const char*>(p), n);
}


// Refusals that are logged, with a dump of the whole input: built only on these paths.
__attribute__((noinline, cold)) rt_errno log_overflow(const unsigned char* src, unsigned len, size_t used) {
    ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
               "Parse overflow! " << used << " > " << len << " Buf: " << hex_dump(src, len) << "\n");
    return RT_E_PROTOCOL;
}

__attribute__((noinline, cold)) rt_errno log_underflow(const unsigned char* src, unsigned len, size_t used) {
    ZELK_LOG_P(ZELK_LOG_WARN, kSrc,
               "Parse underflow! " << used << " < " << len << " Buf: " << hex_dump(src, len) << "\n");
    return RT_E_PROTOCOL;
}

__attribute__((noinline, cold)) rt_errno log_empty_area(const unsigned char* src, unsigned len) {
    ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "msg deserialzation data_len == 0 for msg: " << hex_dump(src, len) << "\n");
    return RT_E_PROTOCOL;
}

__attribute__((noinline, cold)) rt_errno log_short_area(const unsigned char* src, unsigned len, unsigned area,
                                                        unsigned nfids) {
    ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
               "msg deserialization data_len " << area << " too short for " << nfids << " fids: " << hex_dump(src, len)
                                               << "\n");
    return RT_E_PROTOCOL;
}

}  // namespace

RT_MessageRep::RT_MessageRep()
    : next(nullptr), num_fids(0), data_size(0), bloom_filter(0), data(DEF_DATA_SIZE), m_msg_time(0) {
    memset(fids, 0, sizeof fids);
    // The first offset must be 0: append_checked writes the end of a new slot and relies on its
    // start being there already.
    memset(offsets, 0, sizeof offsets);
    memset(hash_idx, 0xFF, sizeof hash_idx);
}

// Copies everything except the next link, so the copy does not join the list the original may be
// in.
RT_MessageRep::RT_MessageRep(const RT_MessageRep& o)
    : key(o.key),
      perms(o.perms),
      err_desc(o.err_desc),
      stale_reason(o.stale_reason),
      next(nullptr),
      num_fids(o.num_fids),
      data_size(o.data_size),
      bloom_filter(o.bloom_filter),
      m_originator_id(o.m_originator_id),
      data(o.data),
      m_msg_time(o.m_msg_time) {
    memcpy(fids, o.fids, sizeof fids);
    memcpy(offsets, o.offsets, sizeof offsets);
    memcpy(hash_idx, o.hash_idx, sizeof hash_idx);
}

// Copies the ids in use and one offset more, because the extra offset marks the end of the last
// slot. The next link of this object is left alone.
RT_MessageRep& RT_MessageRep::operator=(const RT_MessageRep& o) {
    if (this == &o) return *this;
    key = o.key;
    perms = o.perms;
    err_desc = o.err_desc;
    stale_reason = o.stale_reason;
    num_fids = o.num_fids;
    data_size = o.data_size;
    memcpy(fids, o.fids, sizeof(fids[0]) * static_cast<size_t>(num_fids));
    memcpy(offsets, o.offsets, sizeof(offsets[0]) * static_cast<size_t>(num_fids + 1));
    memcpy(hash_idx, o.hash_idx, sizeof hash_idx);
    bloom_filter = o.bloom_filter;
    m_originator_id = o.m_originator_id;
    data = o.data;
    m_msg_time = o.m_msg_time;
    return *this;
}

unsigned int RT_MessageRep::rep_freelist_size() { return 0; }

unsigned int RT_MessageRep::rep_freelist_total_size(bool) {
    ZELK_LOG_P(ZELK_LOG_WARN, kSrc,
               "RT_Message freeList is not maintained on Linux or when a replacement heap is enabled\n");
    return 0;
}

RT_Message::RT_Message() : mb_rep(new RT_MessageRep), tag(0), error(RT_NO_ERROR), flags(0) {}

// Every message owns its own body, so changing a copy does not affect the original.
RT_Message::RT_Message(const RT_Message& o)
    : mb_rep(new RT_MessageRep(*o.mb_rep)), tag(o.tag), error(o.error), flags(o.flags) {}

RT_Message& RT_Message::operator=(const RT_Message& o) {
    if (this != &o) {
        *mb_rep = *o.mb_rep;
        tag = o.tag;
        error = o.error;
        flags = o.flags;
    }
    return *this;
}

RT_Message::~RT_Message() { delete mb_rep; }

RT_Message& RT_Message::set_key(const char* text, int len) {
    assign_text(mb_rep->key, text, len);
    return *this;
}

RT_Message& RT_Message::set_key(const char* text) { return set_key(text, static_cast<int>(text_len(text))); }

RT_Message& RT_Message::set_permissions(const char* text, int len) {
    // An empty text switches the flag off, and then neither size nor serialize counts the
    // permissions.
    set_flag(MSG_PERMISSIONS_SET, text && len > 0);
    assign_text(mb_rep->perms, text, len);
    return *this;
}

RT_Message& RT_Message::set_permissions(const char* text) {
    return set_permissions(text, static_cast<int>(text_len(text)));
}

RT_Message& RT_Message::set_stale(bool stale, const char* reason, int len) {
    set_flag(MSG_STALE, stale);
    // Clearing keeps the old reason: it is simply no longer reported.
    if (stale) assign_text(mb_rep->stale_reason, reason, len);
    return *this;
}

RT_Message& RT_Message::set_stale(bool stale, const char* reason) {
    return set_stale(stale, reason, static_cast<int>(text_len(reason)));
}

// Marks the message closed even for RT_NO_ERROR; that code clears just the error flag.
RT_Message& RT_Message::set_error(rt_errno code, const char* text, int len) {
    flags |= MSG_CLOSED;
    error = code;
    assign_text(mb_rep->err_desc, text, len);
    return set_flag(MSG_ERROR, code != RT_NO_ERROR);
}

RT_Message& RT_Message::set_error(rt_errno code, const char* text) {
    return set_error(code, text, static_cast<int>(text_len(text)));
}

// The pointer refers to the message's own string, so it is good only until the key changes or the
// message goes away.
const char* RT_Message::get_key(int* len) const {
    if (len) *len = static_cast<int>(mb_rep->key.size());
    return mb_rep->key.c_str();
}

// The flag decides, not the stored text: without it the caller gets an empty string and length 0.
const char* RT_Message::get_permissions(int* len) const {
    const bool on = is_permissioned();
    if (len) *len = on ? static_cast<int>(mb_rep->perms.size()) : 0;
    return on ? mb_rep->perms.c_str() : "";
}

const char* RT_Message::get_stale_reason(int* len) const {
    const bool on = is_stale();
    if (len) *len = on ? static_cast<int>(mb_rep->stale_reason.size()) : 0;
    return on ? mb_rep->stale_reason.c_str() : "";
}

const char* RT_Message::get_error_description(int* len) const {
    const bool on = is_error();
    if (len) *len = on ? static_cast<int>(mb_rep->err_desc.size()) : 0;
    return on ? mb_rep->err_desc.c_str() : "";
}

// Adds a slot at the end; callers have already checked the length and moved value out of this
// buffer. It does not look for the id, so appending one twice makes two fields. On an empty
// message, id 22 with "1.5" writes 03 and three characters, giving offsets 0 and 4 and a data_size
// of 4.
rt_errno RT_Message::append_checked(int fid, const char* value, int len) {
    RT_MessageRep* r = mb_rep;
    const int i = r->num_fids;
    if (i >= MAX_FIDS_PER_MSG) return RT_E_LIMIT;
    const size_t n = static_cast<size_t>(len);
    // This can move the buffer, which is why value must not point into it.
    unsigned char* dst = r->data.reserve_write(n + 1);
    dst[0] = static_cast<unsigned char>(n);
    if (n) memcpy(dst + 1, value, n);
    r->data.commit_write(n + 1);
    r->hash_idx[fid & RT_MessageRep::HASH_MASK] = static_cast<uint8_t>(i);
    r->fids[i] = static_cast<uint16_t>(fid);
    r->num_fids = i + 1;
    r->data_size += static_cast<unsigned int>(n + 1);
    r->offsets[i + 1] = static_cast<uint16_t>(r->data.size());
    // Id 70 sets bit 6. Erasing does not clear bits, so a set bit means that the id may be
    // present, while a clear one rules it out.
    r->bloom_filter |= static_cast<int64_t>(uint64_t(1) << (fid & 63));
    return RT_NO_ERROR;
}

rt_errno RT_Message::append(int fid, const char* value, int len) {
    if (len < 0 || (!value && len > 0)) return RT_E_INVAL;
    if (len > MAX_FID_VALUE_SZ) return RT_E_LIMIT;
    // The value is copied out first, since making room could move the bytes it points to.
    if (len > 0 && inside(mb_rep->data, value)) {
        char copy[MAX_FID_VALUE_SZ];
        memcpy(copy, value, static_cast<size_t>(len));
        return append_checked(fid, copy, len);
    }
    return append_checked(fid, value, len);
}

rt_errno RT_Message::append(int fid, const char* value) {
    return append(fid, value, static_cast<int>(text_len(value)));
}

rt_errno RT_Message::append(int fid, const RT_Field& v) {
    // A field without a value adds nothing and counts as success; in set the same field erases the
    // id instead.
    if (!v.ptr) return RT_NO_ERROR;
    return append(fid, v.ptr, v.size);
}

rt_errno RT_Message::append(const RT_FidField& f) { return append(f.fid, f.data); }

// Replaces a value where it stands if its slot is large enough. Otherwise the field is erased and
// appended, which makes it the last one and shifts those behind it.
rt_errno RT_Message::set(int fid, const char* value, int len) {
    if (len < 0 || (!value && len > 0)) return RT_E_INVAL;
    if (len > MAX_FID_VALUE_SZ) return RT_E_LIMIT;
    const int i = find(fid);
    if (i < 0) return append(fid, value, len);
    RT_MessageRep* r = mb_rep;
    const int slot_size = r->offsets[i + 1] - r->offsets[i];
    unsigned char* slot = r->data.data() + r->offsets[i];
    // slot_size includes the length byte, so this means len + 1 bytes fit. Setting "abc" over a
    // five-character value uses 4 of the slot's 6 bytes: data_size drops by 2 and the offsets
    // stay.
    if (len < slot_size) {
        // Fits in place: the slot keeps its size and the other fields stay where they are.
        r->data_size = r->data_size - slot[0] + static_cast<unsigned int>(len);
        slot[0] = static_cast<unsigned char>(len);
        // memmove, because value may be a view of this very slot.
        if (len) memmove(slot + 1, value, static_cast<size_t>(len));
        return RT_NO_ERROR;
    }
    char copy[MAX_FID_VALUE_SZ];
    // erase_at moves the bytes behind the slot, so a value from this buffer has to be saved first.
    if (len > 0 && inside(r->data, value)) {
        memcpy(copy, value, static_cast<size_t>(len));
        value = copy;
    }
    // This frees an index, so append_checked cannot fail on the field limit.
    erase_at(i);
    return append_checked(fid, value, len);
}

rt_errno RT_Message::set(int fid, const char* value) { return set(fid, value, static_cast<int>(text_len(value))); }

rt_errno RT_Message::set(int fid, const RT_Field& v) {
    if (!v.ptr) {
        erase(fid);
        return RT_NO_ERROR;
    }
    return set(fid, v.ptr, v.size);
}

rt_errno RT_Message::set(const RT_FidField& f) { return set(f.fid, f.data); }

void RT_Message::erase(int fid) {
    const int i = find(fid);
    if (i >= 0) erase_at(i);
}

// Removes slot i and closes the hole. The whole slot leaves the buffer, but data_size loses only
// the used part: a 6-byte slot holding 3 characters removes 6 bytes and subtracts 4.
void RT_Message::erase_at(int i) {
    RT_MessageRep* r = mb_rep;
    const unsigned start = r->offsets[i];
    const unsigned end = r->offsets[i + 1];
    const unsigned removed = end - start;
    unsigned char* buf = r->data.data();
    // The length byte is read now, because the move below overwrites it.
    const unsigned used = buf[start] + 1u;
    const size_t total = r->data.size();
    if (total > end) memmove(buf + start, buf + end, total - end);
    r->data.resize(total - removed);
    const int n = --r->num_fids;
    for (int j = i; j < n; ++j) {
        r->offsets[j] = static_cast<uint16_t>(r->offsets[j + 1] - removed);
        r->fids[j] = r->fids[j + 1];
        // Later fields move down one index, so their hash entries are rewritten. The erased id's
        // own entry and bloom bit may remain, and neither proves that a field exists.
        r->hash_idx[r->fids[j] & RT_MessageRep::HASH_MASK] = static_cast<uint8_t>(j);
    }
    // The end mark of the last slot moves along, because the next append starts there.
    r->offsets[n] = static_cast<uint16_t>(r->offsets[n + 1] - removed);
    r->data_size -= used;
}

// Clears the header and texts but keeps the fields; clear drops those as well.
void RT_Message::reset() {
    flags = 0;
    tag = 0;
    error = RT_NO_ERROR;
    mb_rep->key.clear();
    mb_rep->perms.clear();
    mb_rep->err_desc.clear();
    mb_rep->stale_reason.clear();
}

void RT_Message::clear() {
    reset();
    RT_MessageRep* r = mb_rep;
    r->num_fids = 0;
    r->offsets[0] = 0;
    r->data.clear();
    r->data_size = 0;
    r->bloom_filter = 0;
    r->m_originator_id.clear();
}

// Must agree with what serialize writes. The 11 fixed bytes are tag 4, flags 1, marker 1, key
// length 2, area length 2 and field count 1. Key "ABC" with one field "1.5" gives 11 + 3 + 2 + 4 =
// 20.
unsigned int RT_Message::size() const {
    const RT_MessageRep* r = mb_rep;
    size_t n = 11 + r->key.size() + 2 * static_cast<size_t>(r->num_fids) + r->data_size;
    if (flags & MSG_ERROR) n += 4 + r->err_desc.size();
    if (flags & MSG_STALE) n += 2 + r->stale_reason.size();
    if (flags & MSG_PERMISSIONS_SET) n += 2 + r->perms.size();
    return static_cast<unsigned int>(n);
}

// Writes size() bytes, and dest must have room for them because no capacity is passed in. Limits
// are checked before the first byte is written, so a refusal leaves dest untouched.
rt_errno RT_Message::serialize(void* dest, unsigned int* bytes_written) const {
    if (bytes_written) *bytes_written = 0;
    if (!dest) return RT_E_INVAL;
    const RT_MessageRep* r = mb_rep;
    // A 16-bit length cannot describe a longer text; writing it cut would desynchronise the peer.
    const size_t kMaxText = 65535;
    if (r->key.size() > kMaxText || ((flags & MSG_ERROR) && r->err_desc.size() > kMaxText) ||
        ((flags & MSG_STALE) && r->stale_reason.size() > kMaxText) ||
        ((flags & MSG_PERMISSIONS_SET) && r->perms.size() > kMaxText))
        return RT_E_LIMIT;

    unsigned char* const start = static_cast<unsigned char*>(dest);
    unsigned char* d = start;
    const uint32_t t = static_cast<uint32_t>(tag);
    d[0] = static_cast<unsigned char>(t >> 24);
    d[1] = static_cast<unsigned char>(t >> 16);
    d[2] = static_cast<unsigned char>(t >> 8);
    d[3] = static_cast<unsigned char>(t);
    d[4] = flags;
    // deserialize skips this byte without checking it.
    d[5] = 0x66;
    d = put_text(d + 6, r->key);
    if (flags & MSG_ERROR) {
        // The code travels as 16-bit two's complement: -3 becomes FF FD, and deserialize extends
        // the sign again.
        put16(d, static_cast<uint16_t>(static_cast<uint32_t>(error)));
        d = put_text(d + 2, r->err_desc);
    }
    if (flags & MSG_STALE) d = put_text(d, r->stale_reason);
    if (flags & MSG_PERMISSIONS_SET) d = put_text(d, r->perms);

    // The area's length is known only once the values are written, so two bytes are reserved here
    // and filled in at the end.
    unsigned char* const area = d;
    d += 2;
    const int n = r->num_fids;
    *d++ = static_cast<unsigned char>(n);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // On a little-endian host the ids already lie in memory in wire order.
    memcpy(d, r->fids, 2 * static_cast<size_t>(n));
    d += 2 * n;
#else
    for (int i = 0; i < n; ++i) {
        *d++ = static_cast<unsigned char>(r->fids[i]);
        *d++ = static_cast<unsigned char>(r->fids[i] >> 8);
    }
#endif
    const unsigned char* buf = r->data.data();
    // Equal sizes mean that no slot has unused bytes, so the buffer can go out in one copy.
    if (r->data_size == r->data.size()) {
        if (r->data_size) memcpy(d, buf, r->data_size);
        d += r->data_size;
    } else {
        // Skip the gaps of values replaced in place; copy runs of full slots in one piece.
        size_t run_b = 0, run_e = 0;
        // Take a 6-byte slot using 4 bytes, followed by one using 3. The second starts at 6 while
        // the run ended at 4, so bytes 0 to 3 are copied and a new run starts at 6. The copy after
        // the loop writes the last run, 6 to 8, for 7 bytes in all.
        for (int i = 0; i < n; ++i) {
            const size_t s = r->offsets[i];
            if (s != run_e) {
                memcpy(d, buf + run_b, run_e - run_b);
                d += run_e - run_b;
                run_b = s;
            }
            run_e = s + 1 + buf[s];
        }
        memcpy(d, buf + run_b, run_e - run_b);
        d += run_e - run_b;
    }
    // The length covers the count, ids and values, but not its own two bytes.
    put16(area, static_cast<size_t>(d - area - 2));
    if (bytes_written) *bytes_written = static_cast<unsigned int>(d - start);
    return RT_NO_ERROR;
}

rt_errno RT_Message::deserialize(const void* src, unsigned int len) {
    if (!src) return RT_E_INVAL;
    return deserialize(src, len, detail::receive_stamp());
}

// Reads the header, optional texts and field area in the order serialize writes them, testing pos
// against len before each part is read. tag, flags and error are stored on the way, so they can
// change even when a later check refuses the input; texts and fields cannot change until the area
// has passed.
rt_errno RT_Message::deserialize(const void* src_v, unsigned int len, uint64_t receive_time) {
    if (!src_v) return RT_E_INVAL;
    const unsigned char* const src = static_cast<const unsigned char*>(src_v);
    RT_MessageRep* const r = mb_rep;
    // The time stays 0 unless the whole input is accepted.
    r->m_msg_time = 0;

    // Everything is located and checked first; the body is only rewritten once the field area
    // is known to be well-formed, so a refused input leaves the previous content in place.
    size_t pos = 8;
    if (pos > len) return log_overflow(src, len, pos);
    tag = static_cast<int>(static_cast<uint32_t>(src[0]) << 24 | static_cast<uint32_t>(src[1]) << 16 |
                           static_cast<uint32_t>(src[2]) << 8 | src[3]);
    flags = src[4];
    const size_t key_len = be16(src + 6);
    const unsigned char* const key = src + pos;
    pos += key_len;
    if (pos > len) return log_overflow(src, len, pos);

    const unsigned char* desc = nullptr;
    size_t desc_len = 0;
    if (flags & MSG_ERROR) {
        if (pos + 4 > len) return log_overflow(src, len, pos + 4);
        error = static_cast<rt_errno>(static_cast<int16_t>(be16(src + pos)));
        desc_len = be16(src + pos + 2);
        desc = src + pos + 4;
        pos += 4 + desc_len;
        if (pos > len) return log_overflow(src, len, pos);
    } else {
        error = RT_NO_ERROR;
    }
    const unsigned char* stale = nullptr;
    size_t stale_len = 0;
    if (flags & MSG_STALE) {
        if (pos + 2 > len) return log_overflow(src, len, pos + 2);
        stale_len = be16(src + pos);
        stale = src + pos + 2;
        pos += 2 + stale_len;
        if (pos > len) return log_overflow(src, len, pos);
    }
    const unsigned char* perms = nullptr;
    size_t perms_len = 0;
    if (flags & MSG_PERMISSIONS_SET) {
        if (pos + 2 > len) return log_overflow(src, len, pos + 2);
        perms_len = be16(src + pos);
        perms = src + pos + 2;
        pos += 2 + perms_len;
        if (pos > len) return log_overflow(src, len, pos);
    }

    if (pos + 2 > len) return log_overflow(src, len, pos + 2);
    const unsigned area = be16(src + pos);
    pos += 2;
    if (area == 0) return log_empty_area(src, len);
    if (pos + 1 > len) return log_overflow(src, len, pos + 1);
    const unsigned n = src[pos];
    pos += 1;
    // The area must hold its count byte and n ids, or the subtraction for vlen below would wrap
    // around.
    if (area < 1 + 2 * n) return log_short_area(src, len, area, n);
    // offs and the body's arrays have room for this many fields, so the check has to precede the
    // loops that fill them.
    if (n > static_cast<unsigned>(MAX_FIDS_PER_MSG)) return RT_E_PROTOCOL;
    const unsigned char* const ids = src + pos;
    pos += 2 * n;
    if (pos > len) return log_overflow(src, len, pos);
    // An area of 7 bytes with one field leaves 7 - 1 - 2 = 4 bytes of values.
    const unsigned vlen = area - 1 - 2 * n;
    const unsigned char* const vals = src + pos;
    pos += vlen;
    if (pos > len) return log_overflow(src, len, pos);

    // Exactly n length-prefixed values must fill the value area.
    uint16_t offs[MAX_FIDS_PER_MSG];
    unsigned off = 0;
    for (unsigned i = 0; i < n; ++i) {
        // Tested before vals[off] is read. With vlen 4, a first length byte of 3 moves off to 4
        // and matches; a length byte of 5 moves it to 6 and is refused below.
        if (off >= vlen) return RT_E_PROTOCOL;
        offs[i] = static_cast<uint16_t>(off);
        off += 1u + vals[off];
    }
    if (off != vlen) return RT_E_PROTOCOL;

    assign_counted(r->key, key, key_len);
    // The pointer is set only if the flag was, so a text left from an earlier message is emptied
    // when this one has none.
    if (desc)
        assign_counted(r->err_desc, desc, desc_len);
    else
        r->err_desc.clear();
    if (stale)
        assign_counted(r->stale_reason, stale, stale_len);
    else
        r->stale_reason.clear();
    if (perms)
        assign_counted(r->perms, perms, perms_len);
    else
        r->perms.clear();
    r->m_originator_id.clear();
    r->next = nullptr;

    // One pass per field: block copies of the ids and offsets take fewer instructions, but
    // for a few dozen bytes their start-up costs more than this loop does.
    uint64_t bloom = 0;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned fid = le16(ids + 2 * i);
        r->fids[i] = static_cast<uint16_t>(fid);
        r->offsets[i] = offs[i];
        // When an id occurs twice, the entry ends up at the later field.
        r->hash_idx[fid & RT_MessageRep::HASH_MASK] = static_cast<uint8_t>(i);
        bloom |= uint64_t(1) << (fid & 63);
    }
    // The end of the last slot, which append, set and erase_at depend on.
    r->offsets[n] = static_cast<uint16_t>(vlen);
    r->num_fids = static_cast<int>(n);
    r->bloom_filter = static_cast<int64_t>(bloom);
    // The values are copied, so the caller may reuse src afterwards. Wire data has no gaps, hence
    // both sizes are vlen.
    r->data.assign(vals, vlen);
    r->data_size = vlen;

    // Surplus bytes are refused only here, after the body has been replaced: the caller gets an
    // error, and the message holds the new fields with a time of 0.
    if (pos < len) return log_underflow(src, len, pos);
    r->m_msg_time = receive_time;
    return RT_NO_ERROR;
}

}  // namespace QUV
