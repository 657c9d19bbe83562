#ifndef ZELK_CONNECTIONINFO_H
#define ZELK_CONNECTIONINFO_H

#include <stdint.h>

#include <string>

#include "zelk/export.h"

namespace QUV {

// Port of a server entry whose host names none.
const unsigned short RT_DEFAULT_CONSUMER_PORT = 6681;

// One candidate data server with the credentials to use on it. A plain value: copies are
// independent.
class ZELK_API ConnectionInfo {
public:
    ConnectionInfo() : machine_account(false) {}

    bool is_workstation_connection() const { return host == "&workstation&"; }
    bool is_otp_connection() const { return !key.empty(); }
    bool is_oauth_connection() const { return !oauth_access_token.empty(); }

    // Looks the host up again on every call ("name[:port]", default port 6681); 0 with the
    // address and port in host byte order, or the look-up's code with both untouched.
    int resolve(unsigned int* ip, unsigned short* port) const;

    // The passcode for `cur_counter` under this entry's key (upper-case hex of HMAC-SHA-512 over
    // the counter's 8 big-endian bytes); `new_counter` is the next counter.
    std::string generate_otp(int64_t cur_counter, int64_t& new_counter) const;

    // Passcode counter file: the key, a newline and the counter, created for the owner only.
    bool write_counter_file(const char* key, const char* counter_cstr) const;
    bool write_counter_file(const char* key, int64_t counter) const;
    bool read_counter_file(std::string& key, std::string& counter_str) const;
    bool read_counter_file(std::string& key, int64_t& counter) const;

    // Passcode session file: token, session id and expiry on three lines.
    bool write_session_file(const std::string& otp_auth_token, const std::string& otp_quvsession_id,
                            const std::string& otp_expire_datetime) const;
    bool read_session_file(std::string& otp_auth_token, std::string& otp_quvsession_id,
                           std::string& otp_expire_datetime) const;

    std::string user;
    std::string serial;
    std::string passwd;
    std::string host;
    std::string oauth_access_token;
    std::string key;
    std::string file_name;
    std::string counter;
    std::string counter_file;
    std::string session_file;
    bool machine_account;
};

}  // namespace QUV

#endif
