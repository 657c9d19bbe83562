// Token login over HTTPS, the passcode services and the passcode identifiers.
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zelk/ConfigFile.h"
#include "zelk/ConsumerConnection.h"
#include "zelk/HttpRequest2.h"
#include "zelk/HttpResponse2.h"
#include "zelk/private/connection_internal.h"
#include "zelk/private/http_text.h"
#include "zelk/private/log_macros.h"
#include "zelk/rt_fields.h"

namespace QUV {

using detail::config_value;
using detail::kConnSrc;
using detail::wipe;

namespace {

const char* const kInvalidInit = "Server sent invalid init msg";
const char* const kAuthServerError = "Error receiving response from auth server";
const char* const kZeroDeviceId = "00000000-0000-0000-0000-000000000000";
// The transfer library's code for a time-out, reported when the login budget is spent.
const int kTimedOutTransfer = 28;
// The login request carries the token with a 16-bit length.
const size_t kMaxTokenBytes = 65535;

// A host name, dotted address or bracketed IPv6 address with an optional port: the server's text
// must not be able to name another scheme, credentials, a path or a query.
bool plain_host(const std::string& host) {
    if (host.empty() || host.size() > 255) return false;
    size_t i = 0;
    if (host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos || close == 1) return false;
        for (size_t k = 1; k < close; ++k) {
            const char c = host[k];
            if (!isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        }
        i = close + 1;
    } else {
        while (i < host.size() && host[i] != ':') {
            const char c = host[i];
            if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
            ++i;
        }
        if (i == 0) return false;
    }
    if (i == host.size()) return true;
    if (host[i] != ':' || i + 1 == host.size() || host.size() - i - 1 > 5) return false;
    for (size_t k = i + 1; k < host.size(); ++k)
        if (!isdigit(static_cast<unsigned char>(host[k]))) return false;
    return true;
}

int send_https(const HttpRequest2& request, HttpResponse2& response, int limit_sec, const std::string& proxy_host,
               const std::string& proxy_user, const std::string& proxy_password, bool* sent_nothing = nullptr) {
    static const std::string kNone;
    const bool proxy = !proxy_host.empty();
    bool unsent = false;
    const int rc = detail::send_one_request(response, request, limit_sec, proxy_host, proxy ? proxy_user : kNone,
                                            proxy ? proxy_password : kNone, &unsent);
    if (sent_nothing) *sent_nothing = unsent;
    return rc;
}

// Walks a JSON text and reports every object member, at any depth, with its name as written and
// the span of its value in the text. False when the text is not JSON as expected or nests too
// deep.
class JsonMembers {
public:
    typedef std::function<void(const std::string& name, size_t begin, size_t end)> Visit;

    JsonMembers(const std::string& text, const Visit& visit) : m_t(text), m_visit(visit), m_p(0) {}

    bool walk() {
        m_p = 0;
        if (!value(0)) return false;
        skip_ws();
        return m_p == m_t.size();
    }

private:
    static const int kMaxDepth = 64;

    bool at(char c) const { return m_p < m_t.size() && m_t[m_p] == c; }
    void skip_ws() {
        while (m_p < m_t.size() && (m_t[m_p] == ' ' || m_t[m_p] == '\t' || m_t[m_p] == '\n' || m_t[m_p] == '\r')) ++m_p;
    }
    // From the opening quote to just after the closing one.
    bool string() {
        for (++m_p; m_p < m_t.size(); ++m_p) {
            if (m_t[m_p] == '\\') {
                ++m_p;
            } else if (m_t[m_p] == '"') {
                ++m_p;
                return true;
            }
        }
        return false;
    }
    bool value(int depth) {
        if (depth > kMaxDepth) return false;
        skip_ws();
        if (at('"')) return string();
        if (at('{')) return object(depth);
        if (at('[')) return array(depth);
        // A number or a literal.
        const size_t start = m_p;
        while (m_p < m_t.size() && (isalnum(static_cast<unsigned char>(m_t[m_p])) || m_t[m_p] == '-' ||
                                    m_t[m_p] == '+' || m_t[m_p] == '.'))
            ++m_p;
        return m_p > start;
    }
    // Comma-separated items up to `close`, from the opening character on.
    template <typename Item>
    bool items(char close, const Item& item) {
        ++m_p;
        skip_ws();
        if (at(close)) {
            ++m_p;
            return true;
        }
        for (;;) {
            if (!item()) return false;
            skip_ws();
            if (at(',')) {
                ++m_p;
                continue;
            }
            if (!at(close)) return false;
            ++m_p;
            return true;
        }
    }
    bool object(int depth) {
        return items('}', [&] { return member(depth); });
    }
    bool array(int depth) {
        return items(']', [&] { return value(depth + 1); });
    }
    bool member(int depth) {
        skip_ws();
        if (!at('"')) return false;
        const size_t name_begin = m_p + 1;
        if (!string()) return false;
        const std::string name(m_t, name_begin, m_p - 1 - name_begin);
        skip_ws();
        if (!at(':')) return false;
        ++m_p;
        skip_ws();
        const size_t begin = m_p;
        if (!value(depth + 1)) return false;
        m_visit(name, begin, m_p);
        return true;
    }

