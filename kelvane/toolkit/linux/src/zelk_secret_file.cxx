// Files of secrets: opened so that nothing at their path can block or mislead the read, held
// against every other reader and writer for as long as a read and its write take, and replaced
// so that a crash at any point leaves the old or the new content whole.
#include "zelk/private/secret_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "zelk/private/connection_internal.h"
#include "zelk/private/log_macros.h"
#include "zelk/private/networking.h"

namespace QUV {
namespace detail {

namespace {

const char* const kSrc = "src/zelk_secret_file";
const int kOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
// What a temporary file's name adds to the file's: a mark of its own, so that no copy a user
// keeps beside the file (f.data.backup) reads as one, and the part mkostemp fills in.
const char* const kTempMark = ".tmp.";
const size_t kTempSuffix = 6;
// Creations that find another file appeared at the path look again this often.
const int kCreateRounds = 3;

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

// The files this process holds, by device and inode. A mutex of its own per file would have
// to outlive every path that names it; one set with one condition does for the few files a
// process has.
class HeldFiles {
public:
    static HeldFiles& instance() {
        // Never destroyed: a consumer may still hold a file while the process exits.
        static HeldFiles* files = new HeldFiles;
        return *files;
    }

    // False when `deadline_ms` (monotonic) passed while another holder had it.
    bool hold(dev_t dev, ino_t ino, long long deadline_ms) {
        const Id id(dev, ino);
        std::unique_lock<std::mutex> guard(m_lock);
        while (m_held.count(id) != 0) {
            const long long left_ms = deadline_ms - monotonic_ms();
            if (left_ms <= 0) return false;
            m_released.wait_for(guard, std::chrono::milliseconds(left_ms));
        }
        m_held.insert(id);
        return true;
    }

    void release(dev_t dev, ino_t ino) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_held.erase(Id(dev, ino));
        }
        m_released.notify_all();
    }

private:
    typedef std::pair<dev_t, ino_t> Id;
    std::mutex m_lock;
    std::condition_variable m_released;
    std::set<Id> m_held;
};

// 0 once `fd` holds its file's advisory lock, EWOULDBLOCK when `deadline_ms` passed first, else
// the error of a file system that keeps no such locks.
int lock_against_processes(int fd, long long deadline_ms) {
    long long pause_us = 200;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        const int e = errno;
        if (e == EINTR) continue;
        if (e != EWOULDBLOCK) return e;
        const long long left_ms = deadline_ms - monotonic_ms();
        if (left_ms <= 0) return EWOULDBLOCK;
        // Another process holds it for one read and write: short waits, growing a little.
        ::usleep(static_cast<useconds_t>(std::min(pause_us, left_ms * 1000)));
        pause_us = std::min<long long>(pause_us * 2, 20000);
    }
}

// Empty when a file of this kind may be held at all: a regular file of this user's.
std::string check_kind(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_uid != ::geteuid()) return "it is owned by another user (uid " + std::to_string(st.st_uid) + ")";
    return std::string();
}

// Empty when the open file may be used, else why not. Tightening a mode that lets others in is
// the only repair made (files of earlier versions were created that way), and it comes after
// every other check: a file with a second name is another file's content too, and keeps its
// mode.
std::string check_descriptor(int fd, const std::string& path, const char* what) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno_text(errno);
    std::string why = check_kind(st);
    if (!why.empty()) return why;
    if (st.st_nlink != 1) return "it has " + std::to_string(static_cast<unsigned long>(st.st_nlink)) + " links";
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

// The whole file from its start, one byte beyond the limit to see a file that grew.
bool read_all(int fd, std::string& content, std::string& reason) {
    content.resize(kMaxSecretFileBytes + 1);
    size_t have = 0;
    while (have < content.size()) {
        const ssize_t n = ::pread(fd, &content[have], content.size() - have, static_cast<off_t>(have));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            reason = errno_text(errno);
            wipe(content);
            return false;
        }
        have += static_cast<size_t>(n);
    }
    if (have > kMaxSecretFileBytes) {
        reason = too_large();
        wipe(content);
        return false;
    }
    content.resize(have);
    return true;
}

