/*
 * Formats integers, prices and times of day as text in small stack buffers and appends them to a
 * message under a field number. Numbers are built from the last digit backwards, so the length is
 * known only at the end.
 */
#include "fields.h"

#include "zelk/RT_Message.h"

namespace dataserver {

namespace {

// Writes the decimal digits of v (v >= 0) backwards from `end`; returns the first digit.
char* digits_back(char* end, uint64_t v) {
    // The test comes last so that 0 still yields one digit.
    do {
        *--end = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    return end;
}

}  // namespace

// The state must not be 0, since shifts and xors would keep it there. The multiplication shapes
// only the result, not the stored state.
uint64_t next_random(uint64_t& s) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1DULL;
}

void put_int(QUV::RT_Message& msg, int fid, int64_t v) {
    char buf[24];
    char* end = buf + sizeof buf;
    char* p = digits_back(end, static_cast<uint64_t>(v < 0 ? -v : v));
    if (v < 0) *--p = '-';
    msg.append(fid, p, static_cast<int>(end - p));
}

// Negative prices are written as 0.00. The two decimals are always present: 5 gives "0.05" and
// 12345 gives "123.45".
void put_price(QUV::RT_Message& msg, int fid, int64_t hundredths) {
    char buf[24];
    char* end = buf + sizeof buf;
    const uint64_t v = static_cast<uint64_t>(hundredths < 0 ? 0 : hundredths);
    char* p = end;
    *--p = static_cast<char>('0' + v % 10);
    *--p = static_cast<char>('0' + v / 10 % 10);
    *--p = '.';
    p = digits_back(p, v / 100);
    msg.append(fid, p, static_cast<int>(end - p));
}

// Drops whole days, so 3723004 gives "01:02:03.004".
void put_time(QUV::RT_Message& msg, int fid, uint64_t now_ms) {
    const uint64_t day_ms = now_ms % 86400000ULL;
    const unsigned h = static_cast<unsigned>(day_ms / 3600000), m = static_cast<unsigned>(day_ms / 60000 % 60),
                   s = static_cast<unsigned>(day_ms / 1000 % 60), ms = static_cast<unsigned>(day_ms % 1000);
    // There is no terminating zero, so the length is passed explicitly.
    const char t[12] = {static_cast<char>('0' + h / 10), static_cast<char>('0' + h % 10), ':',
                        static_cast<char>('0' + m / 10), static_cast<char>('0' + m % 10), ':',
                        static_cast<char>('0' + s / 10), static_cast<char>('0' + s % 10), '.',
                        static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                        static_cast<char>('0' + ms % 10)};
    msg.append(fid, t, 12);
}

}  // namespace dataserver
