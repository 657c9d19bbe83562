// The connection's side of the server framing: reads and writes the socket, drives the framing
// core over its buffers and acts on the control lines that its walks stop at.
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>

#include "zelk/ConsumerConnection.h"
#include "zelk/RT_Field.h"
#include "zelk/os_utils.h"
#include "zelk/private/FrameReader.h"
#include "zelk/private/FrameWriter.h"
#include "zelk/private/MessagePool.h"
#include "zelk/private/connection_internal.h"
#include "zelk/private/log_macros.h"

namespace QUV {

using detail::kConnSrc;

namespace {

const size_t kMaxDump = 1000;

inline size_t dump_size(size_t n) {
    return std::min(n, kMaxDump);
}

std::string sock_filter(sys_socket_t sock) {
    return std::to_string(sock);
}

// Logged with a control line whose request failed.
const char* const kBadLine = "RT: Handle Line Ctrl Msg e:";

void log_bad_payload(const char* what, int code, unsigned n, const unsigned char* payload) {
    ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc,
               what << code << " Sz: " << n << " Msg->" << hex_dump(payload, dump_size(n), 0) << "\n");
}

void log_inflate_failure(int rc, const char* text) {
    ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "inflate failed; e: " << rc << ", desc: " << text << "\n");
}

}  // namespace

int zlib_inflate(z_stream_s* strm, const void* data, unsigned size, DynBuffer& out) {
    const char* text = "";
    const int rc = detail::FrameReader::inflate_into(strm, data, size, out, &text);
    if (rc != 0) log_inflate_failure(rc, text);
    return rc;
}

void ConsumerConnection::begin_inflate() {
    const int rc = z_strm->begin_inflate();
    if (rc != 0) ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "inflateInit failed; e: " << rc << "\n");
}

void ConsumerConnection::end_inflate() {
    const int rc = z_strm->end_inflate();
    if (rc != 0 && !shutdown.load()) ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "inflateEnd failed; e: " << rc << "\n");
}

bool ConsumerConnection::message_buffered() const {
    detail::WireMessage m;
    return detail::next_message(read_buff.data(), read_buff.size(), &m) ||
           detail::oversized_header(read_buff.data(), read_buff.size());
}

int ConsumerConnection::read_socket() {
    unsigned char* dst = sock_in_buff.reserve_write(RT_MAX_SOCKET_READ);
    int n = 0;
    int rc = sys_read(server_sock, dst, RT_MAX_SOCKET_READ, &n);
    if (rc != 0) return rc;
    sock_in_buff.commit_write(static_cast<size_t>(n));
    return unframe_input(static_cast<size_t>(n));
}

int ConsumerConnection::unframe_input(size_t n) {
    server_bytes_read += static_cast<uint64_t>(n);
    ZELK_DEBUG_KEYED_P(DEB_SOCKET_IN, sock_filter(server_sock), kConnSrc,
                       "read: " << n << " data: " << hex_dump(sock_in_buff.data(), dump_size(sock_in_buff.size()), 0)
                                << "\n");
    const char* text = "";
    const int rc = z_strm->unframe(sock_in_buff, read_buff, &text);
    if (rc != 0) {
        log_inflate_failure(rc, text);
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "zlib_inflate failed; e: " << rc << "\n");
    }
    return rc;
}

