/*
 * Turns the bytes a client sends into typed messages, and packs outgoing typed messages into
 * length-prefixed blocks. Inbound, feed() strips block headers from m_raw into m_stream and next()
 * cuts messages out of m_stream, so a message may span blocks and a block may hold several.
 * Outbound, append_message() queues a message and BlockWriter::frame() slices the queue without
 * regard to message boundaries. Writers reserve the worst case at a queue's tail and commit what
 * they used.
 */
#include "framing.h"

#include <string.h>

#include "zelk/RT_Message.h"

namespace dataserver {

namespace {

uint32_t be24(const unsigned char* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }

uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Headroom beyond a block for deflate, so that an oversized result is seen rather than cut.
const size_t DEFLATE_SLACK = 64;

}  // namespace

void ByteQueue::append(const void* p, size_t n) {
    // An empty append may come with a null pointer, which memcpy must not get even for zero bytes.
    if (n == 0) return;
    unsigned char* dst = reserve_tail(n);
    memcpy(dst, p, n);
    commit(n);
}

unsigned char* ByteQueue::reserve_tail(size_t n) {
    // Reclaim the consumed front once it dominates, keeping appends amortised O(1).
    if (m_head >= 4096 && m_head * 2 >= m_buf.size()) {
        m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(m_head));
        m_head = 0;
    }
    // commit() sizes the buffer from this mark, so finish one reservation before starting the
    // next; commit(0) takes it back. Growth can move the buffer, which invalidates earlier data()
    // pointers.
    m_tail_start = m_buf.size();
    m_buf.resize(m_tail_start + n);
    return m_buf.data() + m_tail_start;
}

void ByteQueue::consume(size_t n) {
    // Asking for more than is queued just empties the queue, so m_head cannot pass the end and
    // size() cannot wrap.
    if (n >= size()) {
        clear();
        return;
    }
    m_head += n;
}

int append_message(ByteQueue& stream, MessageType type, const QUV::RT_Message& msg) {
    const unsigned size = msg.size();
    if (size > MAX_MESSAGE_PAYLOAD) return QUV::RT_E_LIMIT;
    unsigned char* p = stream.reserve_tail(4 + size);
    unsigned written = 0;
    const int rc = msg.serialize(p + 4, &written);
    if (rc != QUV::RT_NO_ERROR) {
        // Taking the reservation back leaves the stream ending at the previous whole message.
        stream.commit(0);
        return rc;
    }
    // The length is what serialize() reported, while size() only set the room reserved. It counts
    // the payload without these four bytes.
    p[0] = type;
    p[1] = static_cast<unsigned char>(written >> 16);
    p[2] = static_cast<unsigned char>(written >> 8);
    p[3] = static_cast<unsigned char>(written);
    stream.commit(4 + written);
    return 0;
}

bool plain_request_fits(const unsigned char* p, size_t n) {
    size_t pos = 6;  // tag, type, symbol type
    if (n < pos) return false;
    for (int text = 0; text < 4; ++text) {
        // pos never exceeds n, so the subtraction cannot wrap. Four empty texts make the shortest
        // valid request: 6 + 4 * 2 = 14 bytes.
        if (n - pos < 2) return false;
        const size_t len = (size_t(p[pos]) << 8) | p[pos + 1];
        pos += 2;
        if (n - pos < len) return false;
        pos += len;
    }
    return pos == n;
}

bool InputParser::fail(const std::string& why) {
    if (m_error.empty()) m_error = why;
    return false;
}

bool InputParser::feed(const void* data, size_t n) {
    if (!m_error.empty()) return false;
    // The last message handed out pointed into m_stream, so its bytes go only now, before an
    // append may move them.
    if (m_pending_drop) {
        m_stream.consume(m_pending_drop);
        m_pending_drop = 0;
    }
    m_raw.append(data, n);
    while (m_raw.size() >= 2) {
        const unsigned char* d = m_raw.data();
        const unsigned header = (unsigned(d[0]) << 8) | d[1];
        if (header & BLOCK_COMPRESSED) return fail("compressed block from a client");
        const size_t len = header & BLOCK_LENGTH_MASK;  // bits 12 to 15 carry nothing
        // An incomplete block stays in m_raw with its header and is read again on the next feed.
        if (m_raw.size() < 2 + len) break;
        m_stream.append(d + 2, len);
        m_raw.consume(2 + len);
    }
    return true;
}

