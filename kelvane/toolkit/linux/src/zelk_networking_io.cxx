// Socket layer: accept, reads and writes, datagrams, descriptor passing and pipes.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "zelk/private/networking.h"
#include "zelk/sys/networking.h"

namespace QUV {

using detail::last_error;
using detail::now_ms;

namespace {

// write() that cannot raise SIGPIPE. Sockets take MSG_NOSIGNAL; for other descriptors the
// signal is blocked in this thread around the call and a SIGPIPE that the call itself raised is
// taken off the pending set, so the process's dispositions are never touched.
ssize_t write_no_sigpipe(int fd, const void* buf, size_t n, int flags) {
    // send() fails with ENOTSOCK before moving any data, so falling through to write() cannot send
    // bytes twice. flags have no effect on that second path.
    ssize_t r = send(fd, buf, n, MSG_NOSIGNAL | flags);
    if (r >= 0 || errno != ENOTSOCK) return r;

    sigset_t pipe_set;
    sigset_t old_mask;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // Must come before the pending set is read, so that a SIGPIPE arriving in between is held
    // rather than delivered.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE that was already waiting belongs to someone else. Pending signals of this kind do
    // not queue, so it could not be told apart later and is left in place.
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    errno = 0;
    r = write(fd, buf, n);
    int saved = errno;
    // The signal has to be consumed while still blocked; restoring the mask first would deliver
    // it.
    if (r < 0 && saved == EPIPE && !was_pending) {
        struct timespec zero = {0, 0};
        // The zero timeout ends the loop at once when nothing is pending, for example because
        // SIGPIPE is ignored.
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    // The clean-up calls may change errno, and callers judge the result by the error of write().
    errno = saved;
    return r;
}

// write works on any descriptor through write_no_sigpipe, while send needs a socket and fails with
// ENOTSOCK on others.
enum class Op { read, write, send };

// `flags` (MSG_DONTWAIT or 0) applies to sends on sockets.
ssize_t transfer_once(Op op, sys_socket_t sock, void* bytes, size_t n, int flags = 0) {
    switch (op) {
        // read() takes no flags, so MSG_DONTWAIT does not make a read non-blocking.
        case Op::read: return read(sock, bytes, n);
        case Op::write: return write_no_sigpipe(sock, bytes, n, flags);
        case Op::send: return send(sock, bytes, n, MSG_NOSIGNAL | flags);
    }
    return -1;
}

// One call for the whole count; see the single-transfer operations.
int single_transfer(Op op, sys_socket_t sock, void* bytes, int nbytes, int* moved, int flags = 0) {
    // Refused before the cast to size_t, which would turn -1 into an enormous length.
    if (nbytes < 0) {
        *moved = 0;
        return SYS_ERROR_EINVAL;
    }
    // A short count is a success here: asking for 100 and moving 40 returns 0 with *moved at 40.
    // The complete variants do the looping.
    errno = 0;
    ssize_t r = transfer_once(op, sock, bytes, static_cast<size_t>(nbytes), flags);
    if (r < 0) {
        int err = last_error();
        *moved = 0;
        return err;
    }
    *moved = static_cast<int>(r);
    // Zero bytes for a non-zero request means end of input, reported as ECLOSED so that looping
    // callers stop. A request for 0 bytes is a plain success.
    if (r == 0 && nbytes != 0) return SYS_ERROR_ECLOSED;
    return 0;
}

// Whole buffer without a limit: interrupted calls are repeated, everything else returned.
int complete_transfer(Op op, sys_socket_t sock, void* bytes, int nbytes, int* moved) {
    if (nbytes < 0) {
        *moved = 0;
        return SYS_ERROR_EINVAL;
    }
    unsigned char* p = static_cast<unsigned char*>(bytes);
    int left = nbytes;
    // With nbytes at 100 and a first call that moves 40, p advances by 40 and left drops to 60. A
    // request for 0 bytes makes no call at all.
    while (left > 0) {
        errno = 0;
        ssize_t r = transfer_once(op, sock, p, static_cast<size_t>(left));
        if (r > 0) {
            p += r;
            left -= static_cast<int>(r);
            continue;
        }
        *moved = nbytes - left;
        // *moved has been brought up to date just above, so on each error return the caller knows
        // how much went through.
        if (r == 0) return SYS_ERROR_ECLOSED;
        if (errno == EINTR) {
            errno = 0;
            continue;
        }
        // On a non-blocking descriptor this includes the case where it would block; the caller can
        // resume from *moved.
        return last_error();
    }
    *moved = nbytes;
    return 0;
}

// Whole buffer, waiting for readiness before each call. A limit above 0 bounds each wait, or with
// `whole` the transfer as a whole, so that a peer that dribbles bytes cannot stretch it.
int limited_transfer(Op op, sys_socket_t sock, void* bytes, int nbytes, int* moved, int limit_ms, bool whole) {
    *moved = 0;
    if (nbytes < 0) return SYS_ERROR_EINVAL;
    if (nbytes == 0) return 0;
    const int awaited = op == Op::read ? POLLIN : POLLOUT;
    // A limit of 0 or less sets no deadline and goes to the poll as it is: 0 does not wait, and a
    // negative value waits without end.
    const bool deadline = whole && limit_ms > 0;
    const long end = deadline ? now_ms() + limit_ms : 0;
    unsigned char* p = static_cast<unsigned char*>(bytes);
    int done = 0;
    while (done < nbytes) {
        // Without a deadline each round gets the full limit. With 1000 ms and a peer that sends
        // one byte every 900 ms, the transfer keeps going; with whole set, it ends after about
        // 1000 ms.
        int wait_ms = limit_ms;
        if (deadline) {
            // Once the time is spent only what is already there is taken.
            const long left = end - now_ms();
            // Recomputed each round, so signals and short transfers use up the one shared limit.
            wait_ms = left > 0 ? static_cast<int>(left) : 0;
        }
        int ready = 0;
        int rc = sys_poll1_complete(sock, awaited, &ready, wait_ms);
        if (rc != 0) {
            *moved = done;
            return rc;
        }
        // A hang-up or a bad descriptor goes on to the call, which reports it truly (a pipe
        // whose writer has gone reports POLLHUP without POLLIN).
        if ((ready & (awaited | POLLERR | POLLHUP | POLLNVAL)) == 0) {
            *moved = done;
            return SYS_ERROR_ETIMEDOUT;
        }
        // A send on a blocking socket would otherwise wait for all bytes left, past the limit.
        int n = 0;
        rc = single_transfer(op, sock, p + done, nbytes - done, &n, MSG_DONTWAIT);
        // n is above 0 here, because a call that moves nothing comes back as ECLOSED; each success
        // therefore shortens the rest.
        if (rc == 0) {
            done += n;
            continue;
        }
        // Readiness may be gone by the time of the call, for instance when another reader took the
        // data. Going back to the wait keeps the limit in force.
        if (rc == SYS_ERROR_EINTR || rc == SYS_ERROR_EWOULDBLOCK) continue;
        *moved = done;
        return rc;
    }
    *moved = done;
    return 0;
}

// Either pointer may be null when the caller does not want that part. Values are stored in host
// order.
void store_sender(const sockaddr_in& addr, unsigned* from_ip, unsigned short* from_port) {
    if (from_ip) *from_ip = ntohl(addr.sin_addr.s_addr);
    if (from_port) *from_port = ntohs(addr.sin_port);
}

// Closes every descriptor that the control messages of `msg` brought in.
void close_passed_descriptors(struct msghdr* msg) {
    for (struct cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        // A length below the bare header must be skipped, since the unsigned subtraction below
        // would wrap to a huge count.
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
        // One message can carry several descriptors: 8 bytes after the header give a count of 2
        // with 4-byte ints.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const unsigned char* data = CMSG_DATA(c);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            // Copied bytewise because the control data is not read through an int pointer, which
            // would need suitable alignment.
            memcpy(&fd, data + i * sizeof fd, sizeof fd);
            if (fd >= 0) close(fd);
        }
    }
}

}  // namespace

// peer_ip and peer_port may be null. On failure *new_sock holds the negative result of accept()
// and the peer outputs stay untouched.
int sys_tcp_accept(sys_socket_t sock, sys_socket_t* new_sock, unsigned* peer_ip, unsigned short* peer_port) {
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    sys_socklen_t len = sizeof addr;
    errno = 0;
    *new_sock = accept(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    if (*new_sock < 0) return last_error();
    store_sender(addr, peer_ip, peer_port);
    return 0;
}

// Works for pipes and files as well as sockets, and keeps SIGPIPE away from the process on each;
// sys_write_socket is the direct route for sockets.
int sys_write(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written) {
    return single_transfer(Op::write, sock, const_cast<void*>(bytes), nbytes, bytes_written);
}

int sys_write_socket(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written) {
    return single_transfer(Op::send, sock, const_cast<void*>(bytes), nbytes, bytes_written);
}

int sys_read(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read) {
    return single_transfer(Op::read, sock, bytes, nbytes, bytes_read);
}

// Without a time limit this can block for as long as the peer does not read; the overload with
// max_inactivity_ms bounds each wait.
int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written) {
    return complete_transfer(Op::write, sock, const_cast<void*>(bytes), nbytes, bytes_written);
}

int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read) {
    return complete_transfer(Op::read, sock, bytes, nbytes, bytes_read);
}

