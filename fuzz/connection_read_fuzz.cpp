// The connection's receive path over arbitrary server bytes: unframing, inflate, splitting and
// decoding, in the login phase and the data phase, fed through a socket pair in chunks. No read
// past any buffer, and after every successful read no whole message is left waiting.
//
// Byte 0 chooses the phase (bit 0: login first) and the chunk size (bits 1 to 7); the rest is
// the server's byte stream.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

#include "zelk/ConsumerConnection.h"
#include "zelk/Logger.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// A kill line ends the process by design; inputs whose message stream names it are skipped.
// The stream is rebuilt here the way the server sends it: blocks, some of them deflated.
bool names_kill(const uint8_t* data, size_t size) {
    std::string stream;
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK) return true;
    bool inflating = true;
    size_t pos = 0;
    while (size - pos >= 2) {
        const unsigned hdr = (static_cast<unsigned>(data[pos]) << 8) | data[pos + 1];
        const size_t len = hdr & 0x07FF;
        if (size - pos - 2 < len) break;
        if (!(hdr & 0x0800)) {
            stream.append(reinterpret_cast<const char*>(data + pos + 2), len);
        } else if (inflating) {
            z.next_in = const_cast<Bytef*>(data + pos + 2);
            z.avail_in = static_cast<uInt>(len);
            unsigned char out[4096];
            for (;;) {
                z.next_out = out;
                z.avail_out = sizeof out;
                const int rc = inflate(&z, Z_SYNC_FLUSH);
                stream.append(reinterpret_cast<const char*>(out), sizeof out - z.avail_out);
                if (rc != Z_OK) {
                    if (rc != Z_BUF_ERROR) inflating = false;
                    break;
                }
                if (z.avail_out != 0) break;
            }
        }
        pos += 2 + len;
    }
    inflateEnd(&z);
    return stream.find("KILL") != std::string::npos;
}

// After a successful read every whole message has been taken.
void nothing_whole_left(const QUV::ConsumerConnection& conn) {
    const QUV::DynBuffer& b = conn.read_buff;
    if (b.size() < 4) return;
    const size_t len = (static_cast<size_t>(b[1]) << 16) | (static_cast<size_t>(b[2]) << 8) | b[3];
    check(b.size() - 4 < len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (QUV::Logger::log_level(QUV::ZELK_LOG_NONE), true);
    (void)quiet;
    if (size < 1 || size > 16384) return 0;
    const bool login_first = data[0] & 1;
    const size_t chunk = 1 + static_cast<size_t>(data[0] >> 1) * 32;
    ++data;
    --size;
    if (names_kill(data, size)) return 0;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    {
        QUV::ConsumerConnection conn;
        QUV::ConnectionInfo ci;
        ci.host = "&attach_socket&";
        ci.user = std::to_string(sv[1]);
        conn.connection_infos.assign(1, ci);
        QUV::RT_Message auth;
        check(conn.connect(&auth) == 0);

        bool login = login_first;
        QUV::RT_Message login_msg;
        for (size_t off = 0; off < size; off += chunk) {
            const size_t n = size - off < chunk ? size - off : chunk;
            check(send(sv[0], data + off, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n));
            int rc;
            if (login) {
                bool complete = false;
                rc = conn.read_single_message(&login_msg, &complete);
                if (rc == 0 && complete) login = false;
                if (rc == 0 && !complete) nothing_whole_left(conn);
            } else {
                rc = conn.read_messages();
                if (rc == 0) nothing_whole_left(conn);
            }
            if (rc != 0) break;
            // What the connection answered (keep-alive responses) is read away.
            char sink[4096];
            while (recv(sv[0], sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
        }
        QUV::QueuedMsgs_t out;
        conn.get_messages(out);
        for (const QUV::QueuedMsg& q : out) check(q.get() != nullptr);
    }
    close(sv[0]);
    return 0;
}