    const std::string& m_t;
    Visit m_visit;
    size_t m_p;
};

// The text between the first occurrence of `name` with `":"` after it, anywhere in the reply,
// and the next double quote, taken as it stands; false when either is missing. The reply is
// searched as text, not parsed: services wrap these members in objects of their own and add
// text around them.
bool quoted_value(const std::string& reply, const char* name, std::string& out) {
    const std::string mark = std::string(name) + "\":\"";
    const size_t at = reply.find(mark);
    if (at == std::string::npos) return false;
    const size_t begin = at + mark.size();
    const size_t end = reply.find('"', begin);
    if (end == std::string::npos) return false;
    out.assign(reply, begin, end - begin);
    return true;
}

bool secret_member(const std::string& name) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const char* word : {"key", "token", "secret", "pass", "otp"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// Appends `text` from `begin` to `end` with the key masked wherever it stands there. Only the
// reply's own text is searched: a key the mask holds would be found in the masks again and again.
void append_masking_key(std::string& out, const std::string& text, size_t begin, size_t end, const std::string& key) {
    size_t done = begin;
    for (size_t at = key.empty() ? std::string::npos : text.find(key, begin);
         at != std::string::npos && at + key.size() <= end; at = text.find(key, at + key.size())) {
        out.append(text, done, at - done);
        out += detail::kSecretMask;
        done = at + key.size();
    }
    out.append(text, done, end - done);
}

// The key-and-counter reply as the log shows it: the value of every member whose name speaks
// of a secret, and the key wherever else it stands, masked; only the size of what is not JSON.
std::string masked_reply(const std::string& reply, const std::string& key) {
    if (reply.empty()) return reply;
    std::vector<std::pair<size_t, size_t> > spans;
    JsonMembers members(reply, [&](const std::string& name, size_t begin, size_t end) {
        if (secret_member(name)) spans.push_back(std::make_pair(begin, end));
    });
    if (!members.walk()) return "(" + std::to_string(reply.size()) + " bytes, not JSON)";
    std::sort(spans.begin(), spans.end());
    std::string out;
    size_t done = 0;
    for (const auto& span : spans) {
        // A member inside one already masked.
        if (span.first < done) continue;
        append_masking_key(out, reply, done, span.first, key);
        out += std::string("\"") + detail::kSecretMask + "\"";
        done = span.second;
    }
    append_masking_key(out, reply, done, reply.size(), key);
    return out;
}

// A hexadecimal counter as the signed decimal of the same 64 bits; false when the text does not
// start with a hexadecimal number (after blanks, a sign and 0x) or the number exceeds 64 bits.
bool hex_counter_to_decimal(const std::string& hex, std::string& out) {
    const char* p = hex.c_str();
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    const char* q = p;
    if (*q == '+' || *q == '-') ++q;
    if (q[0] == '0' && (q[1] == 'x' || q[1] == 'X')) q += 2;
    if (!isxdigit(static_cast<unsigned char>(*q))) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = strtoull(hex.c_str(), &end, 16);
    if (errno == ERANGE || end == hex.c_str()) return false;
    out = std::to_string(static_cast<long long>(static_cast<int64_t>(static_cast<uint64_t>(v))));
    return true;
}

}  // namespace

int ConsumerConnection::login_https_exchange(const HttpRequest2& request, HttpResponse2& response, int limit_sec,
                                             bool* sent_nothing) {
    if (sent_nothing) *sent_nothing = true;
    int limit = limit_sec;
    if (m_login_deadline_ms != 0) {
        const long long left_ms = m_login_deadline_ms - detail::monotonic_ms();
        if (left_ms <= 0) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc,
                       "No time left in the login budget for https://" << request.url().host()
                                                                       << request.url().path() << "\n");
            return kTimedOutTransfer;
        }
        const long long left_sec = (left_ms + 999) / 1000;
        if (left_sec < limit) limit = static_cast<int>(left_sec);
    }
    return send_https(request, response, limit, proxy_host, proxy_user, proxy_password, sent_nothing);
}

