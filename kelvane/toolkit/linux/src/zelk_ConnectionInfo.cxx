// One candidate server with its credentials, passcodes, and its counter and session files.
#include "zelk/ConnectionInfo.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/hmac.h>
#include <cryptopp/misc.h>
#include <cryptopp/sha.h>

#include "zelk/ConsumerConnection.h"
#include "zelk/private/log_macros.h"
#include "zelk/sys/networking.h"

namespace QUV {

namespace {

const char* const kSrc = "src/zelk_ConnectionInfo";

// Replaces the file's content so that a crash leaves the old or the new file, never a part of
// one: a temporary file beside it (created 0600 whatever the umask) is written, flushed to disk
// and renamed over the old one. Renaming replaces a symbolic link instead of following it.
bool write_whole_file(const std::string& path, const std::string& content) {
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    const char* p = content.data();
    size_t left = content.size();
    while (ok && left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

std::string octal_mode(unsigned mode) {
    char buff[8];
    snprintf(buff, sizeof buff, "%04o", mode);
    return buff;
}

enum ReadResult { READ_OK, READ_FAILED, READ_EXPOSED };

// Reads a file of secrets, named `what` in the record of a refusal. A symbolic link is not
// followed, and a file that others can read is refused: its content may already be known.
ReadResult read_secret_file(const std::string& path, const char* what, std::string& content) {
    content.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return READ_FAILED;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return READ_FAILED;
    }
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        ::close(fd);
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                   what << " " << path << " is readable by others (mode " << octal_mode(st.st_mode & 07777)
                        << "), refusing it\n");
        return READ_EXPOSED;
    }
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
    return ok ? READ_OK : READ_FAILED;
}

// A decimal counter with an optional sign and nothing after the digits, within 64 bits.
bool parse_counter(const std::string& text, int64_t* value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || errno == ERANGE) return false;
    if (!(text[0] == '-' || text[0] == '+' || (text[0] >= '0' && text[0] <= '9'))) return false;
    *value = static_cast<int64_t>(v);
    return true;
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
    const ReadResult r = read_secret_file(counter_file, "OTP counter file", content);
    if (r == READ_EXPOSED) return false;
    if (r != READ_OK) {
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
    if (key_out.empty() || counter_str.empty()) return false;
    // Read as 0, a damaged counter would make passcodes the service has already seen.
    int64_t unused = 0;
    if (!parse_counter(counter_str, &unused)) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Malformed OTP counter file " << counter_file << "\n");
        key_out.clear();
        counter_str.clear();
        return false;
    }
    return true;
}

bool ConnectionInfo::read_counter_file(std::string& key_out, int64_t& counter_value) const {
    std::string text;
    bool ok = read_counter_file(key_out, text);
    counter_value = 0;
    parse_counter(text, &counter_value);
    return ok;
}

std::string ConnectionInfo::generate_otp(int64_t cur_counter, int64_t& new_counter) const {
    unsigned char counter_bytes[8];
    const uint64_t v = static_cast<uint64_t>(cur_counter);
    for (int i = 0; i < 8; ++i) counter_bytes[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
    std::string mac_key;
    // The decoder skips what is not a hexadecimal digit.
    CryptoPP::StringSource(key, true, new CryptoPP::HexDecoder(new CryptoPP::StringSink(mac_key)));
    if (mac_key.size() > static_cast<size_t>(OTP_KEY_HEX_LEN)) mac_key.resize(OTP_KEY_HEX_LEN);
    CryptoPP::HMAC<CryptoPP::SHA512> mac(reinterpret_cast<const CryptoPP::byte*>(mac_key.data()), mac_key.size());
    if (!mac_key.empty()) CryptoPP::SecureWipeBuffer(reinterpret_cast<CryptoPP::byte*>(&mac_key[0]), mac_key.size());
    std::string otp;
    otp.reserve(OTP_LEN);
    CryptoPP::StringSource(counter_bytes, sizeof counter_bytes, true,
                           new CryptoPP::HashFilter(mac, new CryptoPP::HexEncoder(new CryptoPP::StringSink(otp), true)));
    // Two's complement step, so the largest counter wraps instead of overflowing.
    new_counter = static_cast<int64_t>(v + 1);
    ZELK_DEBUG_P(DEB_APP, kSrc, "Generated OTP ******** for counter " << cur_counter << "\n");
    return otp;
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
    const ReadResult r = read_secret_file(session_file, "OTP session file", content);
    if (r == READ_EXPOSED) return false;
    if (r != READ_OK) {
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
