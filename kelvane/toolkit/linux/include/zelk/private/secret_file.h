#ifndef ZELK_PRIVATE_SECRET_FILE_H
#define ZELK_PRIVATE_SECRET_FILE_H

// Files that hold secrets and the passcode counter (the counter file and the session file of a
// passcode server), read and written so that nothing found at their path can block a login,
// mislead it, or make it send a passcode again. Not part of any interface.

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace QUV {

class ConnectionInfo;

namespace detail {

// Largest file of secrets that is read or written; a larger one is refused unread.
const size_t kMaxSecretFileBytes = 65536;

// How long a file held by another reader or writer is waited for when no login budget bounds
// the wait.
const long long kSecretFileWaitMs = 10000;

enum SecretFileStatus {
    SECRET_FILE_OK,
    // Nothing at the path (for a session file also: one without all three values).
    SECRET_FILE_MISSING,
    // Something is there that is not used and never written over: a symbolic link, no regular
    // file, another user's, one with more than one name, too large, unreadable or malformed.
    SECRET_FILE_REFUSED,
    // Held by another consumer or process past the time allowed for the wait.
    SECRET_FILE_BUSY,
    // Read, but the new content could not be written (the file is as it was).
    SECRET_FILE_UNWRITTEN,
};

// One file of secrets held for a read and the writes that depend on it: no other consumer of
// this process (which hold files by their device and inode) and no other process (through an
// advisory lock on the file) reads or writes it meanwhile. A replacement of the file by a rename
// passes the hold on to the new file. Released when the object ends.
class HeldSecretFile {
public:
    // `what` names the file in records ("OTP counter file").
    HeldSecretFile(const std::string& path, const char* what);
    ~HeldSecretFile();

    // Opens the file at the path without following a symbolic link and without waiting for a
    // writer, waits until `deadline_ms` (monotonic; 0: kSecretFileWaitMs from now) for other
    // holders, then checks it through its descriptor before a byte is read: a regular file of
    // this user with one name and at most kMaxSecretFileBytes. One that others may read or
    // write has its mode tightened to 0600, with a warning naming the file. OK with the whole
    // content; else `reason` says why it is missing, refused or busy.
    SecretFileStatus take(long long deadline_ms, std::string& content, std::string& reason);

    // Makes `content` the whole of the held file. Replaced through a temporary file and a
    // rename where the directory takes new files, else rewritten in place through the held
    // descriptor in one write over the old content; either way a write stopped at any point
    // leaves the old or the new content whole. Temporary files that a killed writer left
    // beside the file are removed first. False with `reason` when the file was not changed.
    bool replace(const std::string& content, std::string& reason);

    // Makes a new file of `content` (mode 0600) at the path, which take() found empty; it
    // appears whole or not at all, and is held afterwards. SECRET_FILE_BUSY when another file
    // appeared at the path meanwhile (take it then), SECRET_FILE_REFUSED with `reason` when
    // none can be made.
    SecretFileStatus create(const std::string& content, std::string& reason);

    void release();
    bool held() const { return m_fd >= 0; }

private:
    HeldSecretFile(const HeldSecretFile&) = delete;
    HeldSecretFile& operator=(const HeldSecretFile&) = delete;

    // Takes `fd`, open on the file `st` describes and held in this process, as the held file.
    void adopt(int fd, bool writable, const struct stat& st);
    bool rewrite_in_place(const std::string& content, std::string& reason);

    const std::string m_path;
    const char* const m_what;
    int m_fd;
    bool m_writable;
    dev_t m_dev;
    ino_t m_ino;
};

// Reads the whole file at `path` under a hold, as HeldSecretFile::take does.
SecretFileStatus read_secret_file(const std::string& path, const char* what, std::string& content,
                                  std::string& reason, long long deadline_ms = 0);

// Makes `content` the whole of the file at `path` under a hold: an existing file must pass the
// checks of a read and is replaced as HeldSecretFile::replace does, a missing one is created
// 0600; with `create_only` an existing file is refused. False with `reason` when nothing was
// written.
bool write_secret_file(const std::string& path, const char* what, const std::string& content, bool create_only,
                       std::string& reason);

// The counter after `counter`, in two's complement so that the largest wraps.
inline int64_t next_counter(int64_t counter) {
    return static_cast<int64_t>(static_cast<uint64_t>(counter) + 1);
}

// The counter file of a server entry: its key and counter, as text and as a number. A file
// whose content is malformed (no counter after the key, an empty part, a counter that is no
// decimal number within 64 bits) is refused. Every failure is logged with the file and reason.
SecretFileStatus read_counter_file(const ConnectionInfo& ci, std::string& key, std::string& counter_text,
                                   int64_t& counter);
// Writes key and counter; false, logged with the file and reason, when it cannot.
bool write_counter_file(const ConnectionInfo& ci, const std::string& key, const std::string& counter_text,
                        bool create_only);

// Takes the next counter of the counter file: reads key and counter and moves the file one
// past that counter, as one step under the file's hold, so that no other consumer or process
// gets the same counter. Waits for other holders until `deadline_ms` (as HeldSecretFile::take).
// Failures are logged; SECRET_FILE_UNWRITTEN when the file could not be moved on.
SecretFileStatus take_counter(const ConnectionInfo& ci, long long deadline_ms, std::string& key, int64_t& counter);
// Gives back a counter whose passcode never left: the file, moved to `counter` + 1 by
// take_counter, goes back to `counter` under the file's hold, unless it moved on meanwhile or
// now holds another key. True when it went back.
bool give_back_counter(const ConnectionInfo& ci, long long deadline_ms, const std::string& key, int64_t counter);

// The session file of a server entry: token, session id and expiry. The outputs keep their
// values when the file is missing, refused or busy.
SecretFileStatus read_session_file(const ConnectionInfo& ci, std::string& token, std::string& session_id,
                                   std::string& expiry, long long deadline_ms = 0);

}  // namespace detail

}  // namespace QUV

#endif
