// Server wire framing: blocks with 2-byte headers, zlib inflate across blocks, typed messages.
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "zelk/ConsumerConnection.h"
#include "zelk/os_utils.h"
#include "zelk/private/connection_internal.h"
#include "zelk/private/log_macros.h"

namespace QUV {

using detail::kConnSrc;

namespace {

const size_t kMaxDump = 1000;
const unsigned kBlockLenMask = 0x07FF;
const unsigned kBlockCompressed = 0x0800;

inline unsigned msg_len(const unsigned char* p) {
    return (static_cast<unsigned>(p[1]) << 16) | (static_cast<unsigned>(p[2]) << 8) | p[3];
}

inline size_t dump_size(size_t n) {
    return std::min(n, kMaxDump);
}

std::string sock_filter(sys_socket_t sock) {
    return std::to_string(sock);
}

void log_bad_payload(const char* what, int code, unsigned n, const unsigned char* payload) {
    ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc,
               what << code << " Sz: " << n << " Msg->" << hex_dump(payload, dump_size(n), 0) << "\n");
}

}  // namespace

int zlib_inflate(z_stream* strm, const void* data, unsigned size, DynBuffer& out) {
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
    ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc,
               "inflate failed; e: " << rc << ", desc: " << (strm->msg ? strm->msg : "") << "\n");
    return rc;
}

void ConsumerConnection::begin_inflate() {
    end_inflate();
    memset(&z_strm, 0, sizeof z_strm);
    z_strm.zalloc = Z_NULL;
    z_strm.zfree = Z_NULL;
    z_strm.opaque = Z_NULL;
    z_strm.next_in = Z_NULL;
    z_strm.avail_in = 0;
    int rc = inflateInit(&z_strm);
    if (rc != Z_OK) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "inflateInit failed; e: " << rc << "\n");
        return;
    }
    m_zstream_ready = true;
}

void ConsumerConnection::end_inflate() {
    if (!m_zstream_ready) return;
    m_zstream_ready = false;
    int rc = inflateEnd(&z_strm);
    if (rc != Z_OK && !shutdown.load()) ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "inflateEnd failed; e: " << rc << "\n");
}

bool ConsumerConnection::message_buffered() const {
    return read_buff.size() >= 4 && read_buff.size() - 4 >= msg_len(read_buff.data());
}

int ConsumerConnection::read_socket() {
    unsigned char* dst = sock_in_buff.reserve_write(RT_MAX_SOCKET_READ);
    int n = 0;
    int rc = sys_read(server_sock, dst, RT_MAX_SOCKET_READ, &n);
    if (rc != 0) return rc;
    sock_in_buff.commit_write(static_cast<size_t>(n));
    server_bytes_read += static_cast<uint64_t>(n);
    ZELK_DEBUG_KEYED_P(DEB_SOCKET_IN, sock_filter(server_sock), kConnSrc,
                       "read: " << n << " data: " << hex_dump(sock_in_buff.data(), dump_size(sock_in_buff.size()), 0)
                                << "\n");

    const unsigned char* p = sock_in_buff.data();
    const size_t size = sock_in_buff.size();
    size_t pos = 0;
    while (size - pos >= 2) {
        const unsigned hdr = (static_cast<unsigned>(p[pos]) << 8) | p[pos + 1];
        const unsigned len = hdr & kBlockLenMask;
        if (size - pos - 2 < len) break;
        if (hdr & kBlockCompressed) {
            rc = zlib_inflate(&z_strm, p + pos + 2, len, read_buff);
            if (rc != 0) {
                ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "zlib_inflate failed; e: " << rc << "\n");
                sock_in_buff.erase(pos);
                return rc;
            }
        } else {
            read_buff.append(p + pos + 2, len);
        }
        pos += 2 + len;
    }
    sock_in_buff.erase(pos);
    return 0;
}

bool ConsumerConnection::fill_read_buff(int* rc) {
    *rc = read_socket();
    if (*rc == SYS_ERROR_EINTR || *rc == SYS_ERROR_EWOULDBLOCK) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "TODO: REMOVE RECEIVED UNEXPECTED ERR:" << *rc << "\n");
        *rc = 0;
        return false;
    }
    if (*rc != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "RT: Read Server e:" << *rc << "\n");
        return false;
    }
    return true;
}

