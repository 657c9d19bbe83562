/*
 * Stores raw bytes in two growable containers that share one writing pattern: reserve_write()
 * returns room at the end, the caller fills it, and commit_write() counts what was written. Growth
 * replaces the block, so pointers taken earlier from data(), c_str() or reserve_write() must not
 * be used after it. One container starts in its own inline array and shifts bytes on a front
 * removal, while the other lives on the heap and advances a pointer instead.
 */
#ifndef ZELK_BUFFERS_H
#define ZELK_BUFFERS_H

#include <stddef.h>
#include <string.h>

#include <algorithm>

#include "zelk/export.h"

namespace QUV {

// Byte buffer that stays on the stack until it outgrows N bytes. Always keeps one spare byte
// beyond its capacity so that c_str() never reallocates.
template <int INITIAL_CAPACITY>
class TmpBuffer {
public:
    TmpBuffer() : _data(_tmp_buff), _capacity(INITIAL_CAPACITY), _size(0) {}
    ~TmpBuffer() {
        if (_data != _tmp_buff) delete[] _data;
    }

    void reserve(size_t x) {
        if (_capacity >= x) return;
        // At least doubling keeps repeated small appends cheap: from capacity 16, a need of 20
        // gives 32 and a need of 100 gives 100.
        size_t cap = std::max(2 * _capacity, x);
        unsigned char* block = new unsigned char[cap + 1];
        if (_size) memcpy(block, _data, _size);
        if (_data != _tmp_buff) delete[] _data;
        _data = block;
        _capacity = cap;
    }

    // The source must not lie inside this buffer, because reserve() may free the block it points
    // into before the copy.
    size_t append(const void* data, size_t len) {
        reserve(_size + len);
        if (len) memcpy(_data + _size, data, len);
        _size += len;
        return len;
    }
    size_t append(unsigned char byte) {
        reserve(_size + 1);
        _data[_size++] = byte;
        return 1;
    }
    void assign(const void* data, size_t len) {
        // The source may lie inside this buffer.
        if (len <= _capacity) {
            if (len) memmove(_data, data, len);
            _size = len;
            return;
        }
        // With the size at zero, growing skips the copy of bytes that are about to be replaced.
        _size = 0;
        append(data, len);
    }
    // Drops `n` bytes from the front.
    void erase(size_t n) {
        // Also keeps the subtraction below from wrapping when n exceeds the size.
        if (n >= _size) {
            _size = 0;
            return;
        }
        memmove(_data, _data + n, _size - n);
        _size -= n;
    }

    void clear() { _size = 0; }
    bool empty() const { return _size == 0; }
    size_t size() const { return _size; }
    size_t capacity() const { return _capacity; }
    unsigned char* data() { return _data; }
    const unsigned char* data() const { return _data; }
    unsigned char* begin() { return _data; }
    unsigned char* end() { return _data + _size; }
    unsigned char& operator[](size_t off) { return _data[off]; }
    const unsigned char& operator[](size_t off) const { return _data[off]; }
    // Bytes gained by growing are uninitialised, and shrinking keeps the storage.
    void resize(size_t sz) {
        reserve(sz);
        _size = sz;
    }
    const char* c_str() {
        _data[_size] = 0;
        return reinterpret_cast<const char*>(_data);
    }
    char* c_str_nc() {
        _data[_size] = 0;
        return reinterpret_cast<char*>(_data);
    }

    unsigned char* reserve_write(size_t size_needed) {
        reserve(_size + size_needed);
        return _data + _size;
    }
    unsigned char* get_data_for_writing(size_t size_needed) { return reserve_write(size_needed); }
    // Must not exceed what reserve_write() was asked for; nothing checks it here.
    void commit_write(size_t data_written) { _size += data_written; }

private:
    // Points at _tmp_buff or at an owned heap block; comparing the two decides whether to delete.
    unsigned char* _data;
    unsigned char _tmp_buff[INITIAL_CAPACITY + 1];
    size_t _capacity;
    size_t _size;

