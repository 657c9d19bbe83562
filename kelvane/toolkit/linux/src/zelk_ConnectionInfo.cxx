// One candidate server with its credentials, passcodes, and its counter and session files.
#include "zelk/ConnectionInfo.h"

#include <errno.h>
#include <stdlib.h>

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/hmac.h>
#include <cryptopp/misc.h>
#include <cryptopp/sha.h>

#include "zelk/ConsumerConnection.h"
#include "zelk/private/connection_internal.h"
#include "zelk/private/log_macros.h"
#include "zelk/private/secret_file.h"
#include "zelk/sys/networking.h"

namespace QUV {

namespace {

const char* const kSrc = "src/zelk_ConnectionInfo";
const char* const kCounterFile = "OTP counter file";
const char* const kSessionFile = "OTP session file";

// A decimal counter with an optional sign and nothing after the digits, within 64 bits.
bool parse_counter(const std::string& text, int64_t* value) {
    if (text.empty()) return false;
    // strtoll sets errno on overflow but does not reset it on success, so an ERANGE left by an
    // earlier call would make a good number look out of range.
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    // Refuses text without digits, text with something after them such as "12x", and a number
    // beyond 64 bits, which strtoll would otherwise clamp to the nearest limit.
    if (end == text.c_str() || *end != '\0' || errno == ERANGE) return false;
    // strtoll skips leading white space, so " 12" gets past the checks above; the first character
    // must itself be a sign or a digit.
    if (!(text[0] == '-' || text[0] == '+' || (text[0] >= '0' && text[0] <= '9'))) return false;
    *value = static_cast<int64_t>(v);
    return true;
}

// A fixed set of characters, so that trimming does not depend on the locale as isspace would.
bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits at the first newline, stopping at a line's end or the end of the text.
bool next_line(const std::string& text, size_t& pos, std::string& line) {
    // Cleared before the end test, so a call past the end leaves an empty string.
    // read_session_file ignores the return value and relies on this to notice missing lines.
    line.clear();
    if (pos >= text.size()) return false;
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
        line.assign(text, pos, std::string::npos);
        pos = text.size();
    } else {
        line.assign(text, pos, nl - pos);
        // Moves past the line break. With "a\nb" the calls give "a" with pos 2, then "b" with pos
        // 3, then false; a single break at the end of the text therefore adds no empty last line.
        pos = nl + 1;
    }
    return true;
}

}  // namespace

// Writes to ip and port only on success; on failure the caller's values stay as they were and the
// nonzero code of the lookup is returned.
int ConnectionInfo::resolve(unsigned int* ip, unsigned short* port) const {
    unsigned int addr = 0;
    unsigned short p = 0;
    int rc = sys_parse_ip_port(host.c_str(), &addr, &p, RT_DEFAULT_CONSUMER_PORT);
    if (rc != 0) return rc;
    *ip = addr;
    *port = p;
    return 0;
}

// Null arguments become empty strings, because a std::string must not be built from a null
// pointer. The create_only argument is passed as false.
bool ConnectionInfo::write_counter_file(const char* key_text, const char* counter_cstr) const {
    return detail::write_counter_file(*this, key_text ? key_text : "", counter_cstr ? counter_cstr : "", false);
}

// Writes the number in plain decimal, a form that parse_counter accepts for the whole 64-bit
// range, negative values included.
bool ConnectionInfo::write_counter_file(const char* key_text, int64_t counter_value) const {
    return write_counter_file(key_text, std::to_string(counter_value).c_str());
}

// The parsed number is dropped, but the parsing still counts: a file whose counter is not a
// decimal number makes this return false as well.
bool ConnectionInfo::read_counter_file(std::string& key_out, std::string& counter_str) const {
    int64_t unused = 0;
    return detail::read_counter_file(*this, key_out, counter_str, unused) == detail::SECRET_FILE_OK;
}

bool ConnectionInfo::read_counter_file(std::string& key_out, int64_t& counter_value) const {
    std::string text;
    bool ok = read_counter_file(key_out, text);
    // parse_counter leaves its output alone when it fails, so the value is set beforehand. As 0
    // can also be a real counter, callers must go by the returned bool and not by the number.
    counter_value = 0;
    parse_counter(text, &counter_value);
    return ok;
}

