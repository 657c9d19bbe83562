#ifndef ZELK_PRIVATE_FRAMEREADER_H
#define ZELK_PRIVATE_FRAMEREADER_H

// The receive side of the server stream over buffers only: unframing, inflating, splitting and
// decoding. No socket, lock, clock or logger: the owner reads the bytes, supplies the receive
// time and reports what the sink is told.

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "zelk/buffers.h"
#include "zelk/private/frame_layout.h"
#include "zelk/private/message_wire.h"

struct z_stream_s;

namespace QUV {

class RT_Message;

namespace detail {

// The wall-clock time in the form of RT_Message::get_msg_time(); 0 when the clock cannot be read.
uint64_t receive_stamp();

// One whole message at the front of a message stream.
struct WireMessage {
    unsigned char type;
    unsigned len;  // payload bytes
    const unsigned char* payload;
};

// The payload length in the message header that `data` starts with (all of it there).
inline unsigned header_length(const unsigned char* data) {
    return (static_cast<unsigned>(data[1]) << 16) | (static_cast<unsigned>(data[2]) << 8) | data[3];
}

// The message that `data` starts with, when all of it is there.
inline bool next_message(const unsigned char* data, size_t size, WireMessage* out) {
    if (size < kMessageHeaderSize) return false;
    const unsigned len = header_length(data);
    if (size - kMessageHeaderSize < len) return false;
    out->type = data[0];
    out->len = len;
    out->payload = data + kMessageHeaderSize;
    return true;
}

// True when `data` starts with a header that claims more than any message can hold: the stream
// is broken, and waiting for the rest would hold the line for up to 16 MB of live data.
inline bool oversized_header(const unsigned char* data, size_t size) {
    return size >= kMessageHeaderSize && header_length(data) > MAX_MESSAGE_WIRE_SIZE;
}

// What a walk over the message stream hands to its owner, in stream order.
class MessageSink {
public:
    virtual ~MessageSink() {}
    // Where the next response is decoded; nullptr leaves it and all after it in the stream.
    virtual RT_Message* response_slot() = 0;
    // The last slot holds a decoded response (true), or its payload did not decode (false).
    virtual void response_done(bool decoded) = 0;
    // A control line, after every response before it was handed over. True takes it; false
    // holds it: the walk stops in front of it, the line staying at the front of the stream, so
    // that the owner can act on what it asks before anything behind it is taken.
    virtual bool control_line(const RT_Message& line) = 0;
    // A payload that did not decode.
    virtual void bad_payload(const char* what, int code, const unsigned char* payload, unsigned n) = 0;
    // A message of a type the walk does not take; `fatal` during the login.
    virtual void unknown_type(unsigned char type, const unsigned char* payload, unsigned n, bool fatal) = 0;
    // A header that claims `len` payload bytes, more than any message can hold, followed by the
    // `n` bytes of it that have arrived.
    virtual void oversized(unsigned char type, unsigned len, const unsigned char* payload, size_t n) = 0;
};

// The text that `bad_payload` receives as `what`.
extern const char* const kBadDecode;

// The receive state of one connection: the inflate stream that runs across blocks from the start
// of a connection attempt to the disconnect.
class FrameReader {
public:
    FrameReader();
    ~FrameReader();

    // A fresh inflate stream; 0 or inflateInit's code (the stream is then not ready).
    int begin_inflate();
    // Ends the stream; 0 (also when none was ready) or inflateEnd's code.
    int end_inflate();

    // Inflates `size` bytes into the end of `out`; 0 or zlib's code, with zlib's text in
    // `*text` (empty when it has none).
    static int inflate_into(z_stream_s* strm, const void* data, unsigned size, DynBuffer& out, const char** text);

    // Moves every whole block at the front of `in` into the end of `out`, inflating compressed
    // ones, and drops them from `in`; a partial block stays. 0, or zlib's code with its text in
    // `*text`: the failed block and those after it stay in `in`.
    int unframe(DynBuffer& in, DynBuffer& out, const char** text);

private:
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    struct ZDelete {
        void operator()(z_stream_s* z) const;
    };
    std::unique_ptr<z_stream_s, ZDelete> m_z;
    bool m_ready;
};

// The data phase: every whole message of `stream`, responses decoded into the sink's slots and
// stamped `stamp`, control lines decoded and handed over, other types skipped, up to a line
// that the sink holds. The walked messages are dropped from `stream`. 0; RT_E_PROTOCOL for a
// response or control line that does not decode, or an oversized header (it and what follows
// stay).
int walk_data_messages(DynBuffer& stream, uint64_t stamp, MessageSink& sink);

// The login phase: control lines up to and including the first response, which is decoded into
// `msg` (setting `*complete`), or up to a line that the sink holds. Any other type, and an
// oversized header, fail with RT_E_PROTOCOL; a payload that does not decode stays and fails
// with RT_E_PROTOCOL.
int walk_login_messages(DynBuffer& stream, uint64_t stamp, RT_Message* msg, bool* complete, MessageSink& sink);

}  // namespace detail
}  // namespace QUV

#endif