int InputParser::next(InMessage& out) {
    if (!m_error.empty()) return -1;
    if (m_pending_drop) {
        m_stream.consume(m_pending_drop);
        m_pending_drop = 0;
    }
    if (m_stream.size() < 4) return 0;
    const unsigned char* d = m_stream.data();
    const uint32_t len = be24(d + 1);
    // Checked before waiting for the body, so an absurd length fails at once instead of being
    // buffered.
    if (len > MAX_REQUEST_PAYLOAD) {
        fail("message of " + std::to_string(len) + " bytes");
        return -1;
    }
    // The version's four bytes are not part of len: a 'V' message with len 10 takes 18 bytes.
    const size_t header = d[0] == TYPE_REQUEST_EXT ? 8 : 4;
    if (m_stream.size() < header + len) return 0;
    out.type = d[0];
    out.ext_version = header == 8 ? be32(d + 4) : 0;
    out.payload = d + header;
    out.size = len;
    m_pending_drop = header + len;
    return 1;
}

BlockWriter::BlockWriter(bool compress) : m_compress(compress) {
    memset(&m_z, 0, sizeof m_z);
    // Speed over ratio: a flood must leave faster than a client can inflate it.
    if (m_compress) m_ready = deflateInit(&m_z, Z_BEST_SPEED) == Z_OK;
}

BlockWriter::~BlockWriter() {
    if (m_ready) deflateEnd(&m_z);
}

int BlockWriter::deflate_block(const unsigned char* in, size_t n, ByteQueue& wire) {
    if (!m_ready) return Z_STREAM_ERROR;
    const size_t room = MAX_BLOCK_PAYLOAD + DEFLATE_SLACK;
    unsigned char* out = wire.reserve_tail(2 + room);
    m_z.next_in = const_cast<unsigned char*>(in);
    m_z.avail_in = static_cast<uInt>(n);
    m_z.next_out = out + 2;
    m_z.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&m_z, Z_SYNC_FLUSH);
    const size_t produced = room - m_z.avail_out;
    // A full output buffer may mean zlib still holds flushed bytes, so it fails even when all
    // input was taken.
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || m_z.avail_in != 0 || m_z.avail_out == 0 ||
        produced > MAX_BLOCK_PAYLOAD) {
        // The stream state is lost with this block; the caller drops the connection.
        wire.commit(0);
        // Keeps the destructor from ending the stream twice and makes later calls fail.
        m_ready = false;
        deflateEnd(&m_z);
        return rc == Z_OK ? Z_BUF_ERROR : rc;
    }
    // 300 bytes give 0x0800 | 0x012C = 0x092C, sent as 09 2C.
    const unsigned header = BLOCK_COMPRESSED | static_cast<unsigned>(produced);
    out[0] = static_cast<unsigned char>(header >> 8);
    out[1] = static_cast<unsigned char>(header);
    wire.commit(2 + produced);
    return 0;
}

int BlockWriter::frame(ByteQueue& stream, ByteQueue& wire, bool all, size_t max_payload, std::vector<size_t>* cuts) {
    if (max_payload < 1 || max_payload > MAX_BLOCK_PAYLOAD) max_payload = MAX_BLOCK_PAYLOAD;
    const size_t chunk = m_compress && max_payload > MAX_DEFLATE_INPUT ? MAX_DEFLATE_INPUT : max_payload;
    while (!stream.empty()) {
        const size_t n = stream.size() < chunk ? stream.size() : chunk;
        if (!all && n < chunk) break;
        if (m_compress) {
            const int rc = deflate_block(stream.data(), n, wire);
            if (rc != 0) return rc;
        } else {
            unsigned char* out = wire.reserve_tail(2 + n);
            out[0] = static_cast<unsigned char>(n >> 8);
            out[1] = static_cast<unsigned char>(n);
            memcpy(out + 2, stream.data(), n);
            wire.commit(2 + n);
        }
        // Consumed only once its block is on the wire; a failed deflate leaves the bytes queued.
        stream.consume(n);
        if (cuts) cuts->push_back(wire.size());
    }
    return 0;
}

}  // namespace dataserver
