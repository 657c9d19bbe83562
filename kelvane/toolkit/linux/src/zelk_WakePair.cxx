// The wake-up pair between the application and the communication thread, and its byte I/O.
#include "zelk/WakePair.h"

#include <poll.h>

#include "zelk/private/connection_internal.h"
#include "zelk/private/log_macros.h"
#include "zelk/private/networking.h"
#include "zelk/sys/errno.h"

namespace QUV {

using detail::kConnSrc;

void send_notify(sys_socket_t sock, unsigned char msg_num) {
    int written = 0;
    int rc = sys_write_socket(sock, &msg_num, 1, &written);
    if (rc != 0) ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Could not send notify e:" << rc << "\n");
}

void drain_notify_sock(sys_socket_t sock) {
    unsigned char buff[256];
    int nb = 0;
    int rc = 0;
    do {
        nb = 0;
        rc = sys_read(sock, buff, sizeof buff, &nb);
    } while (rc == 0);
    // A fixed text of the system, not a leftover: operators' filters match it.
    if (rc != SYS_ERROR_EWOULDBLOCK)
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "RT: something strange is happening e:" << rc << " nb:" << nb << "\n");
}

int WakePair::open() {
    if (is_open()) return 0;
    // Owned until both ends are made, so a failure leaves nothing open.
    detail::SocketOwner app;
    detail::SocketOwner thread;
    const int rc = sys_tcp_pipe_open(app.out(), thread.out(), false);
    if (rc != 0) return rc;
    m_fd[APP] = app.release();
    m_fd[THREAD] = thread.release();
    return 0;
}

void WakePair::close() {
    sys_close_socket(m_fd[APP]);
    sys_close_socket(m_fd[THREAD]);
    m_fd[APP] = SYS_INVALID_SOCKET;
    m_fd[THREAD] = SYS_INVALID_SOCKET;
}

bool WakePair::wait(End end, int max_wait_ms) const {
    int ready = 0;
    sys_poll1(m_fd[end], POLLIN, &ready, max_wait_ms);
    return ready != 0;
}

}  // namespace QUV
