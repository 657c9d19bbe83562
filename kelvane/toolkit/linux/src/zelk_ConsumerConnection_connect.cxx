// Connecting over the candidate servers, the login state machine, the communication thread's
// loops and dropping the connection.
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <string>

#include "zelk/ConsumerConnection.h"
#include "zelk/clock.h"
#include "zelk/private/FrameWriter.h"
#include "zelk/private/MessagePool.h"
#include "zelk/private/connection_internal.h"
#include "zelk/private/log_macros.h"
#include "zelk/private/networking.h"
#include "zelk/private/owners.h"
#include "zelk/rt_fields.h"

namespace QUV {

using detail::kConnSrc;

namespace {

// A reserved host value: attempt_connection then makes no connection of its own but takes over an
// open socket, whose descriptor number stands in the user field.
const char* const kAttachHost = "&attach_socket&";
const int kPollIn = POLLIN;
const int kPollAll = POLLIN | POLLPRI | POLLOUT;
const int kTimedOut = 110;
const int kUnknownState = 2;
// How often recycled messages beyond the reserve are freed, busy line or not.
const int kTrimEveryMs = 100;

// Retry delays, the login budget and idleness measure elapsed time, which a step of the wall
// clock must neither shorten nor stretch.
sys_time_t mono_second() {
    return static_cast<sys_time_t>(detail::monotonic_ms() / 1000);
}

// A descriptor number made of decimal digits only, within the range of a descriptor.
bool parse_descriptor(const std::string& text, int* fd) {
    // The largest descriptor, 2147483647, has ten digits, so longer text cannot be valid, and the
    // limit keeps v far from overflow.
    if (text.empty() || text.size() > 10) return false;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    // Ten digits can still be too many: 4294967295 passes the length check and is refused here.
    if (v > 2147483647LL) return false;
    *fd = static_cast<int>(v);
    return true;
}

}  // namespace

// Records the failure in login_msg, drops the connection and returns the same code, so that a
// handler can leave with a single return statement.
int ConsumerConnection::fail_attempt(RT_Message* login_msg, int code, const char* text) {
    login_msg->set_error(static_cast<rt_errno>(code), text);
    disconnect();
    return code;
}

// Tries the candidates in order until one logs in, and otherwise returns the error of the last.
// Call it without holding the lock, which it takes itself and lets go during the waits.
int ConsumerConnection::connect(RT_Message* login_msg) {
    ScopedLock<ConsumerConnection> guard(*this);
    // A copy, because other threads may change connection_infos whenever the lock is let go, and
    // prevent_future_reconnection changes it from within an attempt.
    const std::vector<ConnectionInfo> candidates = connection_infos;
    if (candidates.empty()) return RT_E_INVAL;
    int rc = RT_E_INVAL;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (i > 0) {
            // Others get the lock between two candidates.
            ScopedUnlock<ScopedLock<ConsumerConnection> > yield(guard);
        }
        current_connection = candidates[i];
        rc = attempt_connection(login_msg);
        if (rc == 0) break;
    }
    if (rc == 0) {
        login_msg->set(FIDS::USER_HOST, current_connection.host.c_str());
    } else {
        // After a failure on all candidates no host is left here, so get_connected_host() returns
        // null, and the login data are not kept longer than needed.
        current_connection.host.clear();
        current_connection.user.clear();
        current_connection.passwd.clear();
        current_connection.oauth_access_token.clear();
    }
    return rc;
}

int ConsumerConnection::attach_socket(RT_Message* login_msg) {
    if (current_connection.user.empty()) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "RT: connect() waiting for new socket attachment\n");
        return fail_attempt(login_msg, RT_E_INVAL, "waiting for new socket attachment");
    }
    int fd = -1;
    if (!parse_descriptor(current_connection.user, &fd)) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "RT: connect() socket to attach is not a descriptor number\n");
        return fail_attempt(login_msg, RT_E_INVAL, "waiting for new socket attachment");
    }
    // From here on the connection owns the descriptor, and disconnect() will close it.
    server_sock = fd;
    ZELK_LOG_INFO_P(kConnSrc, "RT: Attaching to socket: " << fd << "\n");
    // The descriptor number is good for one use only: after a disconnect it may be closed or
    // belong to something else. With the user fields emptied, a further attempt stops at the check
    // above.
    prevent_future_reconnection();
    requests.clear();
    // There is no login exchange on an attached socket, so the success message is made here.
    login_msg->set_key("CONNECTED");
    login_msg->set_error(RT_NO_ERROR, "");
    return 0;
}

