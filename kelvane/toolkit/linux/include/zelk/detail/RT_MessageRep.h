#ifndef ZELK_DETAIL_RT_MESSAGEREP_H
#define ZELK_DETAIL_RT_MESSAGEREP_H

// The body of a message; included by zelk/RT_Message.h, whose inline half reads it.

#include <stdint.h>

#include <string>

#include "zelk/RT_Message.h"
#include "zelk/buffers.h"
#include "zelk/export.h"

namespace QUV {

// The body of a message. Values live in one buffer as slots of a length byte, the value and
// possibly a gap left by a shorter in-place replacement; slots are contiguous and in field
// order, so offsets[num_fids] is the buffer's size.
struct ZELK_API RT_MessageRep {
    typedef DynBuffer Buffer;
    enum { HASH_SIZE = 512, HASH_MASK = 511 };

    RT_MessageRep();
    RT_MessageRep(const RT_MessageRep& other);
    RT_MessageRep& operator=(const RT_MessageRep& other);

    // No free list of bodies is kept; these report that.
    static unsigned int rep_freelist_size();
    static unsigned int rep_freelist_total_size(bool log);

    std::string key;
    std::string perms;
    std::string err_desc;
    std::string stale_reason;
    RT_MessageRep* next;
    int num_fids;
    unsigned int data_size;  // sum of (1 + value length): the slots without their gaps
    uint16_t fids[MAX_FIDS_PER_MSG];
    uint16_t offsets[MAX_FIDS_PER_MSG + 1];
    // Index of the field last placed in each slot; checked against fids[] before use, so a
    // stale entry only costs the fallback scan.
    uint8_t hash_idx[HASH_SIZE];
    int64_t bloom_filter;  // bit (fid & 63) for every id appended since the last clear()
    std::string m_originator_id;
    Buffer data;
    uint64_t m_msg_time;  // seconds << 32 | microseconds; 0 unless fully decoded
};

}  // namespace QUV

#endif