bool ConsumerConnection::read_outcome(int* rc) {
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

bool ConsumerConnection::fill_read_buff(int* rc) {
    *rc = read_socket();
    return read_outcome(rc);
}

bool ConsumerConnection::take_bytes(const void* data, size_t n, int* rc) {
    sock_in_buff.append(data, n);
    *rc = unframe_input(n);
    return read_outcome(rc);
}

namespace {

// What a control line asks of the connection. The walk records it and stops at the line; the
// connection acts on it after the walk, so that nothing inside the walk writes to the socket or
// ends the process.
struct LineAsk {
    enum What { NOTHING, KEEPALIVE_REPLY, RECONNECT, KILL };
    What what = NOTHING;
    std::string permissions;  // echoed by the keep-alive reply
    int delay_sec = 0;        // before connecting again
};

// Logs the arrival of a control line and says what it asks. Keys are matched as whole names: a
// prefix or an empty key is no command.
LineAsk read_line(const RT_Message& msg) {
    int len = 0;
    const char* key_text = msg.get_key(&len);
    const std::string key = RT_Field(key_text, len).to_string();
    LineAsk ask;
    if (key == "KA_REQ") {
        ZELK_DEBUG_P(DEB_TRACE, kConnSrc, "Received a Keepalive request:" << msg << "\n");
        int perms_len = 0;
        const char* perms = msg.get_permissions(&perms_len);
        ask.what = LineAsk::KEEPALIVE_REPLY;
        ask.permissions.assign(perms ? perms : "", perms ? static_cast<size_t>(perms_len) : 0);
    } else if (key == "KA_RESP") {
        ZELK_DEBUG_P(DEB_TRACE, kConnSrc, "Received a Keepalive response:" << msg << "\n");
    } else if (key == "RECONNECT") {
        ZELK_LOG_INFO_P(kConnSrc, "Received a Reconnect request\n");
        ZELK_DEBUG_P(DEB_TRACE, kConnSrc, "Received a Reconnect request:" << msg << "\n");
        ask.what = LineAsk::RECONNECT;
        // The wait is bounded so that a hostile or broken value cannot park the connection.
        ask.delay_sec = std::min(static_cast<int>(msg.get_error()), RT_MAX_RECONNECT_DELAY);
    } else if (key == "KILL") {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Received a KILL message\n");
        if (msg.get_error() != RT_NO_ERROR)
            ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc,
                       "KILL reason: " << msg.get_error_description() << "; err: " << static_cast<int>(msg.get_error())
                                       << "\n");
        ask.what = LineAsk::KILL;
    } else {
        ZELK_LOG_P(ZELK_LOG_WARN, kConnSrc, "Unknown control message type: " << key << "; Ignoring.\n");
    }
    return ask;
}

// A keep-alive message: tag 0, the key and the permissions field.
int write_keepalive(ConsumerConnection& conn, const char* key, const char* perms, int len) {
    RT_Message ka;
    ka.set_tag(0);
    ka.set_key(key);
    ka.set_permissions(perms, len);
    return conn.write_control(ka);
}

// Does what a control line asked: 0, or a code that makes the caller drop the connection.
int act_on_line(ConsumerConnection& conn, const LineAsk& ask) {
    switch (ask.what) {
    case LineAsk::KEEPALIVE_REPLY: {
        const int rc = write_keepalive(conn, "KA_RESP", ask.permissions.data(), static_cast<int>(ask.permissions.size()));
        if (rc != 0) ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "CC: Writing keepalive response; err:" << rc << "\n");
        return rc;
    }
    case LineAsk::RECONNECT:
        conn.post_control_msg(ConsumerConnection::make_control_msg("RECONNECTING", RT_NO_ERROR, nullptr));
        conn.connect_retry_timer_curr = ask.delay_sec;
        return RT_E_NO_CONN;
    case LineAsk::KILL:
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Exiting\n");
        fflush(nullptr);
        // No destructor or exit handler runs: they could wait for this very thread.
        _exit(0);
    case LineAsk::NOTHING:
        break;
    }
    return 0;
}

// Records what control lines ask, holding those that ask for something, and reports for the
// connection.
class ConnectionSink : public detail::MessageSink {
public:
    explicit ConnectionSink(ConsumerConnection& conn) : m_conn(conn) {}
    RT_Message* response_slot() override { return nullptr; }
    void response_done(bool) override {}
    bool control_line(const RT_Message& line) override {
        m_ask = read_line(line);
        return m_ask.what == LineAsk::NOTHING;
    }
    void bad_payload(const char* what, int code, const unsigned char* payload, unsigned n) override {
        log_bad_payload(what, code, n, payload);
    }
    void unknown_type(unsigned char type, const unsigned char* payload, unsigned n, bool fatal) override {
        if (fatal) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc,
                       "RT: Bad Protocol, Closing connection.  Msg type: " << static_cast<char>(type) << "\n");
            return;
        }
        ZELK_LOG_P(ZELK_LOG_WARN, kConnSrc,
                   "RT: Bad Protocol; Dropping Msg. mtype: " << static_cast<char>(type) << "\n");
        ZELK_DEBUG_P(DEB_MSG_IN, kConnSrc, "Bad Msg->" << hex_dump(payload, dump_size(n), 0) << "\n");
    }
    void oversized(unsigned char, unsigned len, const unsigned char* payload, size_t n) override {
        // Reported as a payload that cannot decode, with what has arrived of it.
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc,
                   detail::kBadDecode << RT_E_PROTOCOL << " Sz: " << len << " Msg->"
                                      << hex_dump(payload, dump_size(n), 0) << "\n");
    }

    // Runs `walk` over `stream`, and after each stop at a held line acts on it and walks on.
    // The line goes once done, and also when its request failed if `drop_refused`; a failure
    // is logged with the line and ends the walking.
    template <typename Walk>
    int walk_and_act(DynBuffer& stream, bool drop_refused, Walk walk) {
        int rc = walk();
        while (rc == 0 && m_ask.what != LineAsk::NOTHING) {
            const LineAsk ask = std::move(m_ask);
            m_ask = LineAsk();
            rc = act_on_line(m_conn, ask);
            detail::WireMessage line = {0, 0, nullptr};
            detail::next_message(stream.data(), stream.size(), &line);
            if (rc != 0) log_bad_payload(kBadLine, rc, line.len, line.payload);
            if (rc == 0 || drop_refused) stream.erase(detail::kMessageHeaderSize + line.len);
            if (rc == 0) rc = walk();
        }
        return rc;
    }

