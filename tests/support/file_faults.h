#ifndef ZELK_TEST_FILE_FAULTS_H
#define ZELK_TEST_FILE_FAULTS_H

// Cut file writes on demand, for tests of what a write stopped at any point leaves behind. The
// calls that change a file (write, truncate, sync, mode, rename, link, unlink) on paths under a
// chosen directory are counted as steps; the chosen step can kill the process before it runs,
// or fail with EIO. It replaces those C library functions for the whole program, so include it
// in exactly one file of a test program.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace zelk_test {

struct FileFaults {
    // Only calls on paths under this directory count; none while it is empty.
    static inline std::string dir;
    // The step (from 1) before which the process kills itself with SIGKILL; 0: none.
    static inline long kill_before = 0;
    // The step that fails with EIO instead of running; 0: none.
    static inline long fail_at = 0;
    // Steps counted since the last reset.
    static inline long steps = 0;
    // Called with each counted step before it runs, when set.
    static inline std::function<void(long)> before_step;

    static void reset(const std::string& under = "") {
        dir = under;
        kill_before = fail_at = steps = 0;
        before_step = nullptr;
    }

    static bool under(const char* path) {
        return !dir.empty() && path != nullptr && std::string(path).compare(0, dir.size(), dir) == 0;
    }

    static bool fd_under(int fd) {
        if (dir.empty()) return false;
        char link[64], target[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) return false;
        target[n] = '\0';
        return under(target);
    }

    // Counts a step that `counted` says is one; false when it must fail instead of running.
    static bool step(bool counted) {
        if (!counted) return true;
        ++steps;
        if (before_step) before_step(steps);
        if (steps == kill_before) raise(SIGKILL);
        if (steps == fail_at) {
            errno = EIO;
            return false;
        }
        return true;
    }
};

}  // namespace zelk_test

// The replacements go straight to the kernel: the C library's own versions of these calls hold
// no state of their own.
extern "C" {

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
    if (!zelk_test::FileFaults::step(zelk_test::FileFaults::fd_under(fd))) return -1;
    return syscall(SYS_pwrite64, fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) { return pwrite(fd, buf, n, at); }

int ftruncate(int fd, off_t length) {
    if (!zelk_test::FileFaults::step(zelk_test::FileFaults::fd_under(fd))) return -1;
    return static_cast<int>(syscall(SYS_ftruncate, fd, length));
}

int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

int fsync(int fd) {
    if (!zelk_test::FileFaults::step(zelk_test::FileFaults::fd_under(fd))) return -1;
    return static_cast<int>(syscall(SYS_fsync, fd));
}

int fdatasync(int fd) {
    if (!zelk_test::FileFaults::step(zelk_test::FileFaults::fd_under(fd))) return -1;
    return static_cast<int>(syscall(SYS_fdatasync, fd));
}

int fchmod(int fd, mode_t mode) {
    if (!zelk_test::FileFaults::step(zelk_test::FileFaults::fd_under(fd))) return -1;
    return static_cast<int>(syscall(SYS_fchmod, fd, mode));
}

int rename(const char* from, const char* to) {
    if (!zelk_test::FileFaults::step(zelk_test::FileFaults::under(to))) return -1;
    return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    if (!zelk_test::FileFaults::step(zelk_test::FileFaults::under(to))) return -1;
    return static_cast<int>(syscall(SYS_renameat2, from_dir, from, to_dir, to, 0));
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    if (!zelk_test::FileFaults::step(zelk_test::FileFaults::under(to))) return -1;
    return static_cast<int>(syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

int link(const char* from, const char* to) {
    if (!zelk_test::FileFaults::step(zelk_test::FileFaults::under(to))) return -1;
    return static_cast<int>(syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0));
}

int unlink(const char* path) {
    if (!zelk_test::FileFaults::step(zelk_test::FileFaults::under(path))) return -1;
    return static_cast<int>(syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

int unlinkat(int dir_fd, const char* path, int flags) {
    // A name relative to a directory descriptor counts when that directory does.
    const bool counted = path[0] == '/' ? zelk_test::FileFaults::under(path)
                                        : dir_fd != AT_FDCWD && zelk_test::FileFaults::fd_under(dir_fd);
    if (!zelk_test::FileFaults::step(counted)) return -1;
    return static_cast<int>(syscall(SYS_unlinkat, dir_fd, path, flags));
}

}  // extern "C"

#endif
