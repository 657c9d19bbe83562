/*
 * Serves market data to TCP clients from one poll loop; open() has to succeed before run(). Input
 * goes from read_client through handle_message to a login or a request, and answers are appended
 * to the client's `stream`. frame_and_flush turns `stream` into blocks in `wire`, and flush sends
 * `wire` as far as the socket takes it. Timed updates enter the same path through run_timers and
 * append_for_subscribers. A closed client is only marked dead and is erased by sweep() at the end
 * of the pass, so references held during a pass stay valid.
 */
#include "server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "control.h"
#include "zelk/RT_Request.h"
#include "zelk/private/log_macros.h"
#include "zelk/rt_fields.h"

namespace dataserver {

namespace {

const char* const kSrc = "tools/quvrt-dataserver";

// Output a client may hold before updates to it are skipped (slow consumer).
const size_t SLOW_CLIENT_BYTES = 8u << 20;
// A flood refills while less than this waits, in pieces of about FLOOD_CHUNK.
const size_t FLOOD_HIGH_WATER = 1u << 20;
// Measured on `stream`, the messages not yet framed, whereas the high-water mark is compared with
// `wire`, the framed bytes not yet sent.
const size_t FLOOD_CHUNK = 256u << 10;
// Largest single write.
const size_t MAX_WRITE = 256u << 10;
// Shared out over the active records by run_timers: 200 active records allow 500 rounds in one
// pass, and more than 100000 still get one.
const size_t MAX_UPDATES_PER_PASS = 100000;

// A signal handler gets no object to work on, so the write end of the pipe has to be reachable
// globally. It is -1 while no server can take a signal.
int g_signal_fd = -1;

// Does nothing but write(), which is async-signal-safe; logging or touching the server here would
// not be. The pipe is non-blocking, so a full one cannot hang the handler, and a byte lost then
// does no harm because others are already waiting.
void on_signal(int) {
    const char b = 1;
    if (g_signal_fd >= 0) {
        ssize_t r = write(g_signal_fd, &b, 1);
        (void)r;
    }
}

// Reads the flags first so that the others set on the descriptor survive.
bool set_nonblocking(int fd) {
    const int fl = fcntl(fd, F_GETFL, 0);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// Most significant byte first, whatever the host order: 258 is stored as 0, 0, 1, 2.
void put_be32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

const char* state_name(Client::State s) {
    switch (s) {
    case Client::AWAIT_LOGIN:
        return "login";
    case Client::READY:
        return "ready";
    case Client::CLOSING:
        return "closing";
    }
    return "?";
}

}  // namespace

// Timers run on this clock because setting the wall clock does not move it. The fraction is kept,
// since at rates above 1000 a second the interval is shorter than a millisecond.
double mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

Server::Server(const Options& opts) : m_opts(opts), m_market(opts), m_control(new Control(*this)) {
    for (const UserEntry& u : opts.users) m_users.add(u);
    for (const std::string& t : opts.tokens) m_users.add_token(t);
}

// Also cleans up after an open() that failed halfway, which is why each descriptor is tested
// before it is closed.
Server::~Server() {
    for (auto& kv : m_clients)
        if (kv.second->fd >= 0) close(kv.second->fd);
    for (auto& cc : m_controls) {
        // Descriptors 0 to 2 belong to the process and stay open. Closing in_fd is enough for a
        // socket connection, where out_fd is the same descriptor.
        if (cc->in_fd > 2) close(cc->in_fd);
    }
    if (m_listen_fd >= 0) close(m_listen_fd);
    if (m_control_fd >= 0) {
        close(m_control_fd);
        unlink(m_opts.control_path.c_str());
    }
    // Cleared before the pipe is closed, so that a late signal does not write to a descriptor
    // number that is closed or already reused.
    g_signal_fd = -1;
    for (int fd : m_signal_pipe)
        if (fd >= 0) close(fd);
}

// Sets up the record file, the listening socket, the control channels and the signal pipe in that
// order. On failure it returns false with `error` set, and what was opened until then stays in the
// members for the destructor.
bool Server::open(std::string& error) {
    if (!m_opts.record_file.empty() && !m_recorder.open(m_opts.record_file, error)) return false;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(m_opts.port));
    // Numeric addresses only, so that no name lookup leaves the host.
    const std::string host = m_opts.listen_address == "localhost" ? "127.0.0.1" : m_opts.listen_address;
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        error = "not a numeric IPv4 address: " + m_opts.listen_address;
        return false;
    }
    m_listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets a restarted server bind its port while connections of the previous run are
    // still in TIME_WAIT.
    const int one = 1;
    if (m_listen_fd < 0 || setsockopt(m_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(m_listen_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(m_listen_fd, 128) != 0 || !set_nonblocking(m_listen_fd)) {
        error = "cannot listen on " + m_opts.listen_address + ":" + std::to_string(m_opts.port) + ": " +
                strerror(errno);
        return false;
    }
    socklen_t len = sizeof addr;
    // With port 0 the kernel picks the port, so the real number has to be read back from the
    // socket.
    getsockname(m_listen_fd, reinterpret_cast<struct sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);

    if (!m_opts.control_path.empty()) {
        struct sockaddr_un un;
        memset(&un, 0, sizeof un);
        un.sun_family = AF_UNIX;
        // The >= leaves room for the terminating zero, which the memset has already put there. On
        // Linux sun_path has 108 bytes, so 107 characters is the longest path accepted.
        if (m_opts.control_path.size() >= sizeof un.sun_path) {
            error = "control socket path too long";
            return false;
        }
        memcpy(un.sun_path, m_opts.control_path.c_str(), m_opts.control_path.size());
        // A socket left by an earlier run is replaced; any other file is not touched.
        struct stat st;
        if (lstat(m_opts.control_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(m_opts.control_path.c_str());
        m_control_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The chmod sits between bind and listen: until listen is called no connection is
        // accepted, so nobody can get in before the mode is 0600.
        if (m_control_fd < 0 || bind(m_control_fd, reinterpret_cast<struct sockaddr*>(&un), sizeof un) != 0 ||
            chmod(m_opts.control_path.c_str(), 0600) != 0 || listen(m_control_fd, 16) != 0 ||
            !set_nonblocking(m_control_fd)) {
            error = "cannot open control socket " + m_opts.control_path + ": " + strerror(errno);
            if (m_control_fd >= 0) close(m_control_fd);
            // The destructor unlinks the path only for a valid descriptor, so after a failed bind
            // a file that belongs to something else is left in place.
            m_control_fd = -1;
            return false;
        }
    }
    if (m_opts.control_stdin) {
        // Standard input and output act as one more control connection. They are not switched to
        // non-blocking mode, which is why flush_control asks poll before each write.
        std::unique_ptr<ControlConn> cc(new ControlConn);
        cc->in_fd = 0;
        cc->out_fd = 1;
        m_controls.push_back(std::move(cc));
    }

    // A signal becomes readable data on this pipe, so the loop handles it like any other input.
    // Both ends are non-blocking: the handler must not wait, and the loop drains the read end
    // until it is empty.
    if (pipe2(m_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    g_signal_fd = m_signal_pipe[1];
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Writing to a closed standard output would otherwise kill the process; ignored, it comes back
    // as an EPIPE error that flush_control handles.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

// A dead client counts as absent even though it stays in the map until sweep().
Client* Server::client(int id) {
    auto it = m_clients.find(id);
    return it == m_clients.end() || it->second->dead ? nullptr : it->second.get();
}

// Ids are handed out in rising order and the map is sorted by id, so walking backwards finds the
// newest living connection first.
Client* Server::last_client() {
    for (auto it = m_clients.rbegin(); it != m_clients.rend(); ++it)
        if (!it->second->dead) return it->second.get();
    return nullptr;
}

// The pointers are good until the next sweep(), but a client may die in the meantime, so callers
// that can cause a drop have to expect that.
std::vector<Client*> Server::clients(bool ready_only) {
    std::vector<Client*> out;
    for (auto& kv : m_clients)
        if (!kv.second->dead && (!ready_only || kv.second->state == Client::READY)) out.push_back(kv.second.get());
    return out;
}

// Returns 0 after an orderly shutdown and 1 when poll itself fails.
int Server::run() {
    const double start = mono_ms();
    m_next_tick = start;
    m_next_keepalive = start + m_opts.keepalive_seconds * 1000.0;
    std::vector<struct pollfd> fds;
    // What each poll entry stands for: 0 signal, 1 listen, 2 control listen, 3 control, 4 client.
    std::vector<std::pair<int, void*>> what;
    // One pass rebuilds the poll set, waits, handles the ready descriptors, runs the timers, then
    // frames and sends what all of that produced, and finally removes the dead. Sending after the
    // timers lets replies and updates of one pass leave together.
    while (!m_quit) {
        fds.clear();
        what.clear();
        auto add = [&](int fd, short ev, int kind, void* p) {
            fds.push_back(pollfd{fd, ev, 0});
            what.emplace_back(kind, p);
        };
        add(m_signal_pipe[0], POLLIN, 0, nullptr);
        add(m_listen_fd, POLLIN, 1, nullptr);
        if (m_control_fd >= 0) add(m_control_fd, POLLIN, 2, nullptr);
        for (auto& cc : m_controls) {
            // Input and output are separate entries because they are different descriptors for
            // standard input and output. A connection whose input has ended can still be polled
            // for its remaining replies.
            if (!cc->closed) add(cc->in_fd, POLLIN, 3, cc.get());
            if (!cc->out.empty()) add(cc->out_fd, POLLOUT, 3, cc.get());
        }
        for (auto& kv : m_clients) {
            Client& c = *kv.second;
            // A stalled client is left out altogether, so its input and even its hang-up go
            // unnoticed until set_stalled turns the stall off.
            if (c.dead || c.stalled) continue;
            // A closing client is no longer read. POLLOUT is requested only while bytes wait,
            // because an idle socket is nearly always writable and the loop would spin.
            short ev = c.state == Client::CLOSING ? 0 : POLLIN;
            if (!c.wire.empty()) ev |= POLLOUT;
            add(c.fd, ev, 4, &c);
        }
        const int r = poll(fds.data(), fds.size(), poll_timeout(mono_ms()));
        // EINTR is no failure: the handlers are installed without SA_RESTART, and the byte they
        // wrote is found on the next pass.
        if (r < 0 && errno != EINTR) {
            ZELK_LOG_P(QUV::ZELK_LOG_ERROR, kSrc, "poll failed: " << strerror(errno) << "\n");
            return 1;
        }
        // With r <= 0 there are no results to read, and the pass goes straight on to the timers.
        for (size_t i = 0; r > 0 && i < fds.size() && !m_quit; ++i) {
            const short re = fds[i].revents;
            if (re == 0) continue;
            switch (what[i].first) {
            case 0: {
                char buf[16];
                // Empties the pipe; several signals before this point amount to one shutdown.
                while (read(m_signal_pipe[0], buf, sizeof buf) > 0) {
                }
                ZELK_LOG_INFO_P(kSrc, "signal received; shutting down\n");
                m_quit = true;
                break;
            }
            case 1:
                accept_clients();
                break;
            case 2:
                accept_control();
                break;
            case 3: {
                ControlConn& cc = *static_cast<ControlConn*>(what[i].second);
                // For a socket in_fd and out_fd are equal, so both tests can match the same entry;
                // the event bits then decide which side is served.
                if (fds[i].fd == cc.in_fd && (re & (POLLIN | POLLHUP | POLLERR))) read_control(cc);
                if (fds[i].fd == cc.out_fd && (re & (POLLOUT | POLLERR | POLLHUP))) flush_control(cc);
                break;
            }
            case 4: {
                Client& c = *static_cast<Client*>(what[i].second);
                // An earlier entry of this pass, such as a control command, may have closed this
                // client. Its object still exists, but its descriptor is gone.
                if (c.dead) break;
                if (re & (POLLIN | POLLHUP | POLLERR)) read_client(c);
                if (!c.dead && (re & POLLOUT)) flush(c);
                break;
            }
            }
        }
        run_timers(mono_ms());
        for (auto& kv : m_clients) {
            Client& c = *kv.second;
            if (c.dead) continue;
            // Refilled before framing, so that the new messages leave in this same pass.
            if (c.flood_left) fill_flood(c);
            // A closing client with nothing left to send is closed there.
            if (c.dirty || c.state == Client::CLOSING) frame_and_flush(c);
        }
        // Also reaches connections whose input closed in this pass, giving their last replies one
        // attempt before sweep() closes the socket.
        for (auto& cc : m_controls)
            if (!cc->out.empty()) flush_control(*cc);
        sweep();
    }
    return 0;
}

// Milliseconds until the next timer is due: 0 for work that is ready now, -1 to wait for a
// descriptor alone.
int Server::poll_timeout(double now) const {
    for (const auto& kv : m_clients) {
        const Client& c = *kv.second;
        // These conditions match those under which fill_flood makes progress. If they differed,
        // the loop would either spin without doing anything or sleep with a flood pending.
        if (!c.dead && !c.stalled && c.flood_left && c.state == Client::READY && c.wire.size() < FLOOD_HIGH_WATER)
            return 0;
    }
    double next = -1;
    // With no active records the tick is left out, so an idle server does not wake up for nothing.
    if (m_opts.rate > 0 && !m_market.active().empty()) next = m_next_tick;
    if (m_opts.keepalive_seconds > 0 && (next < 0 || m_next_keepalive < next)) next = m_next_keepalive;
    if (next < 0) return -1;
    const double wait = next - now;
    // Rounded up, because waking a fraction early would cause a run of zero-length waits: 12.3 ms
    // becomes 13 and 0.4 ms becomes 1.
    return wait <= 0 ? 0 : static_cast<int>(wait) + 1;
}

// Takes all waiting connections until accept4 reports EAGAIN. Each one gets the key-exchange init
// message, and login has to follow.
void Server::accept_clients() {
    for (;;) {
        struct sockaddr_in addr;
        socklen_t len = sizeof addr;
        const int fd = accept4(m_listen_fd, reinterpret_cast<struct sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                ZELK_LOG_P(QUV::ZELK_LOG_ERROR, kSrc, "accept failed: " << strerror(errno) << "\n");
            // A connection that was aborted while it waited concerns only itself, so the next one
            // is tried. Other errors end the round.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        const int one = 1;
        // Turns off Nagle's algorithm, which could hold back small updates until earlier data is
        // acknowledged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int id = m_next_id++;
        std::unique_ptr<Client> c(new Client(id, fd, m_opts.compress));
        char ip[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
        c->peer = std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
        Client& ref = *c;
        // Entered in the map before the setup steps that can fail, so that drop() and sweep()
        // clean up a half-made client in the usual way.
        m_clients.emplace(id, std::move(c));
        ZELK_LOG_INFO_P(kSrc, "client " << id << " connected from " << ref.peer << "\n");
        std::string err;
        if (m_opts.compress && !ref.writer.ready()) err = "no deflate stream";
        if (err.empty()) ref.dh.start(m_opts.dh_bits, err);
        if (!err.empty()) {
            drop(ref, err);
            continue;
        }
        QUV::RT_Message init;
        init.set_response_flag(true);
        ref.dh.fill_init_message(init);
        if (!m_opts.auth_host.empty()) {
            init.append(QUV::FIDS::AUTH_SERVICE, m_opts.auth_host.c_str(), static_cast<int>(m_opts.auth_host.size()));
            init.append(QUV::FIDS::USER_HOST, m_opts.auth_host.c_str(), static_cast<int>(m_opts.auth_host.size()));
        }
        // Set before the first message, so that a client accepted while new ones are to stall does
        // not even get the init message; flush holds it back.
        ref.stalled = m_stall_new;
        send_message(ref, TYPE_RESPONSE, init);
    }
}

// Both directions share the one descriptor, which flush_control and sweep rely on.
void Server::accept_control() {
    for (;;) {
        const int fd = accept4(m_control_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        std::unique_ptr<ControlConn> cc(new ControlConn);
        cc->in_fd = fd;
        cc->out_fd = fd;
        m_controls.push_back(std::move(cc));
    }
}

// Does a single read per pass; poll reports whatever is left again. Input is collected until a
// newline, so a command may arrive in several reads and one read may hold several commands, which
// are run in order.
void Server::read_control(ControlConn& cc) {
    char buf[4096];
    const ssize_t n = read(cc.in_fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        // Only marks the connection. sweep() closes and erases it later, because the loop in run()
        // still holds pointers to it.
        cc.closed = true;
        // Standard input ending means whoever drove the server is gone.
        if (cc.in_fd == 0) {
            ZELK_LOG_INFO_P(kSrc, "standard input closed; shutting down\n");
            m_quit = true;
        }
        return;
    }
    cc.in.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = cc.in.find('\n')) != std::string::npos) {
        std::string line = cc.in.substr(0, nl);
        cc.in.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        const std::string reply = m_control->execute(line) + "\n";
        cc.out.append(reply.data(), reply.size());
    }
    // Tested after the complete lines have been cut off, so only an unfinished line of more than 1
    // MiB counts, not a long batch of short commands.
    if (cc.in.size() > 1u << 20) {
        const std::string reply = "ERR line too long\n";
        cc.out.append(reply.data(), reply.size());
        cc.in.clear();
    }
}

void Server::flush_control(ControlConn& cc) {
    while (!cc.out.empty()) {
        // Small pieces: standard output may be a blocking pipe, which takes PIPE_BUF when writable.
        size_t n = cc.out.size() < 4096 ? cc.out.size() : 4096;
        struct pollfd p = {cc.out_fd, POLLOUT, 0};
        // A zero timeout only asks whether a write would be accepted now. If not, the replies stay
        // in `out` and run() polls for them.
        if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLOUT)) return;
        // send() works on sockets only, and standard output may be a pipe, file or terminal, so it
        // needs write().
        const ssize_t w = cc.out_fd == 1 ? write(1, cc.out.data(), n) : send(cc.out_fd, cc.out.data(), n, MSG_NOSIGNAL);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (w <= 0) {
            // With the peer gone, the unsent replies are thrown away; otherwise run() would go on
            // polling a dead descriptor because `out` is not empty.
            cc.out.clear();
            cc.closed = true;
            return;
        }
        cc.out.consume(static_cast<size_t>(w));
    }
}

// Takes at most 4 reads of 16384 bytes, 65536 in all, so one busy sender cannot keep the others
// waiting. The conditions are tested again each round because handling a message can close, log
// out or stall the client.
void Server::read_client(Client& c) {
    unsigned char buf[16384];
    for (int round = 0; round < 4 && !c.dead && c.state != Client::CLOSING && !c.stalled; ++round) {
        const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            drop(c, std::string("read failed: ") + strerror(errno));
            return;
        }
        if (n == 0) {
            // An orderly end of the connection is logged as information, whereas errors go through
            // drop() and are logged as warnings.
            ZELK_LOG_INFO_P(kSrc, "client " << c.id << " closed the connection\n");
            close_client(c);
            return;
        }
        c.bytes_in += static_cast<uint64_t>(n);
        if (!c.in.feed(buf, static_cast<size_t>(n))) {
            drop(c, "bad input: " + c.in.error());
            return;
        }
        InMessage m;
        int got = 0;
        while (!c.dead && c.state != Client::CLOSING && (got = c.in.next(m)) == 1) handle_message(c, m);
        // next() gives 1 for each message taken out and a negative value for input that cannot be
        // parsed. The stream has no point to resume from after that, so the client is dropped.
        if (got < 0 && !c.dead) {
            drop(c, "bad input: " + c.in.error());
            return;
        }
        // A read that did not fill the buffer has most likely emptied the socket, so the extra
        // recv that would only return EAGAIN is saved.
        if (static_cast<size_t>(n) < sizeof buf) return;
    }
}

// Control lines are handled in any state, even before login. Everything else goes to handle_login
// until the state is READY, so no request is served to a client that has not logged in.
void Server::handle_message(Client& c, const InMessage& m) {
    if (m.type == TYPE_CONTROL) {
        handle_control_line(c, m);
        return;
    }
    if (c.state == Client::AWAIT_LOGIN) {
        handle_login(c, m);
        return;
    }
    QUV::RT_RequestRep req;
    int rc;
    if (m.type == TYPE_REQUEST) {
        rc = req.deserialize(m.payload, static_cast<unsigned>(m.size));
    } else if (m.type == TYPE_REQUEST_EXT) {
        rc = req.deserialize_ext(m.payload, static_cast<unsigned>(m.size), m.ext_version);
    } else {
        drop(c, std::string("unexpected message type 0x") + "0123456789ABCDEF"[m.type >> 4] +
                    "0123456789ABCDEF"[m.type & 15]);
        return;
    }
    if (rc != 0) {
        drop(c, "request does not decode (" + std::to_string(rc) + ")");
        return;
    }
    handle_request(c, req, m.type == TYPE_REQUEST_EXT);
}

// Answers the keep-alive requests of the client and checks the answers to our own; an unknown line
// is logged and otherwise ignored.
void Server::handle_control_line(Client& c, const InMessage& m) {
    QUV::RT_Message msg;
    if (msg.deserialize(m.payload, static_cast<unsigned>(m.size)) != QUV::RT_NO_ERROR) {
        drop(c, "control line does not decode");
        return;
    }
    int plen = 0;
    const char* perms = msg.get_permissions(&plen);
    const std::string key = msg.get_key();
    if (key == "KA_REQ") {
        ++c.ka_req_in;
        QUV::RT_Message resp;
        resp.set_key("KA_RESP");
        // The permissions are sent back exactly as received, since the sender may match the answer
        // by them, as the KA_RESP branch does here.
        resp.set_permissions(perms, plen);
        send_message(c, TYPE_CONTROL, resp);
    } else if (key == "KA_RESP") {
        ++c.ka_resp_in;
        // ka_perms holds what the latest KA_REQ carried. It is empty until the first one is sent,
        // and an answer that arrives then is not counted as good.
        if (!c.ka_perms.empty() && std::string(perms, static_cast<size_t>(plen)) == c.ka_perms) {
            ++c.ka_resp_ok;
        } else {
            ZELK_LOG_P(QUV::ZELK_LOG_WARN, kSrc,
                       "client " << c.id << ": KA_RESP does not carry the permissions of our KA_REQ\n");
        }
    } else {
        ZELK_LOG_P(QUV::ZELK_LOG_WARN, kSrc, "client " << c.id << ": unknown control line \"" << key << "\"\n");
    }
}

// The client gets the short `text`, while the detailed `why` goes only to the log.
void Server::refuse_login(Client& c, int code, const char* text, const std::string& why) {
    ZELK_LOG_P(QUV::ZELK_LOG_WARN, kSrc, "client " << c.id << ": login refused: " << why << "\n");
    QUV::RT_Message reply;
    reply.set_response_flag(true);
    reply.set_key("DISCONNECTED");
    reply.set_error(static_cast<QUV::rt_errno>(code), text);
    send_message(c, TYPE_RESPONSE, reply);
    // The refusal leaves before the socket closes.
    c.state = Client::CLOSING;
}

// The first request must be a plain login to the service "LOGIN"; its tag selects the scheme, 2
// for a name and password sealed through the key exchange and 3 for a token. A wrong message type
// drops the client without a reply, while the later failures are answered by refuse_login.
void Server::handle_login(Client& c, const InMessage& m) {
    if (m.type != TYPE_REQUEST) {
        drop(c, "expected a login request");
        return;
    }
    QUV::RT_RequestRep req;
    if (!plain_request_fits(m.payload, m.size) || req.deserialize(m.payload, static_cast<unsigned>(m.size)) != 0) {
        refuse_login(c, QUV::RT_E_PROTOCOL, "Bad login request", "login request does not decode");
        return;
    }
    if (req.type != QUV::RT_Request::REQUEST_TYPE_LOGIN || req.service != "LOGIN") {
        refuse_login(c, QUV::RT_E_PROTOCOL, "Expected a login request", "first request is not a login");
        return;
    }
    std::string user;
    if (req.tag == 2) {
        Credentials cred;
        std::string why;
        if (!c.dh.open_credentials(req.key, req.auth_token, cred, why)) {
            refuse_login(c, QUV::RT_E_ACCESS, "Invalid user name or password", why);
            return;
        }
        // check() gives back the user name, and an empty result means refusal, which works because
        // valid_name keeps empty names out of the configuration.
        user = m_users.check(cred.ident, cred.password);
        if (user.empty()) {
            refuse_login(c, QUV::RT_E_ACCESS, "Invalid user name or password",
                         "wrong user name or password for \"" + cred.ident + "\"");
            return;
        }
    } else if (req.tag == 3) {
        if (!m_users.check_token(req.auth_token)) {
            refuse_login(c, QUV::RT_E_ACCESS, "Invalid token", "token not accepted");
            return;
        }
        user = "token";
    } else {
        refuse_login(c, QUV::RT_E_PROTOCOL, "Unsupported login scheme",
                     "login scheme " + std::to_string(req.tag));
        return;
    }
    c.user = user;
    c.state = Client::READY;
    // Tag 0: the connection hands this reply on as the "CONNECTED" control message.
    QUV::RT_Message reply;
    reply.set_response_flag(true).set_complete(true);
    reply.set_key("CONNECTED");
    // One SERVICE_NAME field is added per service, so the field repeats in the reply.
    for (const std::string& s : m_market.services()) reply.append(QUV::FIDS::SERVICE_NAME, s.c_str());
    reply.append(QUV::FIDS::DEFAULT_SERVICE, m_market.default_service().c_str());
    send_message(c, TYPE_RESPONSE, reply);
    ZELK_LOG_INFO_P(kSrc, "client " << c.id << " logged in as " << user << " (" << req.options.c_str() << ")\n");
}

// A plain request carries one key and one tag. An extended one carries lists, in which the symbol
// at position i belongs to the tag at position i.
void Server::handle_request(Client& c, const QUV::RT_RequestRep& req, bool extended) {
    if (m_opts.verbose) ZELK_LOG_INFO_P(kSrc, "client " << c.id << ": " << req << "\n");
    switch (req.type) {
    case QUV::RT_Request::REQUEST_TYPE_WATCH:
    case QUV::RT_Request::REQUEST_TYPE_SNAP: {
        const std::string service = req.service.empty() ? m_market.default_service() : req.service;
        const bool snap = req.type == QUV::RT_Request::REQUEST_TYPE_SNAP;
        if (!extended) {
            open_stream(c, req.tag, service, req.key, snap);
            return;
        }
        std::vector<std::string> symbols;
        req.decode_key(symbols);
        if (symbols.size() != req.tags.size())
            ZELK_LOG_P(QUV::ZELK_LOG_WARN, kSrc,
                       "client " << c.id << ": " << symbols.size() << " symbols for " << req.tags.size()
                                 << " tags; the extra ones are ignored\n");
        // Stops at the shorter of the two lists, so neither is read past its end, and also when
        // the client has been closed on the way.
        for (size_t i = 0; i < symbols.size() && i < req.tags.size() && !c.dead; ++i)
            open_stream(c, req.tags[i], service, symbols[i], snap);
        return;
    }
    case QUV::RT_Request::REQUEST_TYPE_CANCEL:
        if (extended) {
            for (int t : req.tags) cancel_stream(c, t);
        } else {
            cancel_stream(c, req.tag);
        }
        return;
    case QUV::RT_Request::REQUEST_TYPE_LOGOUT:
        ZELK_LOG_INFO_P(kSrc, "client " << c.id << " logged out\n");
        // No reply is sent. What is already queued still goes out, and flush closes the socket
        // when both buffers are empty.
        c.state = Client::CLOSING;
        return;
    case QUV::RT_Request::REQUEST_TYPE_LOGIN:
        ZELK_LOG_P(QUV::ZELK_LOG_WARN, kSrc, "client " << c.id << ": login while logged in; ignored\n");
        return;
    }
    ZELK_LOG_P(QUV::ZELK_LOG_WARN, kSrc,
               "client " << c.id << ": unknown request type " << static_cast<int>(req.type) << "; ignored\n");
}

// Answers one request with either an error or the image, and for a watch it also registers the
// stream under its tag.
void Server::open_stream(Client& c, int tag, const std::string& service, const std::string& key, bool snapshot) {
    if (tag <= 0) {
        // Tag 0 is the control channel; an answer under it would be read as a control message.
        ZELK_LOG_P(QUV::ZELK_LOG_WARN, kSrc, "client " << c.id << ": request with tag " << tag << " ignored\n");
        return;
    }
    // A tag that is used again replaces its old stream without a closing message. Left subscribed,
    // the old record would keep sending updates under a tag that now stands for something else.
    auto old = c.streams.find(tag);
    if (old != c.streams.end()) {
        m_market.unsubscribe(*old->second, c.id, tag);
        c.streams.erase(old);
    }
    // The shared scratch message saves building a new one per request. It may be used here because
    // send_message encodes it at once and keeps no reference.
    QUV::RT_Message& msg = m_scratch;
    Record* r = nullptr;
    int code = 0;
    const char* text = nullptr;
    // Tested first, so that a service switched off for this one client is refused even though the
    // market has it.
    if (c.unavailable.count(service)) {
        code = QUV::RT_E_NO_SERV;
        text = "Service not available";
    } else if (!m_market.has_service(service)) {
        code = QUV::RT_E_NO_SERV;
        text = "Unknown service";
    } else if ((r = m_market.find(service, key)) == nullptr) {
        code = QUV::RT_E_NOT_FOUND;
        text = "Unknown key";
    }
    if (code) {
        msg.clear();
        msg.set_tag(tag);
        msg.set_response_flag(true);
        msg.set_key(key.c_str(), static_cast<int>(key.size()));
        msg.set_error(static_cast<QUV::rt_errno>(code), text);
        send_message(c, TYPE_RESPONSE, msg);
        return;
    }
    m_market.image(*r, msg, wall_ms());
    msg.set_tag(tag);
    // A snapshot is one complete image that also closes the stream.
    if (snapshot) msg.set_close(true);
    send_message(c, TYPE_RESPONSE, msg);
    // Subscribed only after the image is queued, so updates always follow the image they build on.
    if (!snapshot) {
        c.streams[tag] = r;
        m_market.subscribe(*r, c.id, tag);
    }
    if (r->book && !r->stale) send_book(c, tag, *r);
}

// Sends each order of the book as a message of its own under the stream's tag, after the image or
// the refresh that the caller has already queued.
void Server::send_book(Client& c, int tag, Record& r) {
    std::vector<QUV::RT_Message> orders;
    r.book->orders(orders, wall_ms());
    for (QUV::RT_Message& o : orders) {
        o.set_tag(tag);
        send_message(c, TYPE_RESPONSE, o);
    }
}

void Server::cancel_stream(Client& c, int tag) {
    auto it = c.streams.find(tag);
    if (it == c.streams.end()) {
        ZELK_LOG_INFO_P(kSrc, "client " << c.id << ": cancel for tag " << tag << " with no stream\n");
        return;
    }
    close_stream(c, tag, 0, std::string());
}

// Sends a closing message and then removes the stream on both sides, the market's subscriber list
// and the client's map. A non-zero code adds an error to the message; false means the tag has no
// stream.
bool Server::close_stream(Client& c, int tag, int code, const std::string& text) {
    auto it = c.streams.find(tag);
    if (it == c.streams.end()) return false;
    Record* r = it->second;
    QUV::RT_Message msg;
    msg.set_tag(tag);
    msg.set_key(r->key.c_str(), static_cast<int>(r->key.size()));
    msg.set_close(true);
    if (code) msg.set_error(static_cast<QUV::rt_errno>(code), text.c_str(), static_cast<int>(text.size()));
    send_message(c, TYPE_RESPONSE, msg);
    m_market.unsubscribe(*r, c.id, tag);
    c.streams.erase(it);
    return true;
}

// Changes what one client sees of a service, without affecting the others. Making it available
// again only lifts the block; streams dropped earlier are not restored.
void Server::service_state(Client& c, const std::string& service, bool available, bool drop_streams) {
    if (available) {
        c.unavailable.erase(service);
        return;
    }
    c.unavailable.insert(service);
    if (!drop_streams) return;
    // The client marks these stale and asks again later; nothing more goes out under their tags.
    for (auto it = c.streams.begin(); it != c.streams.end();) {
        if (it->second->service == service) {
            m_market.unsubscribe(*it->second, c.id, it->first);
            it = c.streams.erase(it);
        } else {
            ++it;
        }
    }
}

// Only queues: the bytes are framed and sent at the end of the pass or by an explicit
// frame_and_flush. A message that fails to encode is logged and not counted, and the client stays
// connected.
void Server::send_message(Client& c, MessageType type, const QUV::RT_Message& msg) {
    if (c.dead) return;
    // Remembered so that the recorder can find the bytes of just this message at the end of a
    // buffer that may hold others.
    const size_t before = c.stream.size();
    const int rc = append_message(c.stream, type, msg);
    if (rc != 0) {
        ZELK_LOG_P(QUV::ZELK_LOG_ERROR, kSrc, "client " << c.id << ": message does not encode (" << rc << ")\n");
        return;
    }
    // The message behind its four-byte type and length header.
    if (m_recorder.is_open()) m_recorder.write(c.stream.data() + before + 4, c.stream.size() - before - 4);
    ++c.msgs_out;
    c.dirty = true;
}

// Puts bytes on the wire as they are, past the framing and compression. Queued messages are framed
// first so that the order is kept, except for the tail that a running flood holds back.
void Server::send_raw(Client& c, const std::string& bytes) {
    frame_and_flush(c);
    c.wire.append(bytes.data(), bytes.size());
    c.wire_in += bytes.size();
    if (c.split) c.cuts.push_back(c.wire_in);
    flush(c);
}

// Adds bytes among the unframed messages, so unlike those of send_raw they are put into blocks,
// and compressed if that is on, together with their neighbours.
void Server::inject(Client& c, const std::string& bytes) {
    c.stream.append(bytes.data(), bytes.size());
    c.dirty = true;
}

void Server::frame_and_flush(Client& c) {
    if (c.dead) return;
    c.dirty = false;
    std::vector<size_t> cuts;
    const size_t before = c.wire.size();
    // A running flood keeps its tail for the next refill, so that blocks leave full.
    const bool all = c.flood_left == 0 || c.state != Client::READY || c.stalled;
    const int rc = c.writer.frame(c.stream, c.wire, all, c.split ? c.split : MAX_BLOCK_PAYLOAD,
                                  c.split ? &cuts : nullptr);
    if (rc != 0) {
        drop(c, "deflate failed (" + std::to_string(rc) + ")");
        return;
    }
    // The writer gives block ends as offsets in the `wire` buffer, which shrinks as it is sent, so
    // they are stored as totals since the connection began. With wire_in 1000, 200 bytes waiting
    // and a block ending at 500, the cut is 1000 + (500 - 200) = 1300.
    for (size_t cut : cuts) c.cuts.push_back(c.wire_in + (cut - before));
    c.wire_in += c.wire.size() - before;
    flush(c);
}

// Sends until the buffer is empty or the socket is full; in the second case run() asks for POLLOUT
// and comes back here. It may close the client, so callers have to check `dead` afterwards.
void Server::flush(Client& c) {
    if (c.dead || c.stalled) return;
    while (!c.wire.empty()) {
        while (!c.cuts.empty() && c.cuts.front() <= c.wire_out) c.cuts.pop_front();
        size_t n = c.wire.size();
        // In split mode every block leaves in a call of its own.
        if (c.split && !c.cuts.empty()) n = static_cast<size_t>(c.cuts.front() - c.wire_out);
        if (n > MAX_WRITE) n = MAX_WRITE;
        const ssize_t w = send(c.fd, c.wire.data(), n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno == EINTR) continue;
            drop(c, std::string("write failed: ") + strerror(errno));
            return;
        }
        c.wire.consume(static_cast<size_t>(w));
        c.wire_out += static_cast<uint64_t>(w);
        // A short write means that the socket buffer is full, so another try would only return
        // EAGAIN.
        if (static_cast<size_t>(w) < n) break;
    }
    // `stream` has to be empty as well: it may hold a refusal or other last messages that have not
    // been framed yet.
    if (c.wire.empty() && c.state == Client::CLOSING && c.stream.empty()) {
        ZELK_LOG_INFO_P(kSrc, "client " << c.id << " closed\n");
        close_client(c);
    }
}

void Server::drop(Client& c, const std::string& why) {
    if (c.dead) return;
    ZELK_LOG_P(QUV::ZELK_LOG_WARN, kSrc, "client " << c.id << " dropped: " << why << "\n");
    close_client(c);
}

// Unsubscribes first, so that no record keeps an id that leads nowhere, then closes the socket.
// The object itself stays until sweep(), because callers further up may still hold a reference; a
// second call does nothing.
void Server::close_client(Client& c) {
    if (c.dead) return;
    for (auto& kv : c.streams) m_market.unsubscribe(*kv.second, c.id, kv.first);
    c.streams.clear();
    close(c.fd);
    c.fd = -1;
    c.dead = true;
}

// Runs at the end of a pass, when neither the poll entries nor the handlers refer to clients or
// control connections any more.
void Server::sweep() {
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        if (it->second->dead)
            it = m_clients.erase(it);
        else
            ++it;
    }
    for (auto it = m_controls.begin(); it != m_controls.end();) {
        ControlConn& cc = **it;
        // Standard input is kept in the list even when closed, since its descriptor is not ours to
        // close.
        if (cc.closed && cc.in_fd > 2) {
            close(cc.in_fd);
            it = m_controls.erase(it);
        } else {
            ++it;
        }
    }
}

// While stalled, messages are still queued and framed but not sent. Lifting the stall sends the
// backlog at once instead of waiting for the next event.
void Server::set_stalled(Client& c, bool on) {
    c.stalled = on;
    if (!on) frame_and_flush(c);
}

// What is queued is framed with the old size before the new one applies. The size is capped at
// MAX_BLOCK_PAYLOAD, and 0 turns splitting off, which also makes the remembered cuts meaningless.
void Server::set_split(Client& c, size_t bytes) {
    frame_and_flush(c);
    c.split = bytes > MAX_BLOCK_PAYLOAD ? MAX_BLOCK_PAYLOAD : bytes;
    if (!c.split) c.cuts.clear();
}

// Asks for `count` updates over the client's streams as fast as the socket takes them; 0 stops a
// running flood. It fails without a stream, as there would be nothing to update.
bool Server::start_flood(Client& c, uint64_t count) {
    if (count && c.streams.empty()) return false;
    c.flood_left = count;
    if (!count) c.dirty = true;  // the held tail leaves now
    return true;
}

// Adds about one chunk per pass, going round the client's streams, so memory stays bounded however
// large the count is and other clients get their turn.
void Server::fill_flood(Client& c) {
    if (c.stalled || c.state != Client::READY || c.wire.size() >= FLOOD_HIGH_WATER) return;
    // The last stream may be cancelled in mid-flood; the rest of the count is then given up.
    if (c.streams.empty()) {
        c.flood_left = 0;
        c.dirty = true;
        return;
    }
    const uint64_t now = wall_ms();
    QUV::RT_Message& msg = m_scratch;
    // `stream` may still hold the tail of the last refill, so the chunk is measured from here and
    // not from zero.
    const size_t start = c.stream.size();
    while (c.flood_left && c.stream.size() - start < FLOOD_CHUNK) {
        // The next higher tag, or the lowest after the highest: with tags 3, 7 and 9, flood_tag 7
        // leads to 9 and then to 3. Looking the tag up each time also copes with streams that were
        // added or removed between refills.
        auto it = c.streams.upper_bound(c.flood_tag);
        if (it == c.streams.end()) it = c.streams.begin();
        c.flood_tag = it->first;
        m_market.next_update(*it->second, msg, now);
        stamp(msg);
        msg.set_tag(it->first);
        send_message(c, TYPE_RESPONSE, msg);
        --c.flood_left;
    }
    if (!c.flood_left) ZELK_LOG_INFO_P(kSrc, "client " << c.id << ": flood done\n");
    c.dirty = true;
}

// Encodes the message once and copies the bytes to every subscriber, so a record with many of them
// costs one serialization. It fills m_encoded and leaves framing and sending to the end of the
// pass.
void Server::append_for_subscribers(Record& r, QUV::RT_Message& msg, bool timed) {
    const unsigned size = msg.size();
    m_encoded.resize(size);
    unsigned written = 0;
    if (msg.serialize(m_encoded.data(), &written) != QUV::RT_NO_ERROR) return;
    for (const Subscriber& s : r.subs) {
        Client* c = client(s.client_id);
        if (c == nullptr || c->state != Client::READY) continue;
        // Timed updates skip stalled and slow clients; what a command asks for is always kept.
        if (timed && c->stalled) continue;
        if (timed && c->wire.size() > SLOW_CLIENT_BYTES) {
            if (!c->slow_logged)
                ZELK_LOG_P(QUV::ZELK_LOG_WARN, kSrc, "client " << c->id << " is slow; updates skipped\n");
            c->slow_logged = true;
            continue;
        }
        c->slow_logged = false;
        unsigned char* p = c->stream.reserve_tail(4 + written);
        // The same four-byte header as in send_message: the type, then the length in 24 bits with
        // the high byte first, so 300 bytes give 0, 1, 44.
        p[0] = TYPE_RESPONSE;
        p[1] = static_cast<unsigned char>(written >> 16);
        p[2] = static_cast<unsigned char>(written >> 8);
        p[3] = static_cast<unsigned char>(written);
        memcpy(p + 4, m_encoded.data(), written);
        // The encoding starts with the tag: each subscriber gets its own.
        put_be32(p + 4, static_cast<uint32_t>(s.tag));
        c->stream.commit(4 + written);
        if (m_recorder.is_open()) m_recorder.write(p + 4, written);
        ++c->msgs_out;
        c->dirty = true;
    }
}

void Server::stamp(QUV::RT_Message& msg) const {
    if (!m_opts.stamp) return;
    // Latency is measured against this on the same host, so the clock is the one every process shares.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
    const std::string text = std::to_string(ns);
    msg.append(QUV::FIDS::TSTAMP, text.c_str(), static_cast<int>(text.size()));
}

// Moves the record on once for all its subscribers, so they all see the same values. The stale
// flag is set again here because an update of a stale record would otherwise look fresh.
void Server::publish_update(Record& r, bool timed) {
    m_market.next_update(r, m_scratch, wall_ms());
    stamp(m_scratch);
    if (r.stale) m_scratch.set_stale(true, r.stale_reason.c_str(), static_cast<int>(r.stale_reason.size()));
    append_for_subscribers(r, m_scratch, timed);
}

// Goes out untimed, so stalled and slow clients get the change too. The record is changed before
// the image is built, because image() writes the flag it finds there.
void Server::mark_stale(Record& r, bool stale, const std::string& reason) {
    r.stale = stale;
    r.stale_reason = stale ? reason : std::string();
    // Stale: a message with the flag and no fields. Fresh again: the whole image.
    if (stale) {
        m_scratch.clear();
        m_scratch.set_stale(true, reason.c_str(), static_cast<int>(reason.size()));
    } else {
        m_market.image(r, m_scratch, wall_ms());
    }
    append_for_subscribers(r, m_scratch, false);
    // A stale book was emptied by its clients: fresh again, it is sent whole.
    if (!stale && r.book) {
        // Works on a copy of the list, so a subscriber leaving during the loop cannot invalidate
        // the iteration.
        for (const Subscriber& s : std::vector<Subscriber>(r.subs)) {
            Client* c = client(s.client_id);
            if (c && c->state == Client::READY) send_book(*c, s.tag, r);
        }
    }
}

// Called once per pass with the monotonic time; it catches up on due update rounds and sends
// keep-alives.
void Server::run_timers(double now) {
    const double interval = m_opts.rate > 0 ? 1000.0 / m_opts.rate : 0;
    // With nothing subscribed the clock restarts, so the first subscriber gets no backlog.
    if (m_opts.rate > 0 && m_market.active().empty()) m_next_tick = now + interval;
    if (m_opts.rate > 0 && now >= m_next_tick) {
        // Bounded per pass, so that a fast rate over many records cannot starve the sockets.
        const size_t per_round = m_market.active().size();
        // An integer division: 300 active records allow 333 rounds, and the max keeps it at one or
        // more when there are over 100000 records.
        const int max_rounds = per_round ? static_cast<int>(std::max<size_t>(1, MAX_UPDATES_PER_PASS / per_round)) : 1;
        int rounds = 0;
        // Counts the intervals that have passed. At a rate of 1000 the interval is 1 ms, so 3.5 ms
        // after the due time gives 4 rounds and leaves the next tick 0.5 ms ahead.
        while (now >= m_next_tick && rounds < max_rounds) {
            ++rounds;
            m_next_tick += interval;
        }
        if (now >= m_next_tick) m_next_tick = now + interval;  // behind: skip rather than burst
        // Copy: a record may leave the active list while its update is written.
        const std::vector<Record*> active = m_market.active();
        for (int i = 0; i < rounds; ++i)
            for (Record* r : active)
                if (!r->stale) publish_update(*r, true);
    }
    if (m_opts.keepalive_seconds > 0 && now >= m_next_keepalive) {
        // Counted from now and not from the missed time, so a long pause is followed by one KA_REQ
        // and not by several.
        m_next_keepalive = now + m_opts.keepalive_seconds * 1000.0;
        for (Client* c : clients(true)) {
            QUV::RT_Message ka;
            ka.set_key("KA_REQ");
            // The running number makes each request distinct, so only an answer to the latest
            // KA_REQ of this client counts as good in handle_control_line.
            c->ka_perms = "dataserver:" + std::to_string(++m_ka_count);
            ka.set_permissions(c->ka_perms.c_str());
            send_message(*c, TYPE_CONTROL, ka);
        }
    }
}

// One line of name=value pairs. `pending` adds the unframed messages to the framed bytes still to
// be sent, so with compression on it mixes sizes before and after deflate.
std::string Server::stats(const Client& c) const {
    std::ostringstream os;
    os << "id=" << c.id << " state=" << state_name(c.state) << " user=" << (c.user.empty() ? "-" : c.user)
       << " streams=" << c.streams.size() << " bytes_in=" << c.bytes_in << " bytes_out=" << c.wire_out
       << " msgs_out=" << c.msgs_out << " pending=" << (c.wire.size() + c.stream.size())
       << " ka_req_in=" << c.ka_req_in << " ka_resp_in=" << c.ka_resp_in << " ka_resp_ok=" << c.ka_resp_ok
       << " flood_left=" << c.flood_left << " stalled=" << (c.stalled ? 1 : 0) << " split=" << c.split;
    return os.str();
}

}  // namespace dataserver
