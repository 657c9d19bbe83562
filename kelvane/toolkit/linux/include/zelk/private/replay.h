#ifndef ZELK_PRIVATE_REPLAY_H
#define ZELK_PRIVATE_REPLAY_H

// Recorded-message files: records of a 4-byte length in host byte order followed by that many
// bytes of one message's wire form, back to back, with no file header.

#include <stdint.h>
#include <stdio.h>

#include "zelk/RT_Consumer.h"
#include "zelk/export.h"
#include "zelk/rt_errno.h"

namespace QUV {
namespace detail {

// The longest wire form a message can take: its header, four texts with 16-bit lengths (the
// error text behind its code) and a field area behind a 16-bit length.
const uint32_t MAX_REPLAY_RECORD = 8 + 65535 + (4 + 65535) + (2 + 65535) + (2 + 65535) + (2 + 65535);

// Delivers every record of `in` to `cb` as a message with tag -2 and no record, in file order,
// until the end of the data. Stops at the first bad record: RT_E_PROTOCOL, and RT_E_RESOURCE
// for a read error.
ZELK_API rt_errno replay_records(FILE* in, RT_Consumer::MesgCB cb, void* closure);

}  // namespace detail
}  // namespace QUV

#endif