// The passcode is the HMAC-SHA-512 of the counter, keyed with the decoded hexadecimal key and
// written as upper-case hexadecimal digits. Nothing is stored here: the counter to use next only
// goes out through new_counter, and keeping it is up to the caller.
std::string ConnectionInfo::generate_otp(int64_t cur_counter, int64_t& new_counter) const {
    unsigned char counter_bytes[8];
    const uint64_t v = static_cast<uint64_t>(cur_counter);
    // Most significant byte first: the shift runs from 56 down to 0, so counter 258 gives six zero
    // bytes, then 1 and 2. The unsigned copy keeps the shifts well defined for a negative counter.
    for (int i = 0; i < 8; ++i) counter_bytes[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
    std::string mac_key;
    // The decoder skips what is not a hexadecimal digit.
    CryptoPP::StringSource(key, true, new CryptoPP::HexDecoder(new CryptoPP::StringSink(mac_key)));
    if (mac_key.size() > static_cast<size_t>(OTP_KEY_HEX_LEN)) mac_key.resize(OTP_KEY_HEX_LEN);
    CryptoPP::HMAC<CryptoPP::SHA512> mac(reinterpret_cast<const CryptoPP::byte*>(mac_key.data()), mac_key.size());
    // The HMAC object took in the key when it was constructed, so the decoded copy can be erased
    // before the passcode is made. The test for emptiness keeps &mac_key[0] from being taken on an
    // empty string.
    if (!mac_key.empty()) CryptoPP::SecureWipeBuffer(reinterpret_cast<CryptoPP::byte*>(&mac_key[0]), mac_key.size());
    std::string otp;
    otp.reserve(OTP_LEN);
    // Passing true pumps all the input in the constructor, so otp is complete when this statement
    // ends. Each filter owns and deletes the one attached to it, whereas mac is only referred to
    // and must outlive the chain.
    CryptoPP::StringSource(counter_bytes, sizeof counter_bytes, true,
                           new CryptoPP::HashFilter(mac, new CryptoPP::HexEncoder(new CryptoPP::StringSink(otp), true)));
    new_counter = detail::next_counter(cur_counter);
    // The record names the counter but masks the passcode, which must not reach the log.
    ZELK_DEBUG_P(DEB_APP, kSrc, "Generated OTP ******** for counter " << cur_counter << "\n");
    return otp;
}

bool ConnectionInfo::write_session_file(const std::string& otp_auth_token, const std::string& otp_quvsession_id,
                                        const std::string& otp_expire_datetime) const {
    // Three values separated by line breaks, in the order in which detail::read_session_file takes
    // them back; a change to one side needs the same change to the other.
    std::string content = otp_auth_token;
    content += '\n';
    content += otp_quvsession_id;
    content += '\n';
    content += otp_expire_datetime;
    std::string reason;
    const bool ok = detail::write_secret_file(session_file, kSessionFile, content, false, reason);
    // content holds a copy of the token, so it is wiped before the result is looked at, on success
    // and failure alike.
    detail::wipe(content);
    if (!ok) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Unable to write to " << file_name << "-Session.data\n");
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, kSessionFile << " " << session_file << " not written: " << reason << "\n");
    }
    return ok;
}

bool ConnectionInfo::read_session_file(std::string& otp_auth_token, std::string& otp_quvsession_id,
                                       std::string& otp_expire_datetime) const {
    // Busy, refused and missing all become false here; a caller that must tell them apart needs
    // the status of the detail function.
    return detail::read_session_file(*this, otp_auth_token, otp_quvsession_id, otp_expire_datetime) ==
           detail::SECRET_FILE_OK;
}

namespace detail {

namespace {

// What the owner of a counter file that cannot be used can do about it.
const char* const kRefetch =
    "; fetch the key and counter again with get_key_and_counter and set them with force_input";

// Logs why a counter file could not be taken; `status` is not SECRET_FILE_OK.
void log_unusable(const ConnectionInfo& ci, SecretFileStatus status, const std::string& reason) {
    if (status == SECRET_FILE_MISSING) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Unable to read OTP counter file " << ci.counter_file << "\n");
    } else if (status == SECRET_FILE_BUSY) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, kCounterFile << " " << ci.counter_file << " busy: " << reason << "\n");
    } else {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, kCounterFile << " " << ci.counter_file << " refused: " << reason << "\n");
    }
}

