#ifndef ZELK_PRIVATE_FRAME_LAYOUT_H
#define ZELK_PRIVATE_FRAME_LAYOUT_H

// The layout of the server stream, for its reader and its writer: blocks behind a two-byte
// header, and in their payloads typed messages behind a four-byte one.

#include <stddef.h>

#include "zelk/server_wire.h"

namespace QUV {
namespace detail {

// Block header, big-endian: the payload length in the low 11 bits, bit 11 for a compressed
// payload; the top four bits carry nothing.
const size_t kBlockHeaderSize = 2;
const unsigned kBlockLengthMask = RT_MAX_BLOCK_PAYLOAD;
const unsigned kBlockCompressed = 0x0800;

// Message header: the type byte and the payload length in 24 bits, big-endian.
const size_t kMessageHeaderSize = 4;
// An extended request has the version word 1 after its header, not counted in its length.
const size_t kVersionWordSize = 4;

}  // namespace detail
}  // namespace QUV

#endif