int ConsumerConnection::read_single_message(RT_Message* msg, bool* complete) {
    *complete = false;
    // What an earlier read left is taken before the socket is read again.
    if (message_buffered()) return take_login_messages(msg, complete);
    int rc = 0;
    if (!fill_read_buff(&rc)) return rc;
    return take_login_messages(msg, complete);
}

// Every control line waiting ahead of the response is handled now: a line and the reply that
// arrive in one read must not leave the reply waiting for another read that never comes.
int ConsumerConnection::take_login_messages(RT_Message* msg, bool* complete) {
    *complete = false;
    while (read_buff.size() >= 4) {
        const unsigned char* p = read_buff.data();
        const unsigned char type = p[0];
        if (type != RT_CTRL_MSG && type != RT_RESP_MSG) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc,
                       "RT: Bad Protocol, Closing connection.  Msg type: " << static_cast<char>(type) << "\n");
            return RT_E_PROTOCOL;
        }
        const unsigned n = msg_len(p);
        if (read_buff.size() - 4 < n) return 0;
        const unsigned char* payload = p + 4;
        if (type == RT_RESP_MSG) {
            int rc = msg->deserialize(payload, n);
            if (rc != 0) {
                log_bad_payload("RT: Msg Deserialization e:", rc, n, payload);
                return RT_E_PROTOCOL;
            }
            read_buff.erase(4 + static_cast<size_t>(n));
            *complete = true;
            return 0;
        }
        // A control line never lands in the caller's message.
        RT_Message line;
        int rc = line.deserialize(payload, n);
        if (rc != 0) {
            log_bad_payload("RT: Msg Deserialization e:", rc, n, payload);
            return RT_E_PROTOCOL;
        }
        rc = handle_line_ctrl_msg(line);
        if (rc != 0) {
            log_bad_payload("RT: Handle Line Ctrl Msg e:", rc, n, read_buff.data() + 4);
            read_buff.erase(4 + static_cast<size_t>(n));
            return rc;
        }
        read_buff.erase(4 + static_cast<size_t>(n));
    }
    return 0;
}

int ConsumerConnection::read_messages() {
    int rc = 0;
    if (!fill_read_buff(&rc)) return rc;
    return take_messages();
}

// The responses of one read are queued together: one lock and at most one wake-up for all of
// them. Control lines are handled in stream order, after what came before them is queued.
int ConsumerConnection::take_messages() {
    size_t pos = 0;
    int result = 0;
    QueuedMsgs_t batch;
    size_t batched = 0;
    // One time for everything this read brought: they arrived together.
    const clock_type now = clock_type::current();
    // Responses beyond the queue's limit stay in read_buff until dispatch makes room.
    const size_t bound = max_queued_messages_param;
    const size_t queued = m_messages.size();
    size_t room = bound == 0 ? SIZE_MAX : (queued < bound ? bound - queued : 0);
    while (read_buff.size() - pos >= 4) {
        const unsigned char* p = read_buff.data() + pos;
        const unsigned char type = p[0];
        const unsigned n = msg_len(p);
        if (read_buff.size() - pos - 4 < n) break;
        const unsigned char* payload = p + 4;
        if (type == RT_RESP_MSG) {
            if (batched >= room) break;
            QueuedMsg* entry = next_entry(batch, now);
            int rc = entry->m_msg->deserialize(payload, n);
            if (rc != 0) {
                log_bad_payload("RT: Msg Deserialization e:", rc, n, payload);
                batch.pop_back();
                result = RT_E_PROTOCOL;
                break;
            }
            ++batched;
        } else if (type == RT_CTRL_MSG) {
            push_messages_and_notify(batch, batched);
            room -= std::min(room, batched);
            batched = 0;
            RT_Message line;
            int rc = line.deserialize(payload, n);
            if (rc != 0) {
                log_bad_payload("RT: Msg Deserialization e:", rc, n, payload);
                read_buff.erase(pos);
                return RT_E_PROTOCOL;
            }
            rc = handle_line_ctrl_msg(line);
            if (rc != 0) {
                log_bad_payload("RT: Handle Line Ctrl Msg e:", rc, n, payload);
                read_buff.erase(pos);
                return rc;
            }
        } else {
            ZELK_LOG_P(ZELK_LOG_WARN, kConnSrc,
                       "RT: Bad Protocol; Dropping Msg. mtype: " << static_cast<char>(type) << "\n");
            ZELK_DEBUG_P(DEB_MSG_IN, kConnSrc, "Bad Msg->" << hex_dump(payload, dump_size(n), 0) << "\n");
        }
        pos += 4 + static_cast<size_t>(n);
    }
    push_messages_and_notify(batch, batched);
    read_buff.erase(pos);
    return result;
}