int ConsumerConnection::build_login_request_orvik(const RT_Message& init_msg, RT_RequestRep* login_req) {
    const ConnectionInfo& cur = current_connection;
    const bool otp = cur.is_otp_connection();
    const bool oauth = !otp && cur.is_oauth_connection();
    int len = 0;
    const char* field = init_msg.get(otp || oauth ? FIDS::USER_HOST : FIDS::AUTH_SERVICE, &len);
    if (field == nullptr || len <= 0) {
        const char* service = otp ? "OTP" : oauth ? "OAuth" : "auth";
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Server sent invalid init msg, cannot find " << service << " host\n");
        login_req->key = kInvalidInit;
        return RT_E_PROTOCOL;
    }
    const std::string host(field, static_cast<size_t>(len));
    if (!plain_host(host)) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Server sent invalid init msg, token host is not a host name\n");
        login_req->key = kInvalidInit;
        return RT_E_PROTOCOL;
    }

    HttpRequest2 request;
    detail::https_request(request, HTTPMETHOD_GET, host, otp || oauth ? "XMLTokenAuth" : "KelvaneTokenAuth/getToken");
    HttpHeader2& h = request.header();
    int set = 0;
    if (otp) {
        set |= h.set("Accept-Encoding", "deflate");
        set |= h.set("X-Quv-QuvSessionId", otp_quvsession_id);
        set |= h.set("X-Quv-Auth-Token", otp_auth_token);
    } else if (oauth) {
        set |= h.set("Accept-Encoding", "deflate");
        set |= h.set("Authorization", "Bearer " + cur.oauth_access_token);
    } else {
        set |= h.set("X-Quv-Username", cur.user);
        set |= h.set("X-Quv-Serial", cur.serial);
        set |= h.set("X-Quv-Password", cur.passwd);
    }
    if (set != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Credentials hold a line break and cannot be sent to the auth server\n");
        login_req->key = "Invalid credentials";
        return RT_E_INVAL;
    }

    HttpResponse2 response;
    const int r = login_https_exchange(request, response, detail::kHttpsExchangeLimitSec);
    if (r != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Error receiving response from auth server: " << r << "\n");
        login_req->key = kAuthServerError;
        return RT_E_NO_CONN;
    }
    const int status = static_cast<int>(response.status());
    if (status == HTTPSTATUS_OK) {
        // The token goes to the server with a 16-bit length: a cut one could never be right.
        if (response.content_size() > kMaxTokenBytes) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc,
                       "Token from auth server too long: " << response.content_size() << " bytes\n");
            login_req->key = "Token from auth server too long";
            return RT_E_LIMIT;
        }
        ZELK_DEBUG_P(DEB_TRACE, kConnSrc, "Token from auth server: " << response.content_size() << " bytes\n");
        login_req->tag = AUTH_ORVIK;
        login_req->type = RT_Request::REQUEST_TYPE_LOGIN;
        login_req->service = "LOGIN";
        login_req->options = quvrt_wrapper_label.empty() ? std::string(quvrt_label) : quvrt_wrapper_label;
        login_req->auth_token.assign(reinterpret_cast<const char*>(response.content()), response.content_size());
        return 0;
    }
    if (status == HTTPSTATUS_UNAUTHORIZED) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Error authenticating: " << response.reason() << "\n");
        login_req->key = response.reason();
        return RT_E_ACCESS;
    }
    ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc,
               "Error receiving response from auth server: " << response.reason() << "(" << status << ")\n");
    login_req->key = kAuthServerError;
    return RT_E_NO_CONN;
}

// ---- passcode services ----

