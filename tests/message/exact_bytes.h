#ifndef ZELK_TESTS_MESSAGE_EXACT_BYTES_H
#define ZELK_TESTS_MESSAGE_EXACT_BYTES_H

#include <string.h>

#include <memory>
#include <string>

namespace zelk_test {

// The bytes at the very end of a heap block of exactly their size, so that AddressSanitizer
// reports a read one byte past them.
class ExactBytes {
public:
    explicit ExactBytes(const std::string& b) : m_size(b.size()), m_data(new unsigned char[b.size() ? b.size() : 1]) {
        if (!b.empty()) memcpy(m_data.get(), b.data(), b.size());
    }
    const unsigned char* data() const { return m_data.get(); }
    unsigned size() const { return static_cast<unsigned>(m_size); }

private:
    size_t m_size;
    std::unique_ptr<unsigned char[]> m_data;
};

}  // namespace zelk_test

#endif
