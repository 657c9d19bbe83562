#ifndef ZELK_PRIVATE_SECRET_FILE_H
#define ZELK_PRIVATE_SECRET_FILE_H

// Files that hold secrets and the passcode counter (the counter file and the session file of a
// passcode server), read and written so that nothing found at their path can block a login,
// mislead it, or make it send a passcode again. Not part of any interface.

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace QUV {

class ConnectionInfo;

namespace detail {

// Largest file of secrets that is read; a larger one is refused unread.
const size_t kMaxSecretFileBytes = 65536;

enum SecretFileStatus {
    SECRET_FILE_OK,
    // Nothing at the path (for a session file also: one without all three values).
    SECRET_FILE_MISSING,
    // Something is there that is not used and never written over: a symbolic link, no regular
    // file, another user's, too large, unreadable or malformed.
    SECRET_FILE_REFUSED,
};

// Reads the whole file at `path`. It is opened without following a symbolic link and without
// waiting for a writer, and checked through its descriptor before a byte is read: a regular file
// of this user of at most kMaxSecretFileBytes. One that others may read or write has its mode
// tightened to 0600 through the descriptor, with a warning naming `what` and the path. `reason`
// says why a file is missing or refused.
SecretFileStatus read_secret_file(const std::string& path, const char* what, std::string& content,
                                  std::string& reason);

// Makes `content` the whole of the file at `path`. An existing file must pass the checks of a
// read; it is replaced through a temporary file and a rename when its directory takes new files,
// else rewritten in place through the descriptor that was checked. A new file is created 0600
// with O_EXCL; with `create_only` an existing file is refused. Either way the first line break
// is written last, so that a crash leaves the old content or a file without line break (which
// reads as malformed), never an older counter. False with `reason` when nothing was written.
bool write_secret_file(const std::string& path, const char* what, const std::string& content, bool create_only,
                       std::string& reason);

// The counter file of a server entry: its key and counter, as text and as a number. A file
// whose content is malformed (no counter after the key, an empty part, a counter that is no
// decimal number within 64 bits) is refused. Every failure is logged with the file and reason.
SecretFileStatus read_counter_file(const ConnectionInfo& ci, std::string& key, std::string& counter_text,
                                   int64_t& counter);
// Writes key and counter; false, logged with the file and reason, when it cannot.
bool write_counter_file(const ConnectionInfo& ci, const std::string& key, const std::string& counter_text,
                        bool create_only);

// The session file of a server entry: token, session id and expiry. The outputs keep their
// values when the file is missing or refused.
SecretFileStatus read_session_file(const ConnectionInfo& ci, std::string& token, std::string& session_id,
                                   std::string& expiry);

}  // namespace detail

}  // namespace QUV

#endif