int ConsumerConnection::make_https_post_request(const std::string& host, const std::string& path,
                                                const std::string& payload, std::string& response_out) {
    std::string p_host, p_user, p_password;
    {
        // Not the connection's lock: a login can hold that for as long as its exchanges last.
        ScopedLock<Lock> guard(m_proxy_lock);
        p_host = proxy_host;
        p_user = proxy_user;
        p_password = proxy_password;
    }
    HttpRequest2 request;
    detail::https_request(request, HTTPMETHOD_POST, host, path);
    request.set_content(payload.data(), payload.size());
    HttpResponse2 response;
    const int r = send_https(request, response, detail::kHttpsExchangeLimitSec, p_host, p_user, p_password);
    wipe(p_password);
    if (r != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Error receiving response from https://" << host << path << ": err " << r << "\n");
        return RT_E_NO_CONN;
    }
    const int status = static_cast<int>(response.status());
    if (status != HTTPSTATUS_OK) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc,
                   "Error receiving response from https://" << host << path << ": " << response.reason() << "(" << status
                                                            << ")\n");
        return RT_E_NO_CONN;
    }
    response_out.assign(reinterpret_cast<const char*>(response.content()), response.content_size());
    return 0;
}

int ConsumerConnection::request_passcode(const char* user, const char* serial) {
    if (!user || !serial) return RT_E_INVAL;
    const std::string body = detail::json_object(
        {{"appId", get_otp_app_id()}, {"username", user}, {"serial", serial}, {"deviceId", kZeroDeviceId}});
    ZELK_LOG_INFO_P(kConnSrc, "Request_passcode: " << body << "\n");
    std::string reply;
    return make_https_post_request(config_value(m_config, "OTP_INDIV_SERVICE_HOST"),
                                   config_value(m_config, "OTP_INDIV_PASSCODE_PATH"), body, reply);
}

int ConsumerConnection::get_key_and_counter(const char* user, const char* serial, const char* passcode,
                                            KeyCounter& key_counter_out) {
    if (!user || !serial || !passcode) return RT_E_INVAL;
    std::vector<std::pair<std::string, std::string> > members = {{"appId", get_otp_app_id()},
                                                                  {"username", user},
                                                                  {"serial", serial},
                                                                  {"deviceId", kZeroDeviceId},
                                                                  {"passcode", passcode}};
    std::string body = detail::json_object(members);
    // The record shows the same request with the passcode masked.
    wipe(members.back().second);
    members.back().second = detail::kSecretMask;
    ZELK_LOG_INFO_P(kConnSrc, "Request key and counter: " << detail::json_object(members) << "\n");
    std::string reply;
    const int rc = make_https_post_request(config_value(m_config, "OTP_INDIV_SERVICE_HOST"),
                                           config_value(m_config, "OTP_INDIV_KEY_PATH"), body, reply);
    wipe(body);
    std::string key, counter_hex, counter;
    const bool have_key = quoted_value(reply, "key", key);
    ZELK_LOG_INFO_P(kConnSrc, "Key and counter response: " << masked_reply(reply, key) << "\n");
    if (rc != 0) return rc;
    // Only a quoted hexadecimal text is a counter.
    const bool have_counter =
        have_key && quoted_value(reply, "counter", counter_hex) && hex_counter_to_decimal(counter_hex, counter);
    wipe(reply);
    if (!have_key) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "No otp key returned in response JSON\n");
        return RT_E_NOT_FOUND;
    }
    if (!have_counter) {
        wipe(key);
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "No otp counter returned in response JSON\n");
        return RT_E_NOT_FOUND;
    }
    key_counter_out = KeyCounter(key.c_str(), counter.c_str());
    wipe(key);
    return 0;
}

int ConsumerConnection::set_otp_app_id(const char* app_id) {
    ScopedLock<Lockable> guard(otp_variable_lock);
    otp_app_id = app_id ? app_id : "";
    return 0;
}

int ConsumerConnection::set_otp_device_id(const char* device_id) {
    ScopedLock<Lockable> guard(otp_variable_lock);
    otp_device_id = device_id ? device_id : "";
    return 0;
}

std::string ConsumerConnection::get_otp_app_id() {
    ScopedLock<Lockable> guard(otp_variable_lock);
    return otp_app_id.empty() ? config_value(m_config, "DEFAULT_OTP_APP_ID") : otp_app_id;
}

std::string ConsumerConnection::get_otp_device_id() {
    ScopedLock<Lockable> guard(otp_variable_lock);
    return otp_device_id.empty() ? config_value(m_config, "DEFAULT_OTP_DEVICE_ID") : otp_device_id;
}

}  // namespace QUV