// Runs with the connection's lock held; releases it only while waiting in poll.
int ConsumerConnection::attempt_connection(RT_Message* login_msg) {
    // Filled in advance, so that the shutdown return just below already leaves a fitting message.
    login_msg->clear();
    login_msg->set_key("DISCONNECTED");
    login_msg->set_error(RT_E_SHUTDOWN, "Shutdown");
    if (shutdown.load()) return RT_E_SHUTDOWN;

    // Started before the attach branch, as an attached socket is read through the same path;
    // disconnect() ends it.
    begin_inflate();

    if (current_connection.host == kAttachHost) return attach_socket(login_msg);

    ZELK_LOG_INFO_P(kConnSrc, "Connect attempt " << current_connection.user << "@" << current_connection.host << "\n");
    unsigned int ip = 0;
    unsigned short port = 0;
    int rc = current_connection.resolve(&ip, &port);
    if (rc != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc,
                   "RT: connect() gethostbyname failure for:" << current_connection.host << " e:" << rc << "\n");
        return fail_attempt(login_msg, rc, "gethostbyname() failure");
    }
    const std::string connect_string = current_connection.host + "[" + sys_ip_port_to_string(ip, port) + "]";
    sys_socket_t sock = SYS_INVALID_SOCKET;
    // The connection is only started here; whether it came about is found out in the
    // WAIT_TCP_CONNECT state.
    rc = sys_tcp_connect_async(&sock, ip, port, 0, 0);
    if (rc != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "RT: connect() failed: " << connect_string << " e:" << rc << "\n");
        return fail_attempt(login_msg, rc, "connect() failure");
    }
    server_sock = sock;
    // Until the login completes the attempt answers for its socket. Every failure below drops it
    // through disconnect(); should an exception leave instead, the socket goes too rather than
    // stay for the next attempt to write over.
    detail::ScopeGuard unwound([this, sock] {
        if (server_sock != sock) return;
        sys_close_socket(sock);
        server_sock = SYS_INVALID_SOCKET;
    });
    rc = sys_so_set_blocking(sock, false);
    if (rc != 0) ZELK_LOG_P(ZELK_LOG_WARN, kConnSrc, "RT: connect() failed to set socket to non-blocking e:" << rc << "\n");

    // The first slot is the thread's end of the wake-up pair, through which close() can interrupt
    // a login; the second is the server's socket.
    sys_poll_sock_t poll_socks[2];
    poll_socks[0].sock = m_wake.fd(WakePair::THREAD);
    poll_socks[0].events = kPollIn;
    poll_socks[0].events_ready = 0;
    poll_socks[1].sock = sock;
    poll_socks[1].events = kPollAll;
    poll_socks[1].events_ready = 0;
    // The handlers advance the state and choose the events to poll for next: the TCP connection,
    // the server's first message, the login request, then the reply. A handler that has not
    // finished leaves the state as it is and runs again at the next event.
    ConnectionState state = WAIT_TCP_CONNECT;
    RT_Message init_msg;
    RT_RequestRep login_req;
    login_req.tag = 0;
    bool login_req_built = false;
    bool login_reply_complete = false;
    // Counted in milliseconds: in whole seconds, a short wait across a second boundary would
    // use up a whole second of the budget.
    const long long full_budget_ms = static_cast<long long>(connect_wait_time_param) * 1000;
    long long budget_ms = full_budget_ms;
    ZELK_DEBUG_P(DEB_TRACE, kConnSrc, "Beginning auth protocol\n");

    for (;;) {
        if (login_reply_complete) break;
        // A message that an earlier read left behind is handled without waiting for more input.
        const bool buffered = (state == READ_INIT_MSG || state == READ_LOGIN_MSG) && message_buffered();
        poll_socks[0].events_ready = 0;
        poll_socks[1].events_ready = 0;
        const long long t1 = detail::monotonic_ms();
        long long t2 = t1;
        if (!buffered) {
            // While the lock is let go server_sock names no socket: the attempt alone holds it.
            detail::SocketOwner waiting(sock);
            server_sock = SYS_INVALID_SOCKET;
            {
                ScopedUnlock<ConsumerConnection> unlocked(*this);
                int ready = 0;
                // poll takes a negative timeout as no timeout at all, so a used-up budget is
                // raised to 0; the upper limit keeps the value within an int.
                const long long wait_ms = std::min<long long>(std::max<long long>(budget_ms, 0), INT_MAX);
                sys_poll(poll_socks, 2, &ready, static_cast<int>(wait_ms));
            }
            t2 = detail::monotonic_ms();
            server_sock = waiting.release();
        } else {
            // Marks the socket readable so that the handler below runs without a poll. As t2
            // equals t1, this round costs nothing as waiting time.
            poll_socks[1].events_ready = kPollIn;
        }
        // Looked at as soon as the lock is back, since close() may have raised the flag and sent
        // the wake-up during the poll.
        if (shutdown.load()) {
            disconnect();
            return RT_E_SHUTDOWN;
        }
        bool fresh_budget = false;
        if (poll_socks[1].events_ready != 0) {
            switch (state) {
            case WAIT_TCP_CONNECT:
                rc = handle_state_wait_tcp_connect(poll_socks, sock, login_msg, state);
                break;
            case READ_INIT_MSG:
                rc = handle_state_read_init_msg(init_msg, false, connect_string, login_msg, state, poll_socks);
                break;
            case SEND_LOGIN_REQ: {
                // The HTTPS exchanges of a token login spend the same budget as the waits.
                const long long h0 = detail::monotonic_ms();
                // An absolute time on the monotonic clock, in force only during this handler; it
                // is set back to 0 right after.
                m_login_deadline_ms = h0 + std::max<long long>(budget_ms, 0);
                m_fresh_login_budget = false;
                rc = handle_state_send_login_req(login_req_built, init_msg, login_req, login_msg, connect_string,
                                                 state, poll_socks);
                m_login_deadline_ms = 0;
                // Takes off only the handler's own time. The poll before it is t2 - t1 and is
                // charged below, so nothing counts twice: 200 ms of polling and 1500 ms here bring
                // 60000 down to 58300.
                budget_ms -= std::max<long long>(0, detail::monotonic_ms() - h0);
                fresh_budget = m_fresh_login_budget;
                m_fresh_login_budget = false;
                break;
            }
            case READ_LOGIN_MSG:
                rc = handle_state_read_login_msg(login_msg, &login_reply_complete, connect_string);
                break;
            default:
                ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Unknown state value: " << static_cast<int>(state) << "\n");
                rc = fail_attempt(login_msg, kUnknownState, "Unknown state value");
                break;
            }
            if (rc != 0) return rc;
        }
        if (poll_socks[0].events_ready != 0) m_wake.drain(WakePair::THREAD);
        budget_ms -= std::max<long long>(0, t2 - t1);
        // The fallback login starts on a budget of its own.
        if (fresh_budget) budget_ms = full_budget_ms;
        // A reply that is complete counts even if it used up the last of the budget.
        if (budget_ms <= 0 && !login_reply_complete) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc,
                       "RT: connect() time out: " << connect_string << " e:" << kTimedOut << "\n");
            return fail_attempt(login_msg, kTimedOut, "Connection Timed Out");
        }
    }

    // A complete reply can still be a refusal. fail_attempt is not used here, because it would
    // replace the server's own error in login_msg.
    if (login_msg->get_error() != RT_NO_ERROR) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "RT: authentication failure " << *login_msg << "\n");
        const int code = login_msg->get_error();
        disconnect();
        return code;
    }
    ZELK_LOG_INFO_P(kConnSrc, "RT: connected to server " << connect_string << ":" << *login_msg << "\n");
    requests.clear();
    // Only now does the socket outlive the attempt; server_sock keeps it until disconnect().
    unwound.dismiss();
    return 0;
}

