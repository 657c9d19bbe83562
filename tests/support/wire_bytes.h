#ifndef ZELK_TEST_WIRE_BYTES_H
#define ZELK_TEST_WIRE_BYTES_H

// Bytes written out by hand for tests and the hand-made clients of the benchmarks: big-endian
// integers and hex text. Header only and free of the test framework.

#include <stddef.h>
#include <stdint.h>

#include <stdexcept>
#include <string>

namespace zelk_test {

inline std::string be16(size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string be24(size_t v) {
    return std::string{static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string be32(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}

// "0A 1b" -> bytes; blanks and newlines between digits are ignored, anything else is refused
// so that a typo in a golden vector cannot shorten it silently.
inline std::string hex_bytes(const std::string& text) {
    std::string out;
    int n = 0;
    unsigned v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else if (c == ' ' || c == '\n') continue;
        else throw std::invalid_argument("bad hex text");
        v = v * 16 + static_cast<unsigned>(d);
        if (++n == 2) {
            out.push_back(static_cast<char>(v));
            n = 0;
            v = 0;
        }
    }
    if (n != 0) throw std::invalid_argument("odd hex text");
    return out;
}

// Bytes -> upper-case hex, `sep` between bytes.
inline std::string to_hex(const std::string& s, const char* sep = "") {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += sep;
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace zelk_test

#endif
