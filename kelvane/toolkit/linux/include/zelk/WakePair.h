#ifndef ZELK_WAKEPAIR_H
#define ZELK_WAKEPAIR_H

#include "zelk/export.h"
#include "zelk/sys/networking.h"

namespace QUV {

// Writes one byte of value `msg_num`; a failure is logged and otherwise ignored.
ZELK_API void send_notify(sys_socket_t sock, unsigned char msg_num);
// Reads everything waiting on `sock`.
ZELK_API void drain_notify_sock(sys_socket_t sock);

// The wake-up pair between the application and the communication thread: two connected
// non-blocking sockets, one end each. A byte written at one end makes the other readable. The
// pair owns both descriptors and closes them when it goes.
class ZELK_API WakePair {
public:
    enum End { APP = 0, THREAD = 1 };

    WakePair() : m_fd{SYS_INVALID_SOCKET, SYS_INVALID_SOCKET} {}
    ~WakePair() { close(); }

    // Makes the pair unless it is made; 0 or the socket layer's error, with nothing left open.
    int open();
    void close();
    // Takes over two connected non-blocking descriptors made elsewhere, closing the current ones.
    void adopt(sys_socket_t app_end, sys_socket_t thread_end) {
        close();
        m_fd[APP] = app_end;
        m_fd[THREAD] = thread_end;
    }
    bool is_open() const { return m_fd[APP] != SYS_INVALID_SOCKET; }
    sys_socket_t fd(End end) const { return m_fd[end]; }

    // Wakes the other end with one byte of `value`.
    void wake_other(End from, unsigned char value) const { send_notify(m_fd[from], value); }
    void drain(End end) const { drain_notify_sock(m_fd[end]); }
    // Waits up to `max_wait_ms` for a byte at `end`; true when one is there.
    bool wait(End end, int max_wait_ms) const;

private:
    WakePair(const WakePair&) = delete;
    WakePair& operator=(const WakePair&) = delete;

    sys_socket_t m_fd[2];
};

}  // namespace QUV

#endif