int ConsumerConnection::handle_state_wait_tcp_connect(sys_poll_sock_t* poll_socks, sys_socket_t sock,
                                                      RT_Message* login_msg, ConnectionState& state) {
    int code = 0;
    // The poll layer reports an error condition by setting every bit asked for.
    if (poll_socks[1].events_ready & POLLPRI) {
        int pending = 0;
        // The outcome of a connect started without blocking is kept by the socket as its pending
        // error.
        int rc = sys_so_get_so_error(sock, &pending);
        if (rc != 0) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "TCP Connection failed, no error available so_opt e:" << rc << "\n");
            code = rc;
        } else if (pending == 0) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "OS reported no error on socket, set to -51\n");
            // An error condition without an error number still needs a nonzero code, or the
            // attempt would pass for connected.
            code = RT_E_UNKNOWN;
        } else {
            code = pending;
        }
    } else {
        int written = 0;
        // A write of zero bytes sends no data and serves only to bring out an error on the socket.
        int rc = sys_write_socket(sock, "", 0, &written);
        if (rc != 0) code = rc;
    }
    if (code != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "TCP Connection failed e:" << code << "\n");
        return fail_attempt(login_msg, code, "TCP Connection failed");
    }
    state = READ_INIT_MSG;
    // Output is no longer polled for: a connected socket is nearly always writable, and the loop
    // would spin while waiting for the server's message.
    poll_socks[1].events = kPollIn;
    return 0;
}

