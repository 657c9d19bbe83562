#ifndef QUVRT_DATASERVER_FIELDS_H
#define QUVRT_DATASERVER_FIELDS_H

// Field values as the synthetic market writes them, and its random numbers.

#include <stdint.h>

namespace QUV {
class RT_Message;
}

namespace dataserver {

// xorshift64*: cheap, and a fixed seed per record keeps runs repeatable.
uint64_t next_random(uint64_t& s);

void put_int(QUV::RT_Message& msg, int fid, int64_t v);
// Hundredths as "123.45".
void put_price(QUV::RT_Message& msg, int fid, int64_t hundredths);
// "HH:MM:SS.mmm" in UTC.
void put_time(QUV::RT_Message& msg, int fid, uint64_t now_ms);

}  // namespace dataserver

#endif
