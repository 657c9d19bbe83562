#ifndef ZELK_PRIVATE_MESSAGE_WIRE_H
#define ZELK_PRIVATE_MESSAGE_WIRE_H

// Bounds of a message's wire form, shared by every reader of untrusted lengths.

#include <stdint.h>

namespace QUV {
namespace detail {

// The longest wire form a message can take: its header, four texts with 16-bit lengths (the
// error text behind its code) and a field area behind a 16-bit length. Nothing longer decodes.
const uint32_t MAX_MESSAGE_WIRE_SIZE = 8 + 65535 + (4 + 65535) + (2 + 65535) + (2 + 65535) + (2 + 65535);

}  // namespace detail
}  // namespace QUV

#endif