// `*done` counts the bytes written from the start, also when a later part fails.
bool pwrite_all(int fd, const char* data, size_t n, size_t* done) {
    *done = 0;
    while (*done < n) {
        const ssize_t w = ::pwrite(fd, data + *done, n - *done, static_cast<off_t>(*done));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) {
            errno = EIO;
            return false;
        }
        *done += static_cast<size_t>(w);
    }
    return true;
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

// `name` is one of the temporary files mkostemp makes for `base`: the base, the mark and six
// letters or digits.
bool is_temp_name(const char* name, const std::string& base) {
    const size_t mark = strlen(kTempMark);
    if (strlen(name) != base.size() + mark + kTempSuffix || base.compare(0, base.size(), name, base.size()) != 0 ||
        strncmp(name + base.size(), kTempMark, mark) != 0)
        return false;
    for (const char* p = name + base.size() + mark; *p; ++p)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9'))) return false;
    return true;
}

// Temporary files of `path` that a killed writer left beside it, each a copy of the secrets:
// the library's own names, a regular file of this user's with one name, which no writer at work
// holds (writers lock their temporary file from its start).
void remove_stale_temps(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory_of(path).c_str()), ::closedir);
    if (!dir) return;
    const int dir_fd = ::dirfd(dir.get());
    while (const struct dirent* entry = ::readdir(dir.get())) {
        if (!is_temp_name(entry->d_name, base)) continue;
        // Nothing but a regular file is opened: opening a device can do things of its own.
        struct stat seen, st, now;
        if (::fstatat(dir_fd, entry->d_name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !check_kind(seen).empty()) continue;
        SocketOwner fd(::openat(dir_fd, entry->d_name, O_RDONLY | kOpenFlags));
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino ||
            st.st_nlink != 1 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        // Still the file that was checked.
        if (::fstatat(dir_fd, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
            now.st_ino != st.st_ino)
            continue;
        if (::unlinkat(dir_fd, entry->d_name, 0) == 0)
            ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "Removed " << directory_of(path) << "/" << entry->d_name
                                                     << ", left by a writer of " << path << " that was stopped\n");
    }
}

// A new temporary file beside `path`, 0600, holding `content` on disk and locked, after the
// temporary files a killed writer left there are gone. False with `reason` (and nothing left
// behind) when it cannot be made; `*no_room` when the directory takes no new file.
bool make_temp(const std::string& path, const std::string& content, std::string& tmp, SocketOwner& fd,
               std::string& reason, bool* no_room) {
    if (content.size() > kMaxSecretFileBytes) {
        reason = "the new content is larger than " + std::to_string(kMaxSecretFileBytes) + " bytes";
        return false;
    }
    remove_stale_temps(path);
    tmp = path + kTempMark + std::string(kTempSuffix, 'X');
    fd.reset(::mkostemp(&tmp[0], O_CLOEXEC));
    if (fd.get() < 0) {
        reason = errno_text(errno);
        *no_room = true;
        return false;
    }
    // Locked at once, so that no other writer takes it for one left by a killed writer.
    ::flock(fd.get(), LOCK_EX | LOCK_NB);
    size_t done = 0;
    // Whatever the umask.
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0 || !pwrite_all(fd.get(), content.data(), content.size(), &done) ||
        ::fsync(fd.get()) != 0) {
        reason = errno_text(errno);
        ::unlink(tmp.c_str());
        fd.reset();
        return false;
    }
    return true;
}

// Holds the file this process has just made. Nobody takes it meanwhile, but its number may be
// one a holder of a removed file has closed and not yet let go: that holder is waited for.
bool hold_new(const struct stat& st) {
    return HeldFiles::instance().hold(st.st_dev, st.st_ino, monotonic_ms() + kSecretFileWaitMs);
}

}  // namespace

HeldSecretFile::HeldSecretFile(const std::string& path, const char* what)
    : m_path(path), m_what(what), m_fd(-1), m_writable(false), m_dev(0), m_ino(0) {}

HeldSecretFile::~HeldSecretFile() {
    release();
}

