#ifndef ZELK_SERVER_WIRE_H
#define ZELK_SERVER_WIRE_H

// The data server's stream: the type byte of a message and the limits of messages and blocks.

namespace QUV {

// Type byte of a message inside the server stream.
enum RT_MSGS { RT_REQ_MSG = 'Q', RT_REQ_EXT_MSG = 'V', RT_RESP_MSG = 'R', RT_CTRL_MSG = 'C' };

// Largest message payload: the length field has 24 bits.
const unsigned int RT_MAX_MSG_PAYLOAD = 16777215u;
// Largest block payload: the header keeps 11 bits for it.
const unsigned int RT_MAX_BLOCK_PAYLOAD = 2047u;

}  // namespace QUV

#endif