int ConsumerConnection::handle_state_read_init_msg(RT_Message& init_msg, bool, const std::string& connect_string,
                                                   RT_Message* login_msg, ConnectionState& state,
                                                   sys_poll_sock_t* poll_socks) {
    bool complete = false;
    int rc = read_single_message(&init_msg, &complete);
    if (rc != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Reading init msg " << connect_string << " e:" << rc << "\n");
        return fail_attempt(login_msg, rc, "Reading init message");
    }
    // An incomplete message is no error: the state stays the same and the next input continues it.
    // Once it is whole, the poll turns to output for the login request.
    if (complete) {
        state = SEND_LOGIN_REQ;
        poll_socks[1].events = POLLOUT;
    }
    return 0;
}

int ConsumerConnection::handle_state_read_login_msg(RT_Message* login_msg, bool* login_msg_complete,
                                                    const std::string& connect_string) {
    // login_msg serves for the server's reply as well; the completion flag set here is what ends
    // the loop in attempt_connection.
    int rc = read_single_message(login_msg, login_msg_complete);
    if (rc != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Reading login msg " << connect_string << " e:" << rc << "\n");
        *login_msg_complete = false;
        return fail_attempt(login_msg, rc, "Reading login message");
    }
    return 0;
}

// Tries to connect until it succeeds or shutdown is set, waiting between rounds. Success is posted
// in every case but shutdown, failure at most once and only if post_ctrl_msg is set, so a long
// outage does not fill the queue.
void ConsumerConnection::connect_loop(bool post_ctrl_msg) {
    RT_Message login_msg;
    ScopedLock<ConsumerConnection> guard(*this);
    sys_time_t t = mono_second();
    while (!shutdown.load()) {
        const int wait_ms = connect_retry_timer_curr > 0 ? connect_retry_timer_curr * 1000 : 0;
        {
            // Without this, the consumer could neither change the candidates nor close the
            // connection during the wait.
            ScopedUnlock<ScopedLock<ConsumerConnection> > unlocked(guard);
            m_wake.wait(WakePair::THREAD, wait_ms);
        }
        // Requests made while disconnected are dropped; the consumer sends its subscriptions
        // again once connected.
        requests.clear();
        m_wake.drain(WakePair::THREAD);
        const sys_time_t now = mono_second();
        // A wake-up can end the wait early, so only the time that passed is taken off: woken after
        // 4 of 15 seconds, the next round waits 11.
        connect_retry_timer_curr -= static_cast<int>(std::max<sys_time_t>(0, now - t));
        if (connect_retry_timer_curr < 1) {
            int r = 0;
            {
                ScopedUnlock<ScopedLock<ConsumerConnection> > unlocked(guard);
                r = connect(&login_msg);
            }
            connect_retry_timer_curr = connect_retry_timer_param;
            // close() is waiting for this thread and will drop the connection and the queue
            // itself, so nothing is posted.
            if (shutdown.load()) break;
            if (r == 0) {
                // The queue gets its own copy, since login_msg belongs to this function.
                post_control_msg(new RT_Message(login_msg));
                break;
            }
            ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "RT: ServerConnect, connect failed e:" << r << "\n");
            if (post_ctrl_msg) post_control_msg(new RT_Message(login_msg));
            post_ctrl_msg = false;
        }
        t = now;
    }
}

