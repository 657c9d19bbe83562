#include "zelk/ConnectionInfo.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zelk/private/log_macros.h"
#include "zelk/sys/networking.h"

namespace QUV {

namespace {

const char* const kSrc = "src/zelk_ConnectionInfo";

// Replaces the file's content; a new file is readable and writable by its owner only, an
// existing one keeps its permissions.
bool write_whole_file(const std::string& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const char* p = content.data();
    size_t left = content.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    return ok;
}

bool read_whole_file(const std::string& path, std::string& content) {
    content.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buff[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buff, sizeof buff);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        content.append(buff, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits at the first newline, stopping at a line's end or the end of the text.
bool next_line(const std::string& text, size_t& pos, std::string& line) {
    line.clear();
    if (pos >= text.size()) return false;
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
        line.assign(text, pos, std::string::npos);
        pos = text.size();
    } else {
        line.assign(text, pos, nl - pos);
        pos = nl + 1;
    }
    return true;
}

}  // namespace

int ConnectionInfo::resolve(unsigned int* ip, unsigned short* port) const {
    unsigned int addr = 0;
    unsigned short p = 0;
    int rc = sys_parse_ip_port(host.c_str(), &addr, &p, RT_DEFAULT_CONSUMER_PORT);
    if (rc != 0) return rc;
    *ip = addr;
    *port = p;
    return 0;
}

bool ConnectionInfo::write_counter_file(const char* key_text, const char* counter_cstr) const {
    std::string content(key_text ? key_text : "");
    content += '\n';
    content += counter_cstr ? counter_cstr : "";
    if (!write_whole_file(counter_file, content)) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Unable to write OTP counter file " << counter_file << "\n");
        return false;
    }
    return true;
}

bool ConnectionInfo::write_counter_file(const char* key_text, int64_t counter_value) const {
    return write_counter_file(key_text, std::to_string(counter_value).c_str());
}

bool ConnectionInfo::read_counter_file(std::string& key_out, std::string& counter_str) const {
    key_out.clear();
    counter_str.clear();
    std::string content;
    if (!read_whole_file(counter_file, content)) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Unable to read OTP counter file " << counter_file << "\n");
        return false;
    }
    size_t nl = content.find('\n');
    if (nl == std::string::npos || nl + 1 == content.size()) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Malformed OTP counter file " << counter_file << "\n");
        return false;
    }
    key_out.assign(content, 0, nl);
    if (!key_out.empty() && key_out[key_out.size() - 1] == '\r') key_out.erase(key_out.size() - 1);
    size_t b = nl + 1;
    size_t e = content.size();
    while (b < e && is_ws(content[b])) ++b;
    while (e > b && is_ws(content[e - 1])) --e;
    counter_str.assign(content, b, e - b);
    return !key_out.empty() && !counter_str.empty();
}

bool ConnectionInfo::read_counter_file(std::string& key_out, int64_t& counter_value) const {
    std::string text;
    bool ok = read_counter_file(key_out, text);
    // strtoll saturates at the 64-bit limits and reads a text without digits as 0.
    counter_value = static_cast<int64_t>(strtoll(text.c_str(), nullptr, 10));
    return ok;
}

bool ConnectionInfo::write_session_file(const std::string& otp_auth_token, const std::string& otp_quvsession_id,
                                        const std::string& otp_expire_datetime) const {
    std::string content = otp_auth_token;
    content += '\n';
    content += otp_quvsession_id;
    content += '\n';
    content += otp_expire_datetime;
    if (!write_whole_file(session_file, content)) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Unable to write to " << file_name << "-Session.data\n");
        return false;
    }
    return true;
}

bool ConnectionInfo::read_session_file(std::string& otp_auth_token, std::string& otp_quvsession_id,
                                       std::string& otp_expire_datetime) const {
    std::string content;
    if (!read_whole_file(session_file, content)) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Unable to read " << file_name << "-Session.data\n");
        return false;
    }
    size_t pos = 0;
    next_line(content, pos, otp_auth_token);
    next_line(content, pos, otp_quvsession_id);
    next_line(content, pos, otp_expire_datetime);
    if (otp_auth_token.empty() || otp_quvsession_id.empty() || otp_expire_datetime.empty()) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Value in " << file_name << "-Session.data is empty\n");
        return false;
    }
    return true;
}

}  // namespace QUV