// found is a fixed description chosen by the caller, which keeps the key and counter out of the
// log.
void log_malformed(const ConnectionInfo& ci, const char* found) {
    ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Malformed OTP counter file " << ci.counter_file << ": " << found << kRefetch << "\n");
}

// The key and counter of a counter file's content. A malformed one is refused with a record
// that says what was found, never the content itself.
SecretFileStatus parse_counter_content(const ConnectionInfo& ci, const std::string& content, std::string& key_out,
                                       std::string& counter_str, int64_t& counter) {
    // Cleared first, so that an early refusal does not leave values from a previous read with the
    // caller.
    key_out.clear();
    counter_str.clear();
    counter = 0;
    const size_t nl = content.find('\n');
    if (content.empty()) {
        log_malformed(ci, "it is empty, a write may have been cut short");
        return SECRET_FILE_REFUSED;
    }
    if (nl == std::string::npos) {
        log_malformed(ci, "no line break after the key, a write may have been cut short");
        return SECRET_FILE_REFUSED;
    }
    // With "ab\n" the break is at 2 and the size is 3: the key is whole but nothing follows it.
    if (nl + 1 == content.size()) {
        log_malformed(ci, "no counter after the key");
        return SECRET_FILE_REFUSED;
    }
    key_out.assign(content, 0, nl);
    // Accepts a file with CRLF line ends; without this the carriage return would become part of
    // the key and spoil the passcodes.
    if (!key_out.empty() && key_out[key_out.size() - 1] == '\r') key_out.erase(key_out.size() - 1);
    // White space around the counter is trimmed from both ends. For "ab\n 42\n" b moves from 3 to
    // 4 and e from 7 to 6, which leaves "42".
    size_t b = nl + 1;
    size_t e = content.size();
    while (b < e && is_ws(content[b])) ++b;
    while (e > b && is_ws(content[e - 1])) --e;
    counter_str.assign(content, b, e - b);
    // Catches what the checks on the raw content let through: a first line that is blank or only a
    // carriage return, and a counter made of white space alone.
    if (key_out.empty() || counter_str.empty()) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                   kCounterFile << " " << ci.counter_file << " refused: empty key or counter" << kRefetch << "\n");
        return SECRET_FILE_REFUSED;
    }
    // Read as 0, a damaged counter would make passcodes the service has already seen.
    if (!parse_counter(counter_str, &counter)) {
        log_malformed(ci, "the counter is not a decimal number within 64 bits");
        // The key was already copied out, so it is erased again: a refused file must not hand over
        // a usable key.
        wipe(key_out);
        counter_str.clear();
        counter = 0;
        return SECRET_FILE_REFUSED;
    }
    return SECRET_FILE_OK;
}

// Makes key and counter the content of the held counter file; logged when it cannot.
bool replace_counter(HeldSecretFile& file, const ConnectionInfo& ci, const std::string& key, int64_t counter) {
    // The same layout that parse_counter_content reads: key, one line break, decimal counter. Both
    // callers have taken the file before they get here.
    std::string content = key + '\n' + std::to_string(counter);
    std::string reason;
    const bool ok = file.replace(content, reason);
    wipe(content);
    if (!ok) ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Unable to write OTP counter file " << ci.counter_file << ": " << reason << "\n");
    return ok;
}

// Takes the counter file into `file` and reads its key and counter; failures are logged.
SecretFileStatus take_counter_file(HeldSecretFile& file, const ConnectionInfo& ci, long long deadline_ms,
                                   std::string& key, std::string& counter_str, int64_t& counter) {
    std::string content, reason;
    key.clear();
    counter_str.clear();
    counter = 0;
    const SecretFileStatus status = file.take(deadline_ms, content, reason);
    if (status != SECRET_FILE_OK) {
        log_unusable(ci, status, reason);
        return status;
    }
    const SecretFileStatus parsed = parse_counter_content(ci, content, key, counter_str, counter);
    // The parsed values have been copied out, so the raw text with the key in it is wiped whether
    // or not parsing succeeded.
    wipe(content);
    return parsed;
}

}  // namespace

