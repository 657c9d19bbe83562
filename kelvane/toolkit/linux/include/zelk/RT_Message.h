#ifndef ZELK_RT_MESSAGE_H
#define ZELK_RT_MESSAGE_H

#include <stdint.h>

#include <ostream>
#include <string>

#include "zelk/RT_Field.h"
#include "zelk/detail/FieldIterator.h"
#include "zelk/buffers.h"
#include "zelk/export.h"
#include "zelk/rt_errno.h"

namespace QUV {

const int MAX_FIDS_PER_MSG = 254;
const int MAX_FID_VALUE_SZ = 255;
const int MAX_FID = 65535;
const int DEF_DATA_SIZE = 512;

struct RT_MessageRep;

// One message of the data service: header (tag, error, flags) over a body that is never
// shared; copies are deep.
class ZELK_API RT_Message {
public:
    enum MessageFlags {
        MSG_AGGREGATED = 1,
        MSG_INITIAL = 2,
        MSG_NON_AGGREGATABLE = 4,
        MSG_PERMISSIONS_SET = 8,
        MSG_STALE = 16,
        MSG_COMPLETE = 32,
        MSG_CLOSED = 64,
        MSG_ERROR = 128
    };

    typedef detail::FieldIterator<RT_Message> const_iterator;

    RT_Message();
    RT_Message(const RT_Message& other);
    RT_Message& operator=(const RT_Message& other);
    ~RT_Message();

    int get_tag() const { return tag; }
    void set_tag(int t) { tag = t; }
    rt_errno get_error() const { return error; }

    RT_Message& set_aggregatable(bool v) { return set_flag(MSG_NON_AGGREGATABLE, !v); }
    RT_Message& set_aggregated(bool v) { return set_flag(MSG_AGGREGATED, v); }
    RT_Message& set_response_flag(bool v) { return set_flag(MSG_INITIAL, v); }
    RT_Message& set_complete(bool v) { return set_flag(MSG_COMPLETE, v); }
    RT_Message& set_close(bool v) { return set_flag(MSG_CLOSED, v); }

    bool is_aggregatable() const { return !(flags & MSG_NON_AGGREGATABLE); }
    bool is_aggregated() const { return (flags & MSG_AGGREGATED) != 0; }
    bool is_response() const { return (flags & MSG_INITIAL) != 0; }
    bool is_update() const { return !(flags & MSG_INITIAL); }
    bool is_permissioned() const { return (flags & MSG_PERMISSIONS_SET) != 0; }
    bool is_stale() const { return (flags & MSG_STALE) != 0; }
    bool is_complete() const { return (flags & MSG_COMPLETE) != 0; }
    bool is_closed() const { return (flags & MSG_CLOSED) != 0; }
    bool is_error() const { return (flags & MSG_ERROR) != 0; }

    RT_Message& set_key(const char* text, int len);
    RT_Message& set_key(const char* text);
    RT_Message& set_permissions(const char* text, int len);
    RT_Message& set_permissions(const char* text);
    RT_Message& set_stale(bool stale, const char* reason, int len);
    RT_Message& set_stale(bool stale, const char* reason);
    RT_Message& set_error(rt_errno code, const char* text, int len);
    RT_Message& set_error(rt_errno code, const char* text);

    const char* get_key(int* len = nullptr) const;
    const char* get_permissions(int* len = nullptr) const;
    const char* get_stale_reason(int* len = nullptr) const;
    const char* get_error_description(int* len = nullptr) const;

    // Values are at most MAX_FID_VALUE_SZ bytes: a longer one is refused with RT_E_LIMIT.
    rt_errno append(int fid, const char* value, int len);
    rt_errno append(int fid, const char* value);
    rt_errno append(int fid, const RT_Field& v);
    rt_errno append(const RT_FidField& f);
    rt_errno set(int fid, const char* value, int len);
    rt_errno set(int fid, const char* value);
    rt_errno set(int fid, const RT_Field& v);
    rt_errno set(const RT_FidField& f);
    void erase(int fid);

    const char* get(int fid, int* len) const;
    RT_Field get(int fid) const;
    const char* get_by_idx(int idx, int* fid, int* len) const;
    RT_FidField get_by_idx(int idx) const;
    bool exists(int fid) const { return find(fid) >= 0; }
    int count() const;
    bool empty() const;
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, count()); }

    void clear();
    void reset();
    uint64_t get_msg_time() const;

    // Look-ahead for a reader about to walk many messages written on another core: starts
    // loading the body's header or the values, without waiting for them.
    enum PrefetchPart { PREFETCH_BODY, PREFETCH_VALUES };
    void prefetch(PrefetchPart part) const;

    // Wire form. serialize needs size() bytes at dest; a text too long for its 16-bit length
    // is refused with RT_E_LIMIT and nothing is written.
    unsigned int size() const;
    rt_errno serialize(void* dest, unsigned int* bytes_written) const;
    rt_errno deserialize(const void* src, unsigned int src_len);
    // The same, stamping `receive_time` (seconds << 32 | microseconds) instead of reading the
    // clock: a reader stamps everything one read brought with one time.
    rt_errno deserialize(const void* src, unsigned int src_len, uint64_t receive_time);

    // Public so that the consumer engine can name the producer of a message
    // (mb_rep->m_originator_id).
    RT_MessageRep* mb_rep;
    int tag;
    rt_errno error;
    unsigned char flags;

private:
    RT_Message& set_flag(unsigned char bit, bool on) {
        if (on)
            flags |= bit;
        else
            flags &= static_cast<unsigned char>(~bit);
        return *this;
    }
    // Index of the field with this id, or -1.
    int find(int fid) const;
    void erase_at(int idx);
    rt_errno append_checked(int fid, const char* value, int len);
};

std::ostream& operator<<(std::ostream& os, const RT_Message& m);

}  // namespace QUV

#include "zelk/detail/RT_MessageRep.h"
#include "zelk/detail/RT_Message_inl.h"

#endif
