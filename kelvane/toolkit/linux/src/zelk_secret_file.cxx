// Files of secrets: opened so that nothing at their path can block or mislead the read, and
// replaced so that a crash never leaves an older counter behind.
#include "zelk/private/secret_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "zelk/private/connection_internal.h"
#include "zelk/private/log_macros.h"
#include "zelk/private/networking.h"

namespace QUV {
namespace detail {

namespace {

const char* const kSrc = "src/zelk_secret_file";
const int kOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

std::string errno_text(int e) {
    char buff[128];
    return strerror_r(e, buff, sizeof buff);
}

std::string open_failure(int e) {
    if (e == ELOOP) return "it is a symbolic link";
    // A FIFO without a reader, or a socket.
    if (e == ENXIO) return "it is not a regular file";
    return errno_text(e);
}

std::string too_large() {
    return "it is larger than " + std::to_string(kMaxSecretFileBytes) + " bytes";
}

// Empty when the open file may be used, else why not. Tightening a mode that lets others in is
// the only repair made: files of earlier versions were created that way.
std::string check_descriptor(int fd, const std::string& path, const char* what) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno_text(errno);
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_uid != ::geteuid()) return "it is owned by another user (uid " + std::to_string(st.st_uid) + ")";
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxSecretFileBytes) return too_large();
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
            return std::string("it is open to others (mode ") + mode + ") and cannot be tightened: " + errno_text(errno);
        ZELK_LOG_P(ZELK_LOG_WARN, kSrc, what << " " << path << " was open to others (mode " << mode << "); tightened to 0600\n");
    }
    return std::string();
}

bool pwrite_all(int fd, const char* data, size_t n, off_t at) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, data, n, at);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
    return true;
}

// Until the first line break is on disk the file has none and reads as malformed; each step is
// flushed before the next.
bool write_committed(int fd, const std::string& content, std::string& reason) {
    const size_t commit = content.find('\n');
    std::string staged = content;
    if (commit != std::string::npos) staged[commit] = ' ';
    bool ok = ::ftruncate(fd, 0) == 0 && pwrite_all(fd, staged.data(), staged.size(), 0) && ::fsync(fd) == 0;
    if (ok && commit != std::string::npos)
        ok = pwrite_all(fd, "\n", 1, static_cast<off_t>(commit)) && ::fsync(fd) == 0;
    if (!ok) reason = errno_text(errno);
    wipe(staged);
    return ok;
}

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A rename or a new entry lasts a crash only once the directory is flushed too.
void sync_directory(const std::string& path) {
    SocketOwner dir(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

bool create_file(const std::string& path, const std::string& content, std::string& reason) {
    SocketOwner fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR));
    if (fd.get() < 0) {
        reason = errno == EEXIST ? std::string("it appeared while being created") : errno_text(errno);
        return false;
    }
    // Whatever the umask.
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0 || !write_committed(fd.get(), content, reason)) {
        if (reason.empty()) reason = errno_text(errno);
        ::unlink(path.c_str());
        return false;
    }
    sync_directory(path);
    return true;
}

// False with `reason`, and `*no_room` set when the directory takes no new file.
bool replace_by_rename(const std::string& path, int checked_fd, const std::string& content, std::string& reason,
                       bool* no_room) {
    std::string tmp = path + ".XXXXXX";
    SocketOwner fd(::mkostemp(&tmp[0], O_CLOEXEC));
    if (fd.get() < 0) {
        reason = errno_text(errno);
        *no_room = true;
        return false;
    }
    bool ok = ::fchmod(fd.get(), S_IRUSR | S_IWUSR) == 0 && write_committed(fd.get(), content, reason);
    fd.reset();
    // The path must still name the file that was checked.
    struct stat checked, now;
    if (ok && (::fstat(checked_fd, &checked) != 0 || ::lstat(path.c_str(), &now) != 0 ||
               checked.st_dev != now.st_dev || checked.st_ino != now.st_ino)) {
        reason = "it was replaced while being written";
        ok = false;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        reason = errno_text(errno);
        ok = false;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    sync_directory(path);
    return true;
}

}  // namespace

SecretFileStatus read_secret_file(const std::string& path, const char* what, std::string& content,
                                  std::string& reason) {
    content.clear();
    reason.clear();
    SocketOwner fd(::open(path.c_str(), O_RDONLY | kOpenFlags));
    if (fd.get() < 0) {
        const int e = errno;
        reason = open_failure(e);
        return e == ENOENT ? SECRET_FILE_MISSING : SECRET_FILE_REFUSED;
    }
    reason = check_descriptor(fd.get(), path, what);
    if (!reason.empty()) return SECRET_FILE_REFUSED;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    // Read straight into the result, one byte beyond the limit to see a file that grew.
    content.resize(kMaxSecretFileBytes + 1);
    size_t have = 0;
    while (have < content.size()) {
        const ssize_t n = ::read(fd.get(), &content[have], content.size() - have);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            reason = errno_text(errno);
            wipe(content);
            return SECRET_FILE_REFUSED;
        }
        have += static_cast<size_t>(n);
    }
    if (have > kMaxSecretFileBytes) {
        reason = too_large();
        wipe(content);
        return SECRET_FILE_REFUSED;
    }
    content.resize(have);
    return SECRET_FILE_OK;
}

bool write_secret_file(const std::string& path, const char* what, const std::string& content, bool create_only,
                       std::string& reason) {
    reason.clear();
    SocketOwner fd(::open(path.c_str(), O_RDWR | kOpenFlags));
    bool writable = fd.get() >= 0;
    // A file its owner may not write can still be replaced.
    if (!writable && errno == EACCES) fd.reset(::open(path.c_str(), O_RDONLY | kOpenFlags));
    if (fd.get() < 0) {
        const int e = errno;
        if (e == ENOENT) return create_file(path, content, reason);
        reason = open_failure(e);
        return false;
    }
    if (create_only) {
        reason = "it exists already";
        return false;
    }
    reason = check_descriptor(fd.get(), path, what);
    if (!reason.empty()) return false;
    bool no_room = false;
    if (replace_by_rename(path, fd.get(), content, reason, &no_room)) return true;
    // A directory that takes no new file (mode 0500, say) still lets the file be rewritten.
    if (!no_room || !writable) return false;
    reason.clear();
    return write_committed(fd.get(), content, reason);
}

}  // namespace detail
}  // namespace QUV