SecretFileStatus read_counter_file(const ConnectionInfo& ci, std::string& key_out, std::string& counter_str,
                                   int64_t& counter) {
    // The file is held for this call only and is not changed, so the counter read here is not
    // reserved for the caller; take_counter does that.
    HeldSecretFile file(ci.counter_file, kCounterFile);
    return take_counter_file(file, ci, 0, key_out, counter_str, counter);
}

bool write_counter_file(const ConnectionInfo& ci, const std::string& key, const std::string& counter_text,
                        bool create_only) {
    std::string reason;
    bool ok = false;
    // The line break after the key is what makes a whole file.
    if (key.find('\n') != std::string::npos) {
        reason = "the key holds a line break";
    } else {
        // counter_text is written as given; whether it is a valid number is judged when the file
        // is next read.
        std::string content = key + '\n' + counter_text;
        ok = write_secret_file(ci.counter_file, kCounterFile, content, create_only, reason);
        wipe(content);
    }
    if (!ok) ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Unable to write OTP counter file " << ci.counter_file << ": " << reason << "\n");
    return ok;
}

// Claims a counter for one passcode: the following value is stored while the file is still held,
// before the caller gets the current one. A file holding 41 ends up with next_counter(41), and the
// caller uses 41.
SecretFileStatus take_counter(const ConnectionInfo& ci, long long deadline_ms, std::string& key, int64_t& counter) {
    HeldSecretFile file(ci.counter_file, kCounterFile);
    std::string text;
    const SecretFileStatus status = take_counter_file(file, ci, deadline_ms, key, text, counter);
    if (status != SECRET_FILE_OK) return status;
    if (!replace_counter(file, ci, key, next_counter(counter))) {
        // Without the new value on disk the same counter could be claimed twice, so the key is
        // withheld and the claim fails.
        wipe(key);
        return SECRET_FILE_UNWRITTEN;
    }
    return SECRET_FILE_OK;
}

// Undoes take_counter for a passcode that was not used. It restores counter only if the file still
// holds the same key and exactly the value that take_counter stored; otherwise it returns false
// and leaves the file alone.
bool give_back_counter(const ConnectionInfo& ci, long long deadline_ms, const std::string& key, int64_t counter) {
    HeldSecretFile file(ci.counter_file, kCounterFile);
    std::string found_key, text;
    int64_t found = 0;
    const SecretFileStatus status = take_counter_file(file, ci, deadline_ms, found_key, text, found);
    // Another consumer took the next counter meanwhile, or the key was set anew: going back
    // would hand out a passcode that may have left.
    const bool unchanged = status == SECRET_FILE_OK && found_key == key && found == next_counter(counter);
    wipe(found_key);
    return unchanged && replace_counter(file, ci, key, counter);
}

SecretFileStatus read_session_file(const ConnectionInfo& ci, std::string& token, std::string& session_id,
                                   std::string& expiry, long long deadline_ms) {
    std::string content, reason;
    const SecretFileStatus status = read_secret_file(ci.session_file, kSessionFile, content, reason, deadline_ms);
    // These two come with a reason worth logging; the remaining failures are reported below by
    // file name only.
    if (status == SECRET_FILE_REFUSED || status == SECRET_FILE_BUSY) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                   kSessionFile << " " << ci.session_file << (status == SECRET_FILE_BUSY ? " busy: " : " refused: ")
                                << reason << "\n");
        return status;
    }
    if (status != SECRET_FILE_OK) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Unable to read " << ci.file_name << "-Session.data\n");
        return status;
    }
    size_t pos = 0;
    // The results of next_line need no check: a line that is not there comes back empty and is
    // caught by the test below.
    next_line(content, pos, token);
    next_line(content, pos, session_id);
    next_line(content, pos, expiry);
    wipe(content);
    if (token.empty() || session_id.empty() || expiry.empty()) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Value in " << ci.file_name << "-Session.data is empty\n");
        // A session that is not whole is no session: a full authentication writes a new one.
        return SECRET_FILE_MISSING;
    }
    return SECRET_FILE_OK;
}

}  // namespace detail

}  // namespace QUV
