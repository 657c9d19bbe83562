// The send side of the server stream over buffers: blocks, and the framed place of a secret.
#include "zelk/private/FrameWriter.h"

#include <string.h>

#include <algorithm>

#include "zelk/private/frame_layout.h"

namespace QUV {
namespace detail {

namespace {

// Where byte `at` of the messages lands among the blocks that frame() makes of them: after the
// header of its own block and those of the blocks before it.
size_t framed_position(size_t at) {
    return at + kBlockHeaderSize * (at / RT_MAX_BLOCK_PAYLOAD + 1);
}

}  // namespace

void FrameWriter::hide(size_t begin, size_t end) {
    m_pending.begin = begin;
    m_pending.end = end;
}

void FrameWriter::frame(DynBuffer& messages, DynBuffer& blocks) {
    const size_t total = messages.size();
    const size_t base = blocks.size();
    const unsigned char* src = messages.data();
    unsigned char* dst = blocks.reserve_write(total + kBlockHeaderSize * (total / RT_MAX_BLOCK_PAYLOAD + 1));
    size_t off = 0;
    size_t out = 0;
    while (off < total) {
        const size_t len = std::min<size_t>(total - off, RT_MAX_BLOCK_PAYLOAD);
        dst[out] = static_cast<unsigned char>(len >> 8);
        dst[out + 1] = static_cast<unsigned char>(len);
        memcpy(dst + out + kBlockHeaderSize, src + off, len);
        out += kBlockHeaderSize + len;
        off += len;
    }
    blocks.commit_write(out);
    if (!m_pending.empty()) {
        m_framed.begin = base + framed_position(m_pending.begin);
        m_framed.end = base + framed_position(m_pending.end - 1) + 1;
        m_pending = Range();
    }
    messages.clear();
}

void FrameWriter::drop(size_t n) {
    if (m_framed.empty()) return;
    if (n >= m_framed.end) {
        m_framed = Range();
        return;
    }
    m_framed.begin = m_framed.begin > n ? m_framed.begin - n : 0;
    m_framed.end -= n;
}

std::string FrameWriter::shown(const unsigned char* data, size_t n) const {
    std::string out(reinterpret_cast<const char*>(data), n);
    for (size_t i = m_framed.begin; i < std::min(n, m_framed.end); ++i) out[i] = '*';
    return out;
}

void FrameWriter::clear() {
    m_pending = Range();
    m_framed = Range();
}

}  // namespace detail
}  // namespace QUV