// The limit covers each wait for progress, not the total. A timeout returns ETIMEDOUT with the
// bytes already sent in *bytes_written.
int sys_write_socket_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written,
                              int max_inactivity_ms) {
    return limited_transfer(Op::send, sock, const_cast<void*>(bytes), nbytes, bytes_written, max_inactivity_ms, false);
}

int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written, int max_inactivity_ms) {
    return limited_transfer(Op::write, sock, const_cast<void*>(bytes), nbytes, bytes_written, max_inactivity_ms,
                            false);
}

int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read, int max_inactivity_ms) {
    return limited_transfer(Op::read, sock, bytes, nbytes, bytes_read, max_inactivity_ms, false);
}

namespace detail {

// Here max_ms covers the whole transfer, so a peer that accepts a little at a time cannot prolong
// it.
int send_complete_within(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written, int max_ms) {
    return limited_transfer(Op::send, sock, const_cast<void*>(bytes), nbytes, bytes_written, max_ms, true);
}

int read_complete_within(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read, int max_ms) {
    return limited_transfer(Op::read, sock, bytes, nbytes, bytes_read, max_ms, true);
}

}  // namespace detail

// Unlike sys_read, a result of 0 bytes is a success, because an empty datagram is valid. A
// datagram longer than nbytes is cut and its rest is lost.
int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read, unsigned* from_ip,
                 unsigned short* from_port) {
    *bytes_read = 0;
    if (nbytes < 0) return SYS_ERROR_EINVAL;
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    sys_socklen_t len = sizeof addr;
    errno = 0;
    ssize_t r = recvfrom(sock, bytes, static_cast<size_t>(nbytes), 0, reinterpret_cast<sockaddr*>(&addr), &len);
    if (r < 0) return last_error();
    *bytes_read = static_cast<int>(r);
    store_sender(addr, from_ip, from_port);
    return 0;
}

