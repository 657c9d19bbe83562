#ifndef ZELK_PRIVATE_POSTOFFICEMESSAGE_H
#define ZELK_PRIVATE_POSTOFFICEMESSAGE_H

// The bus datagram and the bounds of the post office; not part of the library's interface.

#include <stddef.h>

#include <ostream>
#include <string>

namespace QUV {
namespace detail {
namespace postoffice {

// One bus datagram: six texts, each a big-endian 16-bit length and its bytes, nothing else.
struct Message {
    static constexpr int MAX_SIZE = 5000;

    std::string dest_app;
    std::string dest_pid;
    std::string src_app;
    std::string src_pid;
    std::string subject;
    std::string body;

    // Returns 0 with the datagram's size, or -1 (logged) when it would exceed MAX_SIZE or the buffer.
    int encode(void* buffer, int buffer_size, int* written) const;
    // Returns 0, or -1 (logged with a dump) for a datagram of the wrong shape or over MAX_SIZE.
    // On success the subject is upper-cased and the destination application lower-cased.
    int decode(const void* data, int size);
    // decode() without the record: false for a datagram that decode() refuses.
    bool parse(const void* data, int size);
};

// "m: dest_app:dest_pid|src_app:src_pid[subject] body"
std::ostream& operator<<(std::ostream& os, const Message& msg);

// Whether a decoded message is for the process `pid` named `app_name`.
bool is_addressed_to(const Message& msg, int pid, const std::string& app_name);

// Splits "pid:application" at the first ':'; false when there is none.
bool split_address(const std::string& to, std::string* pid, std::string* app);

// A local sender must not be able to make the process hold threads or memory without limit.
constexpr size_t kMaxDeliveryThreads = 4;
constexpr size_t kMaxPendingThreaded = 256;
constexpr size_t kMaxQueuedForDispatch = 1024;

}  // namespace postoffice
}  // namespace detail
}  // namespace QUV

#endif
