#ifndef QUVRT_DATASERVER_FRAMING_H
#define QUVRT_DATASERVER_FRAMING_H

// The server's side of the byte stream: blocks with a two-byte header around a stream of typed
// messages. Nothing here touches a socket, so tests and the fuzzer drive it directly.

#include <stddef.h>
#include <stdint.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace QUV {
class RT_Message;
}

namespace dataserver {

const unsigned BLOCK_LENGTH_MASK = 0x07FF;
const unsigned BLOCK_COMPRESSED = 0x0800;
const size_t MAX_BLOCK_PAYLOAD = 2047;
const size_t MAX_MESSAGE_PAYLOAD = 0xFFFFFF;
// Requests are small (a bulk key stays near 10000 bytes); more is a broken or hostile client.
const size_t MAX_REQUEST_PAYLOAD = 1 << 20;
// Input per compressed block: a sync flush of this much never outgrows one block's payload.
const size_t MAX_DEFLATE_INPUT = 2030;

enum MessageType : unsigned char {
    TYPE_REQUEST = 'Q',
    TYPE_REQUEST_EXT = 'V',
    TYPE_RESPONSE = 'R',
    TYPE_CONTROL = 'C'
};

// Growable bytes consumed from the front; the front is reclaimed lazily.
class ByteQueue {
public:
    const unsigned char* data() const { return m_buf.data() + m_head; }
    size_t size() const { return m_buf.size() - m_head; }
    bool empty() const { return size() == 0; }
    void append(const void* p, size_t n);
    // Room for n more bytes at the end; commit() what was written.
    unsigned char* reserve_tail(size_t n);
    void commit(size_t n) { m_buf.resize(m_tail_start + n); }
    void consume(size_t n);
    void clear() {
        m_buf.clear();
        m_head = 0;
    }

private:
    std::vector<unsigned char> m_buf;
    size_t m_head = 0;
    size_t m_tail_start = 0;
};

// Appends `msg` to a message stream as one typed message ('R' or 'C'). 0 or the encoder's code.
int append_message(ByteQueue& stream, MessageType type, const QUV::RT_Message& msg);

// True when `p` is exactly a plain request: six header bytes and four texts with 16-bit lengths.
// Checked before the login is decoded, because the decoder dumps refused input to the log and a
// login carries credentials.
bool plain_request_fits(const unsigned char* p, size_t n);

// One message taken from the client's stream; `payload` points into the parser's buffer and is
// valid until the parser is fed or asked again.
struct InMessage {
    unsigned char type = 0;
    uint32_t ext_version = 0;  // 'V' only
    const unsigned char* payload = nullptr;
    size_t size = 0;
};

// Unframes what a client sends. Clients never compress, so a compressed block is an error.
class InputParser {
public:
    // false once the input is broken; error() says why. Nothing more is accepted after that.
    bool feed(const void* data, size_t n);
    // 1 with the next message, 0 when none is complete yet, -1 on a broken stream.
    int next(InMessage& out);
    const std::string& error() const { return m_error; }
    size_t buffered() const { return m_raw.size() + m_stream.size(); }

private:
    bool fail(const std::string& why);
    ByteQueue m_raw;
    ByteQueue m_stream;
    size_t m_pending_drop = 0;  // bytes of the message handed out last
    std::string m_error;
};

// Cuts the outgoing message stream into blocks, deflating each through one stream per
// connection with a sync flush at the end of every block.
class BlockWriter {
public:
    explicit BlockWriter(bool compress);
    ~BlockWriter();
    bool compressing() const { return m_compress; }
    // False when compressing without a working deflate stream.
    bool ready() const { return !m_compress || m_ready; }
    // Frames blocks from the front of `stream` onto `wire`. With `all` false only full blocks
    // leave and the tail waits for more. `max_payload` (1 .. 2047) caps a plain block's payload;
    // `cuts`, when given, receives the wire offset after each block. 0 or a zlib code.
    int frame(ByteQueue& stream, ByteQueue& wire, bool all, size_t max_payload = MAX_BLOCK_PAYLOAD,
              std::vector<size_t>* cuts = nullptr);

private:
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;
    int deflate_block(const unsigned char* in, size_t n, ByteQueue& wire);
    bool m_compress;
    bool m_ready = false;
    z_stream m_z;
};

}  // namespace dataserver

#endif
