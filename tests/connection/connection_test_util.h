#ifndef ZELK_TESTS_CONNECTION_TEST_UTIL_H
#define ZELK_TESTS_CONNECTION_TEST_UTIL_H

// Helpers of the connection tests: hand-written wire bytes, a scripted peer on a socket pair
// that the connection takes over as an attached socket, and bounded polling.

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "loopback_listener.h"
#include "socket_pair.h"
#include "test_support.h"
#include "wire_framing.h"
#include "zelk/ConsumerConnection.h"

namespace conn_test {

using zelk_test::be16;
using zelk_test::be24;
using zelk_test::be32;
using zelk_test::field;
using zelk_test::kBoundMs;
using zelk_test::Listener;
using zelk_test::mono_ms;
using zelk_test::wait_until;

using zelk_test::hex_bytes;
using zelk_test::to_hex;

using Fields = zelk_test::PayloadFields;
using zelk_test::blocks;
using zelk_test::framed;
using zelk_test::message_payload;
using zelk_test::zblock;

// One deflate stream as the server keeps it: each call compresses with a sync flush.
class Deflater {
public:
    Deflater() {
        memset(&m_z, 0, sizeof m_z);
        if (deflateInit(&m_z, Z_DEFAULT_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
    }
    ~Deflater() { deflateEnd(&m_z); }
    std::string compress(const std::string& in, int flush = Z_SYNC_FLUSH) {
        m_z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        m_z.avail_in = static_cast<uInt>(in.size());
        std::string out;
        char buf[65536];
        do {
            m_z.next_out = reinterpret_cast<Bytef*>(buf);
            m_z.avail_out = sizeof buf;
            deflate(&m_z, flush);
            out.append(buf, sizeof buf - m_z.avail_out);
        } while (m_z.avail_out == 0);
        return out;
    }

private:
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    z_stream m_z;
};

using Pair = zelk_test::SocketPair;

// Points the connection at an attached socket: "&attach_socket&" with the descriptor as user.
inline void attach(QUV::ConsumerConnection& conn, int fd) {
    QUV::ConnectionInfo ci;
    ci.host = "&attach_socket&";
    ci.user = std::to_string(fd);
    conn.connection_infos.assign(1, ci);
}

// Waits for the application's end of the pipe and takes what the queue holds.
inline std::vector<QUV::RT_Message> take_messages(QUV::ConsumerConnection& conn, size_t at_least,
                                                  int bound_ms = kBoundMs) {
    std::vector<QUV::RT_Message> out;
    const long end = mono_ms() + bound_ms;
    while (out.size() < at_least) {
        const long left = end - mono_ms();
        if (left <= 0) break;
        struct pollfd p = {conn.getFD(), POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::min<long>(left, 50)));
        conn.drain_notify();
        QUV::QueuedMsgs_t got;
        conn.get_messages(got);
        for (QUV::QueuedMsg& q : got)
            if (q) out.push_back(*q.get());
    }
    return out;
}

// Key of a message as text.
inline std::string key_of(const QUV::RT_Message& m) {
    int len = 0;
    const char* k = m.get_key(&len);
    return std::string(k ? k : "", k ? static_cast<size_t>(len) : 0);
}

}  // namespace conn_test

#endif