// Lays out type, 24-bit length and, for 'V', the version word, then lets `encode` write the
// payload. A payload that does not fit the length field is refused before anything is written.
template <typename Encode>
int ConsumerConnection::append_message(char type, unsigned int payload_size, bool extended, Encode encode) {
    if (payload_size > RT_MAX_MSG_PAYLOAD) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc,
                   "RT: Message too long to send; type: " << type << " size: " << payload_size << "\n");
        return RT_E_LIMIT;
    }
    const size_t hdr = extended ? 8 : 4;
    unsigned char* p = write_buff.reserve_write(payload_size + hdr);
    unsigned int written = 0;
    int rc = encode(p + hdr, &written);
    if (rc != 0) return rc;
    if (written > RT_MAX_MSG_PAYLOAD) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc,
                   "RT: Message too long to send; type: " << type << " size: " << written << "\n");
        return RT_E_LIMIT;
    }
    p[0] = static_cast<unsigned char>(type);
    p[1] = static_cast<unsigned char>(written >> 16);
    p[2] = static_cast<unsigned char>(written >> 8);
    p[3] = static_cast<unsigned char>(written);
    if (extended) {
        p[4] = 0;
        p[5] = 0;
        p[6] = 0;
        p[7] = 1;
    }
    write_buff.commit_write(written + hdr);
    return 0;
}

int ConsumerConnection::deserialize_to_buffer(const RT_RequestRep& req) {
    const bool extended = req.is_extended_req();
    const size_t before = write_buff.size();
    int rc = append_message(extended ? RT_REQ_EXT_MSG : RT_REQ_MSG, req.size(), extended,
                            [&req](unsigned char* dst, unsigned int* written) {
                                int r = req.serialize(dst, written);
                                if (r != 0)
                                    ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "RT: Serializing req: " << req << "\n");
                                return r;
                            });
    if (rc != 0) return rc;
    // The credentials close a login request; remember where they lie for the output dump.
    if (req.type == RT_Request::REQUEST_TYPE_LOGIN && !req.auth_token.empty()) {
        const size_t end = write_buff.size();
        const size_t blob = std::min(req.auth_token.size(), end - before);
        m_secret_begin = end - blob;
        m_secret_end = end;
        m_secret_framed = false;
    }
    return 0;
}

int ConsumerConnection::write_request(const RT_RequestRep& req) {
    int rc = deserialize_to_buffer(req);
    if (rc != 0) return rc;
    return write_socket();
}

int ConsumerConnection::write_all_requests() {
    RequestQueue::List reqs;
    {
        ScopedLock<RequestQueue> guard(requests);
        reqs.swap(requests.list);
    }
    if (reqs.empty()) return 0;
    int count = 0;
    for (RequestQueue::List::const_iterator it = reqs.begin(); it != reqs.end(); ++it) {
        int rc = deserialize_to_buffer(**it);
        if (rc != 0) {
            disconnect_on_error(rc, "Error deserializing requests");
            return -1;
        }
        ++count;
    }
    int rc = write_socket();
    if (rc != 0) {
        disconnect_on_error(rc, "Error during write");
        return -1;
    }
    return count;
}

int ConsumerConnection::write_control(const RT_Message& msg) {
    int rc = append_message(RT_CTRL_MSG, msg.size(), false, [&msg](unsigned char* dst, unsigned int* written) {
        int r = msg.serialize(dst, written);
        if (r != 0) ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "RT: Serializing msg: " << msg << "\n");
        return r;
    });
    if (rc != 0) return rc;
    return write_socket();
}

