#ifndef ZELK_PRIVATE_MESSAGE_WIRE_H
#define ZELK_PRIVATE_MESSAGE_WIRE_H

// Bounds of a message's wire form, shared by every reader of untrusted lengths.

#include <stdint.h>

#include "zelk/RT_Message.h"

namespace QUV {
namespace detail {

// The longest wire form a message can take: its header, four texts with 16-bit lengths (the
// error text behind its code) and a field area of as many ids and values as a message holds.
// Nothing longer decodes: the field area's own 16-bit length could claim two bytes more.
const uint32_t MAX_MESSAGE_FIELD_AREA = 1 + MAX_FIDS_PER_MSG * (2 + 1 + MAX_FID_VALUE_SZ);
const uint32_t MAX_MESSAGE_WIRE_SIZE =
    8 + 65535 + (4 + 65535) + (2 + 65535) + (2 + 65535) + (2 + MAX_MESSAGE_FIELD_AREA);

static_assert(MAX_MESSAGE_WIRE_SIZE == 327691, "the longest message is 327,691 bytes");

}  // namespace detail
}  // namespace QUV

#endif