protected:
    ConsumerConnection& m_conn;
    LineAsk m_ask;
};

}  // namespace

int ConsumerConnection::handle_line_ctrl_msg(const RT_Message& msg) {
    return act_on_line(*this, read_line(msg));
}

int ConsumerConnection::read_single_message(RT_Message* msg, bool* complete) {
    *complete = false;
    // What an earlier read left is taken before the socket is read again.
    if (message_buffered()) return handle_buffered_login_messages(msg, complete);
    int rc = 0;
    if (!fill_read_buff(&rc)) return rc;
    return handle_buffered_login_messages(msg, complete);
}

int ConsumerConnection::read_single_message(RT_Message* msg, bool* complete, const void* data, size_t n) {
    *complete = false;
    int rc = 0;
    if (!take_bytes(data, n, &rc)) return rc;
    return handle_buffered_login_messages(msg, complete);
}

int ConsumerConnection::handle_buffered_login_messages(RT_Message* msg, bool* complete) {
    ConnectionSink sink(*this);
    const uint64_t stamp = detail::receive_stamp();
    return sink.walk_and_act(read_buff, true, [&] {
        return detail::walk_login_messages(read_buff, stamp, msg, complete, sink);
    });
}

int ConsumerConnection::read_messages() {
    int rc = 0;
    if (!fill_read_buff(&rc)) return rc;
    return queue_buffered_messages();
}

int ConsumerConnection::read_messages(const void* data, size_t n) {
    int rc = 0;
    if (!take_bytes(data, n, &rc)) return rc;
    return queue_buffered_messages();
}

namespace {

// The responses of one read are queued together: one lock and at most one wake-up for all of
// them. Control lines are recorded in stream order, after what came before them is queued.
// Responses beyond the queue's limit stay in read_buff until dispatch makes room.
class QueueSink : public ConnectionSink {
public:
    QueueSink(ConsumerConnection& conn, detail::MessagePool& pool, clock_type now, size_t room)
        : ConnectionSink(conn), m_pool(pool), m_now(now), m_room(room), m_batched(0) {}
    RT_Message* response_slot() override {
        if (m_batched >= m_room) return nullptr;
        return m_pool.take(m_batch, m_now)->m_msg;
    }
    void response_done(bool decoded) override {
        if (decoded)
            ++m_batched;
        else
            m_batch.pop_back();
    }
    bool control_line(const RT_Message& line) override {
        flush();
        return ConnectionSink::control_line(line);
    }
    void flush() {
        m_conn.push_messages_and_notify(m_batch, m_batched);
        m_room -= std::min(m_room, m_batched);
        m_batched = 0;
    }

private:
    detail::MessagePool& m_pool;
    QueuedMsgs_t m_batch;
    const clock_type m_now;
    size_t m_room;
    size_t m_batched;
};

}  // namespace

int ConsumerConnection::queue_buffered_messages() {
    // One time for everything this read brought: they arrived together.
    const clock_type now = clock_type::current();
    const size_t bound = max_queued_messages_param;
    const size_t queued = m_messages.size();
    const size_t room = bound == 0 ? SIZE_MAX : (queued < bound ? bound - queued : 0);
    QueueSink sink(*this, *m_pool, now, room);
    const uint64_t stamp = detail::receive_stamp();
    const int rc = sink.walk_and_act(read_buff, false,
                                     [&] { return detail::walk_data_messages(read_buff, stamp, sink); });
    sink.flush();
    return rc;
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
    const size_t hdr = detail::kMessageHeaderSize + (extended ? detail::kVersionWordSize : 0);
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
        m_frame_writer->hide(end - blob, end);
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
    const std::string perms = current_connection.user + ":" + current_connection.host;
    return write_keepalive(*this, "KA_REQ", perms.data(), static_cast<int>(perms.size()));
}

int ConsumerConnection::write_keepalive_response(const RT_Message& ka_req) {
    int len = 0;
    const char* perms = ka_req.get_permissions(&len);
    return write_keepalive(*this, "KA_RESP", perms, len);
}

int ConsumerConnection::write_socket() {
    m_frame_writer->frame(write_buff, sock_out_buff);
    return flush_socket();
}

void ConsumerConnection::log_socket_out(const unsigned char* data, size_t n, size_t left) {
    const std::string shown = m_frame_writer->shown(data, n);
    std::ostringstream os;
    detail::plain_digits(os);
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
        m_frame_writer->drop(n);
        server_bytes_written += n;
    }
    return 0;
}

}  // namespace QUV