// Also gives the arrival time, which the kernel supplies only after sys_so_set_timestamp has been
// called on the socket.
int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read, unsigned* from_ip,
                 unsigned short* from_port, sys_time_t* sec, unsigned* usecs) {
    *bytes_read = 0;
    if (nbytes < 0) return SYS_ERROR_EINVAL;
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    struct iovec iov;
    iov.iov_base = bytes;
    iov.iov_len = static_cast<size_t>(nbytes);
    // The union gives the byte buffer the alignment of cmsghdr, which the CMSG macros rely on.
    union {
        struct cmsghdr align;
        unsigned char buf[CMSG_SPACE(sizeof(struct timeval))];
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_name = &addr;
    msg.msg_namelen = sizeof addr;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    errno = 0;
    ssize_t r = recvmsg(sock, &msg, 0);
    if (r < 0) return last_error();
    *bytes_read = static_cast<int>(r);
    store_sender(addr, from_ip, from_port);
    *sec = 0;
    *usecs = 0;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        // The exact length is checked before the copy, so tv is filled from a complete timeval.
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP &&
            c->cmsg_len == CMSG_LEN(sizeof(struct timeval))) {
            struct timeval tv;
            memcpy(&tv, CMSG_DATA(c), sizeof tv);
            *sec = tv.tv_sec;
            *usecs = static_cast<unsigned>(tv.tv_usec);
            return 0;
        }
    }
    // With no timestamp attached, the current time stands in. It is the time of reading, later
    // than the arrival by however long the datagram was queued.
    struct timeval now;
    if (gettimeofday(&now, nullptr) == 0) {
        *sec = now.tv_sec;
        *usecs = static_cast<unsigned>(now.tv_usec);
    }
    return 0;
}

int sys_sendto(sys_socket_t sock, void* bytes, int nbytes, int* bytes_written, unsigned to_ip,
               unsigned short to_port) {
    *bytes_written = 0;
    if (nbytes < 0) return SYS_ERROR_EINVAL;
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(to_ip);
    addr.sin_port = htons(to_port);
    errno = 0;
    ssize_t r = sendto(sock, bytes, static_cast<size_t>(nbytes), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                       sizeof addr);
    if (r < 0) return last_error();
    *bytes_written = static_cast<int>(r);
    return 0;
}

