/*
 * Resolves a field id to an index, and the index to a slot in the body's value buffer, returning
 * pointers into that buffer without copying. Such a pointer holds only while the buffer is neither
 * changed nor freed. A missing field yields a null pointer with length 0, whereas a present but
 * empty one yields a non-null pointer with length 0.
 */
#ifndef ZELK_DETAIL_RT_MESSAGE_INL_H
#define ZELK_DETAIL_RT_MESSAGE_INL_H

// Inline half of RT_Message: counts, look-ahead and field lookup, which every reader of a
// message calls, and the text dump.

#include <ostream>
#include <string>

namespace QUV {

inline int RT_Message::count() const { return mb_rep->num_fids; }

inline bool RT_Message::empty() const { return mb_rep->num_fids == 0; }

// Accepts a null body, unlike count() and empty().
inline uint64_t RT_Message::get_msg_time() const { return mb_rep ? mb_rep->m_msg_time : 0; }

inline void RT_Message::prefetch(PrefetchPart part) const {
    const RT_MessageRep* r = mb_rep;
    if (part == PREFETCH_VALUES) {
        // Reads the data pointer out of the body, so this part pays off once the body itself is in
        // cache.
        __builtin_prefetch(r->data.data());
        __builtin_prefetch(r->offsets);
        return;
    }
    const char* p = reinterpret_cast<const char*>(r);
    __builtin_prefetch(p);
    __builtin_prefetch(p + 64);
    __builtin_prefetch(p + 128);
    // The buffer object may straddle two lines; its data pointer sits at the end.
    const char* b = reinterpret_cast<const char*>(&r->data);
    __builtin_prefetch(b);
    __builtin_prefetch(b + sizeof(RT_MessageRep::Buffer) - 1);
}

inline int RT_Message::find(int fid) const {
    const RT_MessageRep* r = mb_rep;
    const int n = r->num_fids;
    // Ids that differ by a multiple of 512 share an entry: 22 and 534 both use entry 22.
    const int i = r->hash_idx[fid & RT_MessageRep::HASH_MASK];
    if (i < n && r->fids[i] == fid) return i;
    // A clear bloom bit rules the id out; otherwise it may share its hash slot with another.
    if (n == 0 || !((static_cast<uint64_t>(r->bloom_filter) >> (fid & 63)) & 1)) return -1;
    // Reached when the hash entry names another field. Ids 22 and 86 share bloom bit 22, so the
    // scan can still find nothing.
    for (int j = 0; j < n; ++j)
        if (r->fids[j] == fid) return j;
    return -1;
}

inline const char* RT_Message::get(int fid, int* len) const {
    const int i = find(fid);
    if (i < 0) {
        *len = 0;
        return nullptr;
    }
    const RT_MessageRep* r = mb_rep;
    // The offset leads to the length byte: at offset 10 with length 3, the value is bytes 11 to
    // 13. No NUL follows it, so callers must use the length.
    const unsigned char* slot = r->data.data() + r->offsets[i];
    *len = slot[0];
    return reinterpret_cast<const char*>(slot + 1);
}

inline RT_Field RT_Message::get(int fid) const {
    int len;
    const char* p = get(fid, &len);
    return RT_Field(p, len);
}

inline const char* RT_Message::get_by_idx(int idx, int* fid, int* len) const {
    const RT_MessageRep* r = mb_rep;
    // Iteration relies on this, since FieldIterator also fetches when it steps past the last
    // field.
    if (idx < 0 || idx >= r->num_fids || idx >= MAX_FIDS_PER_MSG) {
        *fid = 0;
        *len = 0;
        return nullptr;
    }
    const unsigned char* slot = r->data.data() + r->offsets[idx];
    *fid = r->fids[idx];
    *len = slot[0];
    return reinterpret_cast<const char*>(slot + 1);
}

inline RT_FidField RT_Message::get_by_idx(int idx) const {
    int fid, len;
    const char* p = get_by_idx(idx, &fid, &len);
    return RT_FidField(fid, RT_Field(p, len));
}

// Numbers are plain decimal whatever the stream's locale: the application's may group digits.
inline std::ostream& operator<<(std::ostream& os, const RT_Message& m) {
    // Only flags that are set are printed, run together as in "T:7 K:ABC E:0 Flags:RSP:CMP".
    os << "  T:" << std::to_string(m.get_tag()) << " K:" << m.get_key()
       << " E:" << std::to_string(static_cast<int>(m.get_error())) << " Flags";
    if (m.is_response()) os << ":RSP";
    if (m.is_update()) os << ":UPD";
    if (m.is_error()) os << ":ERR";
    if (m.is_closed()) os << ":FIN";
    if (m.is_complete()) os << ":CMP";
    if (m.is_stale()) os << ":STL";
    if (m.is_permissioned()) os << ":PER";
    if (m.is_aggregatable()) os << ":AGB";
    if (m.is_aggregated()) os << ":AGD";
    os << '\n';
    if (m.is_error()) os << "  error desc-> " << m.get_error_description() << '\n';
    if (m.is_stale()) os << "  stale reas-> " << m.get_stale_reason() << '\n';
    if (m.is_permissioned()) os << "  permissions-> " << m.get_permissions() << '\n';
    os << "  NumFids = " << std::to_string(m.count()) << " Size = " << std::to_string(m.size()) << '\n';
    // Each field goes through the RT_FidField operator, which prints absent and empty values
    // differently.
    for (RT_Message::const_iterator it = m.begin(), e = m.end(); it != e; ++it) os << "     " << *it << '\n';
    return os;
}

}  // namespace QUV

#endif
