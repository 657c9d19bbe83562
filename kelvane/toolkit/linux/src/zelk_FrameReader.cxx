// The receive side of the server stream over buffers: blocks, zlib inflate, typed messages.
#include <limits.h>
#include <string.h>
#include <zlib.h>

#include "zelk/RT_Message.h"
#include "zelk/private/FrameReader.h"
#include "zelk/rt_errno.h"

namespace QUV {
namespace detail {

const char* const kBadDecode = "RT: Msg Deserialization e:";

void FrameReader::ZDelete::operator()(z_stream_s* z) const {
    delete z;
}

FrameReader::FrameReader() : m_z(new z_stream_s), m_ready(false) {
    memset(m_z.get(), 0, sizeof(z_stream_s));
}

FrameReader::~FrameReader() {
    end_inflate();
}

int FrameReader::begin_inflate() {
    end_inflate();
    z_stream_s* z = m_z.get();
    memset(z, 0, sizeof *z);
    z->zalloc = Z_NULL;
    z->zfree = Z_NULL;
    z->opaque = Z_NULL;
    z->next_in = Z_NULL;
    z->avail_in = 0;
    const int rc = inflateInit(z);
    if (rc != Z_OK) return rc;
    m_ready = true;
    return 0;
}

int FrameReader::end_inflate() {
    if (!m_ready) return 0;
    m_ready = false;
    const int rc = inflateEnd(m_z.get());
    return rc == Z_OK ? 0 : rc;
}

int FrameReader::inflate_into(z_stream_s* strm, const void* data, unsigned size, DynBuffer& out, const char** text) {
    strm->next_in = static_cast<Bytef*>(const_cast<void*>(data));
    strm->avail_in = size;
    // Market data compresses well; start with room for eight times the input.
    const unsigned room = size > UINT_MAX / 8 ? UINT_MAX : size * 8;
    int rc;
    unsigned produced;
    for (;;) {
        unsigned char* dst = out.reserve_write(room);
        strm->next_out = dst;
        strm->avail_out = room;
        rc = inflate(strm, Z_SYNC_FLUSH);
        produced = room - strm->avail_out;
        if (rc != Z_OK) break;
        out.commit_write(produced);
        if (strm->avail_out != 0) return 0;
    }
    // Nothing left to do is not an error.
    if (rc == Z_BUF_ERROR && strm->avail_in == 0 && produced == 0) return 0;
    *text = strm->msg ? strm->msg : "";
    return rc;
}

int FrameReader::unframe(DynBuffer& in, DynBuffer& out, const char** text) {
    const unsigned char* p = in.data();
    const size_t size = in.size();
    size_t pos = 0;
    while (size - pos >= kBlockHeaderSize) {
        const unsigned hdr = (static_cast<unsigned>(p[pos]) << 8) | p[pos + 1];
        const unsigned len = hdr & kBlockLengthMask;
        const unsigned char* payload = p + pos + kBlockHeaderSize;
        if (size - pos - kBlockHeaderSize < len) break;
        if (hdr & kBlockCompressed) {
            const int rc = inflate_into(m_z.get(), payload, len, out, text);
            if (rc != 0) {
                in.erase(pos);
                return rc;
            }
        } else {
            out.append(payload, len);
        }
        pos += kBlockHeaderSize + len;
    }
    in.erase(pos);
    return 0;
}

namespace {

// Decodes the control line `m` and hands it to the sink. 0, with `*held` set when the sink
// holds it; RT_E_PROTOCOL, reported to the sink, when it does not decode.
int take_control_line(const WireMessage& m, uint64_t stamp, MessageSink& sink, bool* held) {
    RT_Message line;
    const int rc = line.deserialize(m.payload, m.len, stamp);
    if (rc != 0) {
        sink.bad_payload(kBadDecode, rc, m.payload, m.len);
        return RT_E_PROTOCOL;
    }
    *held = !sink.control_line(line);
    return 0;
}

// Fails the walk at an oversized header, as soon as the header is there.
bool refuse_oversized(const unsigned char* data, size_t size, MessageSink& sink) {
    if (!oversized_header(data, size)) return false;
    sink.oversized(data[0], header_length(data), data + kMessageHeaderSize, size - kMessageHeaderSize);
    return true;
}

}  // namespace

int walk_data_messages(DynBuffer& stream, uint64_t stamp, MessageSink& sink) {
    size_t pos = 0;
    int result = 0;
    WireMessage m;
    for (;;) {
        const unsigned char* const at = stream.data() + pos;
        const size_t left = stream.size() - pos;
        if (refuse_oversized(at, left, sink)) {
            result = RT_E_PROTOCOL;
            break;
        }
        if (!next_message(at, left, &m)) break;
        if (m.type == RT_RESP_MSG) {
            RT_Message* slot = sink.response_slot();
            if (!slot) break;
            const int rc = slot->deserialize(m.payload, m.len, stamp);
            if (rc != 0) sink.bad_payload(kBadDecode, rc, m.payload, m.len);
            sink.response_done(rc == 0);
            if (rc != 0) {
                result = RT_E_PROTOCOL;
                break;
            }
        } else if (m.type == RT_CTRL_MSG) {
            bool held = false;
            result = take_control_line(m, stamp, sink, &held);
            if (result != 0 || held) break;
        } else {
            sink.unknown_type(m.type, m.payload, m.len, false);
        }
        pos += kMessageHeaderSize + m.len;
    }
    stream.erase(pos);
    return result;
}

// Every control line waiting ahead of the response is taken now: a line and the reply that
// arrive in one read must not leave the reply waiting for another read that never comes.
int walk_login_messages(DynBuffer& stream, uint64_t stamp, RT_Message* msg, bool* complete, MessageSink& sink) {
    *complete = false;
    while (stream.size() >= kMessageHeaderSize) {
        const unsigned char type = stream.data()[0];
        if (type != RT_CTRL_MSG && type != RT_RESP_MSG) {
            sink.unknown_type(type, stream.data() + kMessageHeaderSize, 0, true);
            return RT_E_PROTOCOL;
        }
        if (refuse_oversized(stream.data(), stream.size(), sink)) return RT_E_PROTOCOL;
        WireMessage m;
        if (!next_message(stream.data(), stream.size(), &m)) return 0;
        if (type == RT_RESP_MSG) {
            const int rc = msg->deserialize(m.payload, m.len, stamp);
            if (rc != 0) {
                sink.bad_payload(kBadDecode, rc, m.payload, m.len);
                return RT_E_PROTOCOL;
            }
            stream.erase(kMessageHeaderSize + m.len);
            *complete = true;
            return 0;
        }
        // A control line never lands in the caller's message. One that is held or does not
        // decode stays.
        bool held = false;
        const int rc = take_control_line(m, stamp, sink, &held);
        if (rc != 0 || held) return rc;
        stream.erase(kMessageHeaderSize + m.len);
    }
    return 0;
}

}  // namespace detail
}  // namespace QUV