void HeldSecretFile::adopt(int fd, bool writable, const struct stat& st) {
    m_fd = fd;
    m_writable = writable;
    m_dev = st.st_dev;
    m_ino = st.st_ino;
}

void HeldSecretFile::release() {
    if (m_fd < 0) return;
    // The advisory lock ends with the descriptor, before waiters of this process are woken.
    ::close(m_fd);
    m_fd = -1;
    HeldFiles::instance().release(m_dev, m_ino);
}

SecretFileStatus HeldSecretFile::take(long long deadline_ms, std::string& content, std::string& reason) {
    release();
    content.clear();
    reason.clear();
    const long long deadline = deadline_ms != 0 ? deadline_ms : monotonic_ms() + kSecretFileWaitMs;
    for (;;) {
        bool writable = true;
        SocketOwner fd(::open(m_path.c_str(), O_RDWR | kOpenFlags));
        // A file its owner may not write can still be read, or replaced.
        if (fd.get() < 0 && (errno == EACCES || errno == EROFS)) {
            writable = false;
            fd.reset(::open(m_path.c_str(), O_RDONLY | kOpenFlags));
        }
        if (fd.get() < 0) {
            const int e = errno;
            reason = open_failure(e);
            return e == ENOENT ? SECRET_FILE_MISSING : SECRET_FILE_REFUSED;
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) {
            reason = errno_text(errno);
            return SECRET_FILE_REFUSED;
        }
        // Nothing is held that is not this user's own file.
        reason = check_kind(st);
        if (!reason.empty()) return SECRET_FILE_REFUSED;
        if (!HeldFiles::instance().hold(st.st_dev, st.st_ino, deadline)) {
            reason = "it is held by another consumer of this process";
            return SECRET_FILE_BUSY;
        }
        adopt(fd.release(), writable, st);
        const int locked = lock_against_processes(m_fd, deadline);
        if (locked == EWOULDBLOCK) {
            release();
            reason = "it is held by another process";
            return SECRET_FILE_BUSY;
        }
        if (locked != 0)
            ZELK_LOG_P(ZELK_LOG_WARN, kSrc, m_what << " " << m_path << " cannot be locked against other processes: "
                                                   << errno_text(locked) << "\n");
        // The holder before may have replaced the file by a rename: the hold counts only on the
        // file that the path names now.
        struct stat now;
        if (::lstat(m_path.c_str(), &now) != 0 || now.st_dev != m_dev || now.st_ino != m_ino) {
            release();
            if (monotonic_ms() < deadline) continue;
            reason = "it kept being replaced";
            return SECRET_FILE_BUSY;
        }
        reason = check_descriptor(m_fd, m_path, m_what);
        if (reason.empty() && read_all(m_fd, content, reason)) return SECRET_FILE_OK;
        release();
        return SECRET_FILE_REFUSED;
    }
}

bool HeldSecretFile::replace(const std::string& content, std::string& reason) {
    reason.clear();
    if (m_fd < 0) {
        reason = "it is not held";
        return false;
    }
    std::string tmp;
    SocketOwner fd;
    bool no_room = false;
    if (!make_temp(m_path, content, tmp, fd, reason, &no_room)) {
        // A directory that takes no new file (mode 0500, say) still lets the file be rewritten.
        if (!no_room || !m_writable) return false;
        reason.clear();
        return rewrite_in_place(content, reason);
    }
    struct stat st, now;
    bool ok = ::fstat(fd.get(), &st) == 0;
    if (!ok) reason = errno_text(errno);
    const bool held_new = ok && hold_new(st);
    // Outside this library the file may have been replaced all the same.
    if (ok && (::lstat(m_path.c_str(), &now) != 0 || now.st_dev != m_dev || now.st_ino != m_ino)) {
        reason = "it was replaced while being written";
        ok = false;
    }
    if (ok && !held_new) {
        reason = "its replacement is held elsewhere";
        ok = false;
    }
    if (ok && ::rename(tmp.c_str(), m_path.c_str()) != 0) {
        reason = errno_text(errno);
        ok = false;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        if (held_new) HeldFiles::instance().release(st.st_dev, st.st_ino);
        return false;
    }
    sync_directory(m_path);
    // The hold passes to the file that the path names now.
    release();
    adopt(fd.release(), true, st);
    return true;
}

