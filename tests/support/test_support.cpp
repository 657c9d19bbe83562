/*
 * Lets tests observe and bend process-wide state: logger output, a forked child's fate, memory
 * limits, mutexes, ports and capabilities. Log and child output both go through files in a
 * temporary directory, which are read back whole as strings. The objects that change state put it
 * back in their destructors, so scope decides how long a change lasts. The address space cap has
 * no such undo and belongs inside the function given to the forked child.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "zelk/Logger.h"
#include "zelk/RT_Message.h"

namespace zelk_test {

time_t fine_wall_seconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec;
}

void reset_logger_settings() {
    QUV::Logger::log_level(QUV::ZELK_LOG_ALL);
    QUV::Logger::log_timestamps(true, false);
    QUV::Logger::log_thread_id(false);
    QUV::Logger::log_lineno(true);
    QUV::Logger::set_max_size(40000000);
}

// The directory member is declared before the path, so it exists when the path is built and is
// removed only after the destructor has closed the log. The start offset is taken after opening,
// which places the opening records before it.
LogCapture::LogCapture() : m_path(m_dir.file("test.log")), m_start(0) {
    reset_logger_settings();
    if (QUV::Logger::open(m_path, false) != 0) throw std::runtime_error("cannot open the test log");
    m_start = read_file(m_path).size();
}

LogCapture::~LogCapture() {
    QUV::Logger::close();
    reset_logger_settings();
}

// Reads the file afresh on each call; a file no longer than the start offset gives an empty
// string.
std::string LogCapture::text() const {
    std::string s = read_file(m_path);
    return s.size() > m_start ? s.substr(m_start) : std::string();
}

std::string LogCapture::all() const {
    return read_file(m_path);
}

namespace {

std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

}  // namespace

ChildResult run_in_child(const std::function<int()>& fn, int timeout_ms) {
    ChildResult result;
    TempDir dir;
    std::string err_path = dir.file("stderr");
    std::string out_path = dir.file("stdout");
    // Text still buffered here would be copied into the child by fork and flushed a second time,
    // into its captured output.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Files rather than pipes take the output, so a child that writes a lot cannot block while
        // the parent waits for it before reading.
        int efd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int ofd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (efd >= 0) dup2(efd, 2);
        if (ofd >= 0) dup2(ofd, 1);
        int rc = fn();
        fflush(stdout);
        fflush(stderr);
        // Skips static destructors, exit handlers and the child's copy of the directory object,
        // whose destructor would remove the files the parent has yet to read.
        _exit(rc);
    }
    int status = 0;
    wait_child(pid, timeout_ms, &status);
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    int efd = open(err_path.c_str(), O_RDONLY);
    if (efd >= 0) {
        result.err = drain(efd);
        close(efd);
    }
    int ofd = open(out_path.c_str(), O_RDONLY);
    if (ofd >= 0) {
        result.out = drain(ofd);
        close(ofd);
    }
    return result;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELK_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELK_TEST_SANITIZED 1
#endif
#endif

void cap_address_space(size_t bytes) {
#ifndef ZELK_TEST_SANITIZED
    struct rlimit lim;
    lim.rlim_cur = bytes;
    // With the hard limit lowered too, an unprivileged process cannot raise the cap again.
    lim.rlim_max = bytes;
    setrlimit(RLIMIT_AS, &lim);
#else
    (void)bytes;
#endif
}

// Two names give k000000 = "%k000001%" and k000001 = "end". A linking line takes 7 bytes of name,
// 4 of ' = "', 9 of reference and 2 of closing quote and newline, 22 in all; zero names give an
// empty text.
std::string reference_chain(size_t names, const std::string& last, const std::string& prefix) {
    std::string text;
    text.reserve(names * (22 + prefix.size()) + last.size());
    char name[32];
    for (size_t i = 0; i < names; ++i) {
        snprintf(name, sizeof name, "k%06zu", i);
        text += name;
        text += " = \"" + prefix;
        if (i + 1 < names) {
            snprintf(name, sizeof name, "%%k%06zu%%", i + 1);
            text += name;
        } else {
            text += last;
        }
        text += "\"\n";
    }
    return text;
}

int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel choose a free port, which getsockname then reads back. Closing the
    // socket gives up the claim, so another process may take the port before the caller binds it.
    addr.sin_port = 0;
    int port = -1;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) {
        socklen_t len = sizeof addr;
        if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

int trylock_elsewhere(pthread_mutex_t* m) {
    int rc = -1;
    // A recursive mutex would let its own holder lock it again, so only another thread can tell
    // that it is held. The join makes the result visible before it is returned.
    std::thread t([&] {
        rc = pthread_mutex_trylock(m);
        if (rc == 0) pthread_mutex_unlock(m);
    });
    t.join();
    return rc;
}

std::string field(const QUV::RT_Message& m, int fid) {
    int len = 0;
    const char* p = m.get(fid, &len);
    return p ? std::string(p, static_cast<size_t>(len)) : std::string("<absent>");
}

bool in_private_netns() {
    const char* v = getenv("ZELK_PRIVATE_NETNS");
    return v != nullptr && v[0] == '1';
}

namespace {

// The calling thread's capability sets (pid 0 in the header).
bool thread_caps(__user_cap_data_struct data[2], bool set) {
    __user_cap_header_struct head;
    memset(&head, 0, sizeof head);
    // Version 3 splits each set over two 32-bit words, hence the array of two; CAP_DAC_OVERRIDE
    // lies in the first.
    head.version = _LINUX_CAPABILITY_VERSION_3;
    return syscall(set ? SYS_capset : SYS_capget, &head, data) == 0;
}

}  // namespace

WithoutDacOverride::WithoutDacOverride() {
    __user_cap_data_struct data[2];
    memset(data, 0, sizeof data);
    if (geteuid() != 0 || !thread_caps(data, false)) return;
    m_saved_effective = data[0].effective;
    // Only the effective set loses the bit. The permitted set keeps it, which lets the destructor
    // raise it again; that must run on the same thread, since capabilities belong to a thread.
    data[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    m_dropped = thread_caps(data, true);
}

WithoutDacOverride::~WithoutDacOverride() {
    if (!m_dropped) return;
    __user_cap_data_struct data[2];
    memset(data, 0, sizeof data);
    if (!thread_caps(data, false)) return;
    data[0].effective = m_saved_effective;
    thread_caps(data, true);
}

bool can_create_in(const std::string& dir) {
    const std::string probe = dir + "/.probe";
    // O_EXCL keeps an existing probe file from being opened and then unlinked; one left there
    // makes the answer false.
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    unlink(probe.c_str());
    return true;
}

}  // namespace zelk_test