    // A memberwise copy would leave _data pointing into the other object's array or at a block
    // with two owners.
    TmpBuffer(const TmpBuffer&);
    TmpBuffer& operator=(const TmpBuffer&);
    static void* operator new(size_t);
    static void* operator new[](size_t);
    static void operator delete(void*);
    static void operator delete[](void*);
};

// Heap byte buffer with a consumable front. The block holds (m_data - m_buff) + m_avail + 1
// bytes; the spare byte lets c_str() terminate without reallocating.
class ZELK_API DynBuffer {
public:
    explicit DynBuffer(size_t initial_capacity = 512);
    DynBuffer(const DynBuffer& other);
    DynBuffer& operator=(const DynBuffer& other);
    // Frees m_buff, since m_data may have moved past the start of the block.
    ~DynBuffer() { delete[] m_buff; }

    void assign(const void* s, size_t len);
    void assign(const void* begin, const void* end) {
        assign(begin, static_cast<size_t>(static_cast<const unsigned char*>(end) - static_cast<const unsigned char*>(begin)));
    }

    // Takes the total size wanted, counted from m_data, not the extra bytes.
    void reserve(size_t size_needed) {
        if (size_needed > m_avail) make_room(size_needed);
    }
    void resize(size_t sz) {
        reserve(sz);
        m_size = sz;
    }
    size_t size() const { return m_size; }
    // Includes the consumed front, so reserve() may still have to call make_room() for a size
    // below this value.
    size_t capacity() const { return m_avail + static_cast<size_t>(m_data - m_buff); }
    bool empty() const { return m_size == 0; }

    void clear() {
        m_size = 0;
        // Gives the consumed front back, which has to happen before m_data is rewound.
        m_avail += static_cast<size_t>(m_data - m_buff);
        m_data = m_buff;
    }
    // Consumes `size` bytes from the front.
    void erase(size_t size) {
        if (size < m_size) {
            // No bytes move. With size 10 and m_avail 512, erasing 4 leaves size 6 and m_avail
            // 508, so the free tail stays at 502.
            m_data += size;
            m_size -= size;
            m_avail -= size;
        } else {
            clear();
        }
    }

    void append(const void* data, size_t len) {
        unsigned char* dst = reserve_write(len);
        if (len) memcpy(dst, data, len);
        commit_write(len);
    }
    unsigned char* reserve_write(size_t size_needed) {
        // Relies on m_size <= m_avail, or the subtraction would wrap. make_room() gets the total,
        // including bytes already held.
        if (size_needed > m_avail - m_size) make_room(m_size + size_needed);
        return m_data + m_size;
    }
    unsigned char* get_data_for_writing(size_t size_needed) { return reserve_write(size_needed); }
    void commit_write(size_t data_written) { m_size += data_written; }

    unsigned char& operator[](size_t off) { return m_data[off]; }
    const unsigned char& operator[](size_t off) const { return m_data[off]; }
    unsigned char* begin() { return m_data; }
    unsigned char* end() { return m_data + m_size; }
    const unsigned char* begin() const { return m_data; }
    const unsigned char* end() const { return m_data + m_size; }
    unsigned char* data() { return m_data; }
    const unsigned char* data() const { return m_data; }

    const char* c_str() const {
        m_data[m_size] = 0;
        return reinterpret_cast<const char*>(m_data);
    }
    char* c_str_nc() {
        m_data[m_size] = 0;
        return reinterpret_cast<char*>(m_data);
    }

    // Exchanges the blocks without copying, so pointers into one buffer's bytes then belong to the
    // other.
    void swap(DynBuffer& other) {
        std::swap(m_avail, other.m_avail);
        std::swap(m_size, other.m_size);
        std::swap(m_buff, other.m_buff);
        std::swap(m_data, other.m_data);
    }

private:
    // Makes m_avail >= needed: slides the data to the front when that suffices, else grows.
    void make_room(size_t needed);

    // Usable bytes from m_data to the end of the block, live ones included and the spare byte
    // excluded.
    size_t m_avail;
    size_t m_size;
    unsigned char* m_buff;
    unsigned char* m_data;
};

}  // namespace QUV

#endif
