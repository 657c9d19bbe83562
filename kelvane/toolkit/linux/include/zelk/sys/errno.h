#ifndef ZELK_SYS_ERRNO_H
#define ZELK_SYS_ERRNO_H

#include <errno.h>

namespace QUV {

// Linux error numbers by the names callers compare socket results against.
constexpr int SYS_ERROR_EINTR = 4;
constexpr int SYS_ERROR_E2BIG = 7;
constexpr int SYS_ERROR_EBADF = 9;
constexpr int SYS_ERROR_EWOULDBLOCK = 11;
constexpr int SYS_ERROR_EACCESS = 13;
constexpr int SYS_ERROR_EEXIST = 17;
constexpr int SYS_ERROR_EINVAL = 22;
constexpr int SYS_ERROR_ELIMIT = 24;
constexpr int SYS_ERROR_ECLOSED = 32;
constexpr int SYS_ERROR_ELOOP = 40;
constexpr int SYS_ERROR_EOPNOTSUPP = 95;
constexpr int SYS_ERROR_EAFNOSUPPORT = 97;
constexpr int SYS_ERROR_ENETUNREACH = 101;
constexpr int SYS_ERROR_ECONNABORTED = 103;
constexpr int SYS_ERROR_ECONNRESET = 104;
constexpr int SYS_ERROR_ETIMEDOUT = 110;
constexpr int SYS_ERROR_ECONNREFUSED = 111;
constexpr int SYS_ERROR_EHOSTUNREACH = 113;
constexpr int SYS_ERROR_EINPROGRESS = 115;
constexpr int SYS_ERROR_ESTALE = 116;

// The calling thread's error number, or `def` when a failing call left it at 0.
inline int sys_get_socket_errno(int def) {
    int e = errno;
    return e != 0 ? e : def;
}

}  // namespace QUV

#endif
