// Growable byte buffers.
#include "zelk/buffers.h"

namespace QUV {

// Owns one heap block and keeps the bytes in use at m_data, which can sit past the block's start,
// m_buff. m_avail counts from m_data, and each block is one byte longer than its counted capacity.
// When a block is too small, the next one is the larger of twice the capacity and the size asked
// for.
DynBuffer::DynBuffer(size_t initial_capacity)
    : m_avail(initial_capacity), m_size(0), m_buff(new unsigned char[initial_capacity + 1]), m_data(m_buff) {}

DynBuffer::DynBuffer(const DynBuffer& other) : m_avail(other.capacity()), m_size(other.m_size), m_buff(nullptr), m_data(nullptr) {
    m_buff = new unsigned char[m_avail + 1];
    m_data = m_buff;
    if (m_size) memcpy(m_buff, other.m_data, m_size);
}

DynBuffer& DynBuffer::operator=(const DynBuffer& other) {
    if (this != &other) assign(other.m_data, other.m_size);
    return *this;
}

void DynBuffer::assign(const void* s, size_t len) {
    // The source may lie inside this buffer: move it rather than copy.
    if (len > capacity()) {
        size_t cap = std::max(2 * capacity(), len);
        unsigned char* block = new unsigned char[cap + 1];
        if (len) memcpy(block, s, len);
        // Freed only after the copy, because s may point into the old block.
        delete[] m_buff;
        m_buff = m_data = block;
        m_avail = cap;
    } else {
        m_avail = capacity();
        m_data = m_buff;
        if (len) memmove(m_buff, s, len);
    }
    m_size = len;
}

void DynBuffer::make_room(size_t needed) {
    if (needed <= m_avail) return;
    size_t cap = capacity();
    // The gap before m_data makes up the shortfall, so the bytes slide to the front without an
    // allocation.
    if (needed <= cap) {
        if (m_size) memmove(m_buff, m_data, m_size);
        m_data = m_buff;
        m_avail = cap;
        return;
    }
    size_t new_cap = std::max(2 * cap, needed);
    unsigned char* block = new unsigned char[new_cap + 1];
    if (m_size) memcpy(block, m_data, m_size);
    delete[] m_buff;
    m_buff = m_data = block;
    m_avail = new_cap;
}

}  // namespace QUV