// One write over the old content, never a truncation first: a shorter content (a counter given
// back, a shorter key) is padded with line breaks to the old length, which readers take for
// nothing after the last value, and the padding goes once the content is on disk. A write that
// fails or is cut short is undone the same way: the old bytes, padded over whatever of the new
// content went past them, and the padding cut once they are on disk.
bool HeldSecretFile::rewrite_in_place(const std::string& content, std::string& reason) {
    std::string old;
    if (!read_all(m_fd, old, reason)) return false;
    std::string padded = content;
    if (padded.size() < old.size()) padded.append(old.size() - padded.size(), '\n');
    size_t done = 0;
    const bool ok = pwrite_all(m_fd, padded.data(), padded.size(), &done) && ::fsync(m_fd) == 0;
    const int e = errno;
    if (ok) {
        if (padded.size() > content.size() && ::ftruncate(m_fd, static_cast<off_t>(content.size())) == 0)
            ::fsync(m_fd);
    } else {
        // The old counter with the new one's extra digits after it would be a counter of its own.
        const size_t old_size = old.size();
        if (done > old.size()) old.append(done - old.size(), '\n');
        size_t undone = 0;
        if (pwrite_all(m_fd, old.data(), std::min(done, old.size()), &undone) && ::fsync(m_fd) == 0 &&
            done > old_size && ::ftruncate(m_fd, static_cast<off_t>(old_size)) == 0)
            ::fsync(m_fd);
        reason = errno_text(e);
    }
    wipe(old);
    wipe(padded);
    return ok;
}

SecretFileStatus HeldSecretFile::create(const std::string& content, std::string& reason) {
    release();
    reason.clear();
    std::string tmp;
    SocketOwner fd;
    bool no_room = false;
    if (!make_temp(m_path, content, tmp, fd, reason, &no_room)) return SECRET_FILE_REFUSED;
    struct stat st;
    const bool made = ::fstat(fd.get(), &st) == 0;
    if (!made || !hold_new(st)) {
        reason = made ? "it is held elsewhere" : errno_text(errno);
        ::unlink(tmp.c_str());
        return SECRET_FILE_REFUSED;
    }
    adopt(fd.release(), true, st);
    // Only where nothing is: a file that appeared meanwhile is another writer's.
    int rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, m_path.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without that kind of rename: look first.
        struct stat there;
        if (::lstat(m_path.c_str(), &there) == 0) {
            errno = EEXIST;
        } else {
            rc = ::rename(tmp.c_str(), m_path.c_str());
        }
    }
    if (rc != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        release();
        // ENOENT: another writer took the temporary file for a stale one; look again.
        if (e == EEXIST || e == ENOENT) {
            reason = "it appeared while being created";
            return SECRET_FILE_BUSY;
        }
        reason = errno_text(e);
        return SECRET_FILE_REFUSED;
    }
    sync_directory(m_path);
    return SECRET_FILE_OK;
}

SecretFileStatus read_secret_file(const std::string& path, const char* what, std::string& content,
                                  std::string& reason, long long deadline_ms) {
    HeldSecretFile file(path, what);
    return file.take(deadline_ms, content, reason);
}

bool write_secret_file(const std::string& path, const char* what, const std::string& content, bool create_only,
                       std::string& reason) {
    HeldSecretFile file(path, what);
    std::string old;
    for (int round = 0; round < kCreateRounds; ++round) {
        const SecretFileStatus found = file.take(0, old, reason);
        wipe(old);
        if (found == SECRET_FILE_OK) {
            if (create_only) {
                reason = "it exists already";
                return false;
            }
            return file.replace(content, reason);
        }
        if (found != SECRET_FILE_MISSING) return false;
        const SecretFileStatus made = file.create(content, reason);
        if (made != SECRET_FILE_BUSY) return made == SECRET_FILE_OK;
    }
    return false;
}

}  // namespace detail
}  // namespace QUV