// The communication thread's loop. Each round connects if there is no socket, queues messages
// already buffered, writes requests, polls, and then serves timers, input, output and the idle
// checks. The lock is held throughout except while connecting and polling. An error drops the
// socket and starts the next round, which reconnects.
unsigned int ConsumerConnection::main_loop() {
    // Read once: a change to the parameter takes effect with the next thread. With 15, keepalives
    // start after 15 seconds without input and the connection is given up after 60.
    const int idle = max_idle_time_allowed_param;
    const int idle_limit = 4 * idle;
    const int base_wait = idle * 1000;
    sys_time_t last_read = mono_second();
    long long next_trim_ms = detail::monotonic_ms() + kTrimEveryMs;
    ScopedLock<ConsumerConnection> guard(*this);
    // No socket yet means an asynchronous open, whose first failure the consumer has not heard of.
    // After a lost connection the flag is false, because DISCONNECTED was already posted.
    bool post_flag = server_sock == SYS_INVALID_SOCKET;
    if (!post_flag) m_pool->line_up();
    if (thread_create_function) thread_create_function(notify_function_closure);

    while (!shutdown.load()) {
        if (server_sock == SYS_INVALID_SOCKET) {
            {
                // connect_loop takes the lock itself and must be able to let it go fully while it
                // waits.
                ScopedUnlock<ScopedLock<ConsumerConnection> > unlocked(guard);
                connect_loop(post_flag);
            }
            if (shutdown.load()) break;
            // Starts the idle time afresh; otherwise the length of the outage would count against
            // the new connection.
            last_read = mono_second();
            post_flag = false;
            m_pool->line_up();
        }
        bool paused = reading_paused();
        // Whole messages left in read_buff (after a login, or by a full queue) go before the
        // socket is read again.
        if (!paused && message_buffered()) {
            // After an error the socket is gone, and continue leads back to the reconnect at the
            // top of the loop.
            if (disconnect_on_error(queue_buffered_messages(), "Error during read")) continue;
            // The messages just queued may have filled the queue, so the pause is decided again
            // before polling.
            paused = reading_paused();
        }
        if (write_all_requests() < 0) continue;

        // Output is polled for only while bytes are left to send; otherwise a writable socket
        // would end each poll at once.
        const bool want_output = !sock_out_buff.empty();
        // While the queue is full the data wait in the kernel and at the server.
        const int server_events = (paused ? 0 : kPollIn) | (want_output ? POLLOUT : 0);
        sys_poll_sock_t poll_socks[2];
        poll_socks[0].sock = m_wake.fd(WakePair::THREAD);
        poll_socks[0].events = kPollIn;
        poll_socks[0].events_ready = 0;
        // With nothing to wait for, the socket is left out altogether: poll reports a hang-up even
        // when no events are asked for, and a paused loop would then spin.
        poll_socks[1].sock = server_events != 0 ? server_sock : SYS_INVALID_SOCKET;
        poll_socks[1].events = static_cast<int16_t>(server_events);
        poll_socks[1].events_ready = 0;
        int wait_ms = base_wait;
        // The wait ends at the next timer if that comes before the idle interval; the comparison
        // is made unsigned to match the timer's type.
        if (!m_timers.empty()) wait_ms = static_cast<int>(std::min<unsigned int>(
                                   static_cast<unsigned int>(base_wait), m_timers.get_next_dispatch_time_ms()));
        if (m_pool->surplus()) wait_ms = std::min(wait_ms, kTrimEveryMs);
        int ready = 0;
        int rc = 0;
        {
            ScopedUnlock<ScopedLock<ConsumerConnection> > unlocked(guard);
            rc = sys_poll(poll_socks, 2, &ready, wait_ms);
        }
        if (shutdown.load()) break;
        if (rc != 0) {
            // A signal that interrupts the poll is normal, so the round simply starts again
            // without a record.
            if (rc != SYS_ERROR_EINTR)
                ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "RT: ConsumerConnection sys_poll() failed e:" << rc << "\n");
            continue;
        }
        m_timers.dispatch();
        // One reading of the clock serves the idle checks and the trim.
        const long long now_ms = detail::monotonic_ms();
        const sys_time_t now = static_cast<sys_time_t>(now_ms / 1000);
        // What a burst needed is freed on a clock, so that a feed that never pauses gives back
        // its peaks too.
        if (now_ms >= next_trim_ms) {
            m_pool->trim(m_messages.size());
            next_trim_ms = now_ms + kTrimEveryMs;
        }
        if (ready > 0) {
            if (poll_socks[0].events_ready != 0) m_wake.drain(WakePair::THREAD);
            // The socket is tested again because a timer may have dropped the connection. Errors
            // and hang-ups go to the read as well, which then finds out what happened.
            if (!paused && server_sock != SYS_INVALID_SOCKET &&
                (poll_socks[1].events_ready & (POLLIN | POLLERR | POLLHUP)) != 0) {
                if (disconnect_on_error(read_messages(), "Error during read")) continue;
                // Set only after a read without error; writing does not count as a sign of life
                // from the server.
                last_read = now;
            }
            if (want_output && server_sock != SYS_INVALID_SOCKET && (poll_socks[1].events_ready & POLLOUT) != 0) {
                if (disconnect_on_error(flush_socket(), "Error during write")) continue;
            }
        }
        // Without a socket there is nothing to keep alive, and the idle checks would post a second
        // DISCONNECTED.
        if (server_sock == SYS_INVALID_SOCKET) continue;
        // A paused line is not idle: its data wait unread.
        if (paused) last_read = now;
        // The larger limit is tested first, because beyond it both conditions hold. With 15, a
        // silence of 20 seconds sends a keepalive and one of 60 ends the connection.
        if (now >= last_read + idle_limit) {
            disconnect_on_error(kTimedOut, "Idle Connection Timeout");
        } else if (now >= last_read + idle) {
            disconnect_on_error(write_keepalive_request(), "Error during KA write");
        }
    }
    // The socket may still be open here; close() drops it once this thread has been joined.
    if (thread_destroy_function) thread_destroy_function(notify_function_closure);
    return 0;
}

