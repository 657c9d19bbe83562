// Post-office messages: subject, sender and body, and their datagram encoding.
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "zelk/os_utils.h"
#include "zelk/private/PostOfficeMessage.h"
#include "zelk/private/log_macros.h"
#include "zelk/private/logger_internal.h"

namespace QUV {
namespace detail {
namespace postoffice {

namespace {

const char* const kSrc = "src/zelk_PostOffice";

// The six texts in their order on the wire.
std::string Message::* const kFields[6] = {&Message::dest_app, &Message::dest_pid, &Message::src_app,
                                           &Message::src_pid,  &Message::subject,  &Message::body};

// The text form of a message as a record shows it: each text escaped and cut, since a reply the
// bus builds repeats what another process sent.
std::string loggable(const Message& msg) {
    return "m: " + echo_for_log(msg.dest_app) + ":" + echo_for_log(msg.dest_pid) + "|" + echo_for_log(msg.src_app) +
           ":" + echo_for_log(msg.src_pid) + "[" + echo_for_log(msg.subject) + "] " + echo_for_log(msg.body);
}

}  // namespace

int Message::encode(void* buffer, int buffer_size, int* written) const {
    // Summed in 64 bits: six texts near their own limits cannot wrap the total.
    uint64_t size = 12;
    for (std::string Message::* f : kFields) size += (this->*f).size();
    if (size > static_cast<uint64_t>(MAX_SIZE) || size > static_cast<uint64_t>(buffer_size < 0 ? 0 : buffer_size)) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Unable to write message of size:" << size << loggable(*this) << "\n");
        return -1;
    }
    unsigned char* p = static_cast<unsigned char*>(buffer);
    for (std::string Message::* f : kFields) {
        const std::string& s = this->*f;
        *p++ = static_cast<unsigned char>(s.size() >> 8);
        *p++ = static_cast<unsigned char>(s.size() & 0xFF);
        if (!s.empty()) memcpy(p, s.data(), s.size());
        p += s.size();
    }
    *written = static_cast<int>(size);
    return 0;
}

bool Message::parse(const void* data, int size) {
    if (size < 0 || size > MAX_SIZE) return false;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    const unsigned char* end = p + size;
    for (std::string Message::* f : kFields) {
        if (end - p < 2) return false;
        size_t n = (static_cast<size_t>(p[0]) << 8) | p[1];
        if (static_cast<size_t>(end - p) - 2 < n) return false;
        (this->*f).assign(reinterpret_cast<const char*>(p + 2), n);
        p += n + 2;
    }
    if (p != end) return false;
    for (char& c : subject) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    for (char& c : dest_app) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return true;
}

int Message::decode(const void* data, int size) {
    if (parse(data, size)) return 0;
    size_t dump = size < 0 ? 0 : static_cast<size_t>(size);
    ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "PostOfffice: decode msg: " << hex_dump(data, dump) << "\n");
    return -1;
}

std::ostream& operator<<(std::ostream& os, const Message& msg) {
    return os << "m: " << msg.dest_app << ":" << msg.dest_pid << "|" << msg.src_app << ":" << msg.src_pid << "["
              << msg.subject << "] " << msg.body;
}

bool is_addressed_to(const Message& msg, int pid, const std::string& app_name) {
    if (!msg.dest_pid.empty() && msg.dest_pid[0] == '*')
        return (!msg.dest_app.empty() && msg.dest_app[0] == '*') || msg.dest_app == app_name;
    // Read as strtol with base 0 reads: "0x4d2" and "1234abc" both name process 1234.
    long target = strtol(msg.dest_pid.c_str(), nullptr, 0);
    return target == static_cast<long>(pid);
}

bool split_address(const std::string& to, std::string* pid, std::string* app) {
    size_t colon = to.find(':');
    if (colon == std::string::npos) return false;
    pid->assign(to, 0, colon);
    app->assign(to, colon + 1, std::string::npos);
    return true;
}

}  // namespace postoffice
}  // namespace detail
}  // namespace QUV