// An invalid socket counts as already closed, so callers can clean up without testing first.
int sys_close_socket(sys_socket_t sock) {
    if (sock == SYS_INVALID_SOCKET) return 0;
    errno = 0;
    // Do not repeat a failed close: Linux has released the number by then, and another thread may
    // already have it.
    if (close(sock) != 0) return last_error();
    return 0;
}

// The kernel takes its own reference to s when the message is sent, so the caller still owns its
// descriptor and may close it afterwards.
int sys_unix_send_socket(sys_socket_t unix_sock, sys_socket_t s) {
    unsigned char data = 0;
    struct iovec iov;
    iov.iov_base = &data;
    // One byte of ordinary data goes along because a stream socket does not carry control data by
    // itself; sys_unix_recv_socket expects exactly this byte.
    iov.iov_len = 1;
    union {
        struct cmsghdr align;
        unsigned char buf[CMSG_SPACE(sizeof(int))];
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &s, sizeof s);
    errno = 0;
    if (sendmsg(unix_sock, &msg, MSG_NOSIGNAL) != 1) return last_error();
    return 0;
}

int sys_unix_recv_socket(sys_socket_t unix_sock, sys_socket_t* s) {
    unsigned char data = 0;
    struct iovec iov;
    iov.iov_base = &data;
    iov.iov_len = 1;
    // Room for more than the one descriptor expected, so that extra ones arrive and can be closed
    // rather than being dropped unseen or leaking.
    union {
        struct cmsghdr align;
        unsigned char buf[CMSG_SPACE(16 * sizeof(int))];
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    errno = 0;
    // The flag marks received descriptors close-on-exec as they are created, leaving no gap in
    // which a fork and exec could inherit them.
    ssize_t r = recvmsg(unix_sock, &msg, MSG_CMSG_CLOEXEC);
    if (r != 1) {
        int err = last_error();
        // After a failed recvmsg() the message holds nothing to close, so the clean-up runs only
        // for a non-negative result.
        if (r >= 0) close_passed_descriptors(&msg);
        return err;
    }
    // Exactly one descriptor, whole; other kinds of control data (credentials) do not matter.
    int fd = SYS_INVALID_SOCKET;
    size_t count = 0;
    // MSG_CTRUNC means that control data did not fit, so even a single visible descriptor may not
    // be all that was sent.
    bool well_formed = (msg.msg_flags & MSG_CTRUNC) == 0;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        if (c->cmsg_len < CMSG_LEN(0) || (c->cmsg_len - CMSG_LEN(0)) % sizeof(int) != 0) well_formed = false;
        if (c->cmsg_len >= CMSG_LEN(sizeof(int))) memcpy(&fd, CMSG_DATA(c), sizeof fd);
        // Counts across all messages, so two messages with one descriptor each are caught like one
        // message with two.
        if (c->cmsg_len >= CMSG_LEN(0)) count += (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    }
    // With a count of 2, both descriptors are closed and *s is set invalid, so a refused message
    // leaves nothing open. A count of 0 is refused too.
    if (!well_formed || count != 1) {
        close_passed_descriptors(&msg);
        *s = SYS_INVALID_SOCKET;
        return SYS_ERROR_EINVAL;
    }
    *s = fd;
    return 0;
}

int sys_pipe_open(sys_socket_t* r, sys_socket_t* w, bool /*selectable*/, bool should_block) {
    int fds[2];
    errno = 0;
    if (pipe(fds) != 0) return last_error();
    // Both ends have an owner before anything else can fail, so an error below needs no explicit
    // close, and *r and *w are set only on success.
    detail::SocketOwner read_end(fds[0]);
    detail::SocketOwner write_end(fds[1]);
    for (int fd : fds) {
        int rc = sys_so_set_blocking(fd, should_block);
        if (rc != 0) return rc;
    }
    *r = read_end.release();
    *w = write_end.release();
    return 0;
}

int sys_pipe_close(sys_socket_t read_desc, sys_socket_t write_desc, bool /*selectable*/) {
    // Both closes run before either result is looked at, so a failure on the read end does not
    // leave the write end open.
    int r1 = sys_close_socket(read_desc);
    int r2 = sys_close_socket(write_desc);
    if (r1 == 0 && r2 == 0) return 0;
    // The read end's error goes in the upper 16 bits and the write end's in the lower: 5 and 9
    // give 5 * 65536 + 9 = 327689.
    return static_cast<int>((static_cast<unsigned>(r1) << 16) | static_cast<unsigned>(r2));
}

}  // namespace QUV