// Returns the connection to its state before a login. Repeated calls do no harm to the socket,
// since server_sock is made invalid after the first close. It takes no lock itself: the callers
// here hold it.
int ConsumerConnection::disconnect() {
    clear_otp_session();
    if (server_sock != SYS_INVALID_SOCKET) sys_close_socket(server_sock);
    server_sock = SYS_INVALID_SOCKET;
    // Bytes of the old stream must not be read as the start of the next one, nor unsent requests
    // reach a new server, so all buffers are emptied along with the socket.
    read_buff.clear();
    sock_in_buff.clear();
    write_buff.clear();
    sock_out_buff.clear();
    m_frame_writer->clear();
    end_inflate();
    m_pool->line_gone();
    return 0;
}

// Returns false and does nothing for code 0, so a call can be wrapped directly around an
// operation. Otherwise the connection is dropped before the message is posted, and a consumer that
// reacts to it finds the socket already gone.
bool ConsumerConnection::disconnect_on_error(int err, const char* error_msg) {
    if (err == 0) return false;
    disconnect();
    post_control_msg(make_control_msg("DISCONNECTED", static_cast<rt_errno>(err), error_msg));
    return true;
}

// Empties the user of the current connection and of each candidate, while the hosts stay.
// attach_socket refuses an empty user, so a spent descriptor number is not taken up again; a new
// attachment must set the user anew.
void ConsumerConnection::prevent_future_reconnection() {
    current_connection.user.clear();
    for (size_t i = 0; i < connection_infos.size(); ++i) connection_infos[i].user.clear();
}

}  // namespace QUV
