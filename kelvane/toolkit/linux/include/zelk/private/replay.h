#ifndef ZELK_PRIVATE_REPLAY_H
#define ZELK_PRIVATE_REPLAY_H

// Recorded-message files: records of a 4-byte length in host byte order followed by that many
// bytes of one message's wire form, back to back, with no file header.

#include <stdint.h>
#include <stdio.h>

#include "zelk/RT_Consumer.h"
#include "zelk/export.h"
#include "zelk/private/message_wire.h"
#include "zelk/rt_errno.h"

namespace QUV {
namespace detail {

// Delivers every record of `in` to `cb` as a message with tag -2 and no record, in file order,
// until the end of the data. Stops at the first bad record: RT_E_PROTOCOL, and RT_E_RESOURCE
// for a read error.
ZELK_API rt_errno replay_records(FILE* in, RT_Consumer::MesgCB cb, void* closure);

}  // namespace detail
}  // namespace QUV

#endif