int ConsumerConnection::write_keepalive_request() {
    RT_Message ka;
    ka.set_tag(0);
    ka.set_key("KA_REQ");
    const std::string perms = current_connection.user + ":" + current_connection.host;
    ka.set_permissions(perms.data(), static_cast<int>(perms.size()));
    return write_control(ka);
}

int ConsumerConnection::write_keepalive_response(const RT_Message& ka_req) {
    RT_Message ka;
    ka.set_tag(0);
    ka.set_key("KA_RESP");
    int len = 0;
    const char* perms = ka_req.get_permissions(&len);
    ka.set_permissions(perms, len);
    return write_control(ka);
}

int ConsumerConnection::write_socket() {
    const size_t total = write_buff.size();
    const uint64_t base = m_out_framed;
    const unsigned char* src = write_buff.data();
    unsigned char* dst = sock_out_buff.reserve_write(total + 2 * (total / RT_MAX_BLOCK_PAYLOAD + 1));
    size_t off = 0;
    size_t out = 0;
    while (off < total) {
        const size_t left = total - off;
        const size_t len = left < 2048 ? left : RT_MAX_BLOCK_PAYLOAD;
        dst[out] = static_cast<unsigned char>(len >> 8);
        dst[out + 1] = static_cast<unsigned char>(len);
        memcpy(dst + out + 2, src + off, len);
        out += 2 + len;
        off += len;
    }
    sock_out_buff.commit_write(out);
    if (m_secret_end > m_secret_begin && !m_secret_framed) {
        // Offset o of write_buff lands after the headers of its block and the blocks before it.
        const uint64_t first = m_secret_begin;
        const uint64_t last = m_secret_end - 1;
        m_secret_begin = static_cast<size_t>(base + first + 2 * (first / RT_MAX_BLOCK_PAYLOAD) + 2);
        m_secret_end = static_cast<size_t>(base + last + 2 * (last / RT_MAX_BLOCK_PAYLOAD) + 3);
        m_secret_framed = true;
    }
    m_out_framed += out;
    write_buff.clear();
    return flush_socket();
}

void ConsumerConnection::log_socket_out(const unsigned char* data, size_t n, size_t left) {
    std::string shown(reinterpret_cast<const char*>(data), n);
    if (m_secret_framed && m_secret_end > m_secret_begin) {
        for (size_t i = 0; i < n; ++i) {
            const uint64_t at = m_out_flushed + i;
            if (at >= m_secret_begin && at < m_secret_end) shown[i] = '*';
        }
    }
    std::ostringstream os;
    os << "wrote: " << n << " data: " << hex_dump(shown.data(), n, 0) << " bytes left: " << left << "\n";
    const std::string text = os.str();
    Logger::log_debg_p(kConnSrc, __LINE__, text.data(), text.size(), DEB_SOCKET_OUT, sock_filter(server_sock));
}

int ConsumerConnection::flush_socket() {
    if (sock_out_buff.empty()) return 0;
    const size_t size = std::min(sock_out_buff.size(), static_cast<size_t>(INT_MAX));
    int written = 0;
    int rc = sys_write_complete(server_sock, sock_out_buff.data(), static_cast<int>(size), &written);
    if (rc != 0 && rc != SYS_ERROR_EWOULDBLOCK) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "RT: Write to Server e:" << rc << "\n");
        return rc;
    }
    if (written > 0) {
        const size_t n = static_cast<size_t>(written);
        if (Logger::is_debug() && Logger::is_debug(DEB_SOCKET_OUT, sock_filter(server_sock)))
            log_socket_out(sock_out_buff.data(), n, sock_out_buff.size() - n);
        sock_out_buff.erase(n);
        server_bytes_written += n;
        m_out_flushed += n;
        if (m_secret_framed && m_out_flushed >= m_secret_end) {
            m_secret_begin = m_secret_end = 0;
            m_secret_framed = false;
        }
    }
    return 0;
}

}  // namespace QUV
