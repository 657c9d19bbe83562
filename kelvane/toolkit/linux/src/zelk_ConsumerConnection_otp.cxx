// Passcode sessions: the passcode authentication with its tries, the session cookie, and the
// renewal timer.
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "zelk/ConfigFile.h"
#include "zelk/ConsumerConnection.h"
#include "zelk/HttpRequest2.h"
#include "zelk/HttpResponse2.h"
#include "zelk/private/connection_internal.h"
#include "zelk/private/http_text.h"
#include "zelk/private/log_macros.h"
#include "zelk/private/secret_file.h"

namespace QUV {

using detail::config_value;
using detail::kConnSrc;

namespace {

const char* const kAuthFailed = "OTP Authentication failed";
const uint32_t kNoTimer = 0xFFFFFFFFu;
// A renewal never comes sooner than this, so that a cookie about to expire cannot make the
// timer spend passcodes back to back.
const long long kMinRenewMs = 10000;
// The timer's period is a 32-bit count; beyond this the session is renewed early.
const long long kMaxRenewMs = 0x7FFFFFFFLL;
// Giving a counter back waits this long at most for another holder of the counter file: a
// counter not given back is only skipped.
const long long kGiveBackWaitMs = 1000;

// "Wed, 21-Oct-2015 07:28:00 GMT", with the C locale's names whatever the process's locale.
std::string cookie_date(time_t when) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    gmtime_r(&when, &tm);
    char buff[40];
    snprintf(buff, sizeof buff, "%s, %02d-%s-%04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
             kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buff;
}

}  // namespace

void find_session_value(std::string& des, const std::string& src, const char* key, const char* delimiter,
                        const char* end_mark) {
    des.clear();
    if (!key || !delimiter || !end_mark) return;
    const size_t at = src.find(key);
    if (at == std::string::npos) return;
    const size_t delim = src.find_first_of(delimiter, at + strlen(key));
    if (delim == std::string::npos) return;
    const size_t end = src.find_first_of(end_mark, delim + 1);
    des.assign(src, delim + 1, end == std::string::npos ? std::string::npos : end - delim - 1);
}

void on_otp_session_expire(unsigned int timer_id, void* closure, long, int) {
    static_cast<ConsumerConnection*>(closure)->renew_otp_session(timer_id);
}

ConsumerConnection::SetTimerResult ConsumerConnection::setup_otp_session_renew() {
    // One renewal timer at a time: an older one would keep firing with a stale id.
    cancel_otp_timer();
    const time_t now = ::time(nullptr);
    const time_t expiry = detail::parse_http_date(otp_expire_datetime);
    SetTimerResult result;
    long long delay_ms;
    if (expiry < 0) {
        otp_expire_datetime = cookie_date(now + OTP_SESSION_DURATION_SEC);
        delay_ms = static_cast<long long>(OTP_SESSION_DURATION_SEC) * 1000;
        result = DEFAULT;
    } else if (expiry > now) {
        delay_ms = (static_cast<long long>(expiry) - static_cast<long long>(now)) * 1000;
        result = GOOD;
    } else {
        return EXPIRED;
    }
    delay_ms = std::min(std::max(delay_ms, kMinRenewMs), kMaxRenewMs);
    unsigned int tid = kNoTimer;
    const int rc = m_timers.add_timer(static_cast<unsigned int>(delay_ms), on_otp_session_expire, this, &tid);
    if (rc != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Add OTP timer failed, err:" << rc << "\n");
        return EXPIRED;
    }
    otp_expire_timer_id = tid;
    return result;
}

void ConsumerConnection::cancel_otp_timer() {
    if (otp_expire_timer_id != kNoTimer) {
        int e = m_timers.remove_timer(otp_expire_timer_id);
        if (e != 0) ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Remove OTP timer failed, err:" << e << "\n");
    }
    otp_expire_timer_id = kNoTimer;
}

void ConsumerConnection::clear_otp_session() {
    otp_cookie.clear();
    otp_auth_token.clear();
    otp_quvsession_id.clear();
    otp_expire_datetime.clear();
    cancel_otp_timer();
}

int ConsumerConnection::build_otp_request(std::string& result) {
    ConnectionInfo& cur = current_connection;
    const bool machine = cur.machine_account;
    const std::string host = config_value(m_config, machine ? "OTP_MACHINE_AUTH_HOST" : "OTP_INDIV_AUTH_HOST");
    const std::string path = config_value(m_config, machine ? "OTP_MACHINE_AUTH_PATH" : "OTP_INDIV_AUTH_PATH");
    const std::string token_header =
        config_value(m_config, machine ? "OTP_MACHINE_TOKEN_HEADER" : "OTP_INDIV_TOKEN_HEADER");

    HttpRequest2 request;
    detail::https_request(request, HTTPMETHOD_POST, host, path);

    // The service may lock the account on a passcode it has seen, and a reused one is a replay:
    // the counter is taken from the file, which moves past it in the same step, before the
    // passcode leaves; a file that cannot move on sends nothing.
    std::string key;
    int64_t counter = 0;
    const detail::SecretFileStatus file = detail::take_counter(cur, m_login_deadline_ms, key, counter);
    if (file == detail::SECRET_FILE_MISSING) {
        result = "Failed to read counter file";
        return RT_E_NO_CONN;
    }
    if (file == detail::SECRET_FILE_BUSY) {
        result = "OTP counter file busy";
        return RT_E_NO_CONN;
    }
    if (file == detail::SECRET_FILE_UNWRITTEN) {
        result = "Unable to write OTP counter file";
        return RT_E_INVAL;
    }
    if (file != detail::SECRET_FILE_OK) {
        result = "OTP counter file refused";
        return RT_E_INVAL;
    }
    cur.key = key;
    int64_t next_counter = 0;
    std::string otp = cur.generate_otp(counter, next_counter);
    cur.counter = std::to_string(next_counter);

    std::vector<std::pair<std::string, std::string> > members = {
        {"username", cur.user}, {"serial", cur.serial}, {"otp", otp}};
    if (machine) {
        members.push_back({"keyId", cur.file_name});
    } else {
        members.push_back({"appId", get_otp_app_id()});
        members.push_back({"deviceId", get_otp_device_id()});
    }
    std::string body = detail::json_object(members);
    if (Logger::is_debug() && Logger::is_debug(DEB_APP)) {
        members[2].second = detail::kSecretMask;
        ZELK_DEBUG_P(DEB_APP, kConnSrc, "Body para is " << detail::json_object(members) << "\n");
    }
    request.set_content(body.data(), body.size());
    detail::wipe(body);
    detail::wipe(otp);

    HttpResponse2 response;
    bool sent_nothing = false;
    const int r = login_https_exchange(request, response, detail::kHttpsExchangeLimitSec, &sent_nothing);
    if (r != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Error receiving response from OTP auth server, err:" << r << "\n");
        // A passcode that never left cannot be replayed: its counter goes back, unless another
        // consumer took the next one meanwhile. One that may have reached the service stays spent.
        if (sent_nothing &&
            detail::give_back_counter(cur, detail::monotonic_ms() + kGiveBackWaitMs, key, counter))
            cur.counter = std::to_string(counter);
        detail::wipe(key);
        result = "Error receiving response from OTP auth server";
        return RT_E_NO_CONN;
    }
    detail::wipe(key);
    const int status = static_cast<int>(response.status());
    if (status == HTTPSTATUS_INTERNAL_SERVER_ERROR) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "OTP auth server internal error\n");
        result = "OTP auth server internal error";
        return RT_E_NO_CONN;
    }
    if (status == HTTPSTATUS_UNAUTHORIZED) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc,
                   "OTP Authentication failed, orvik request key: "
                       << response.header().get<std::string>("X-Tavrix-Request-Key") << ", status:" << status << "\n");
        result = "OTP authentication failed";
        return RT_E_ACCESS;
    }
    if (status != HTTPSTATUS_OK) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Unknown status: " << status << "\n");
        return RT_E_ACCESS;
    }
    if (!response.header().get(token_header, &otp_auth_token) || !response.header().get("Set-Cookie", &otp_cookie)) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc,
                   "OTP Authentication failed, No cookie or auth token found, status:" << status << "\n");
        result = kAuthFailed;
        return RT_E_ACCESS;
    }
    ZELK_LOG_INFO_P(kConnSrc, "OTP Authentication successfully\n");
    find_session_value(otp_expire_datetime, otp_cookie, "Expires", "=", ";");
    if (!otp_expire_datetime.empty()) {
        ZELK_LOG_INFO_P(kConnSrc, "Current OTP session expires at " << otp_expire_datetime << "\n");
    } else {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc,
                   "No expire time found in the OTP cookie, use default value: " << OTP_SESSION_DURATION_SEC
                                                                                 << " seconds\n");
    }
    if (setup_otp_session_renew() == EXPIRED) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "OTP auth service returned cookie that was already expired\n");
        result = kAuthFailed;
        return RT_E_ACCESS;
    }
    find_session_value(otp_quvsession_id, otp_cookie, "QuvSessionId", "=", ";");
    if (otp_quvsession_id.empty()) {
        // No session to renew: the timer armed above would only fire for nothing.
        cancel_otp_timer();
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "No QuvSessionId found in the OTP cookie\n");
        result = kAuthFailed;
        return RT_E_ACCESS;
    }
    cur.write_session_file(otp_auth_token, otp_quvsession_id, otp_expire_datetime);
    return 0;
}

int ConsumerConnection::build_login_request_otp(RT_RequestRep* login_req) {
    int rc = RT_E_NO_CONN;
    for (int i = 1; i <= OTP_AUTH_MAX_RETRY; ++i) {
        rc = build_otp_request(login_req->key);
        if (rc == 0) return 0;
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc,
                   "Attempt #" << i << " to perform OTP authentication failed, err: " << login_req->key << "\n");
        // A counter file that cannot be used now will not be on the next try either.
        if (shutdown.load() || rc == RT_E_INVAL) return rc;
    }
    ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc,
               "OTP authentication failed for " << OTP_AUTH_MAX_RETRY
                                                << " times, pls check your credential or re-sync the OTP key and counter\n");
    return rc;
}

void ConsumerConnection::renew_otp_session(unsigned int tid) {
    if (otp_expire_timer_id == kNoTimer) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Session contains invalid timer id\n");
        // Through the path that posts DISCONNECTED, so that the consumer marks its records stale
        // and asks for them again once the line is back.
        disconnect_on_error(RT_E_ACCESS, "Session contains invalid timer id");
        return;
    }
    if (tid != otp_expire_timer_id) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc,
                   "Wrong timer call, passed timer id(" << tid << ") does not match session's timer id("
                                                        << otp_expire_timer_id << ")\n");
        return;
    }
    ZELK_LOG_INFO_P(kConnSrc, "Current OTP session expires! Trying to renew.\n");
    clear_otp_session();
    RT_RequestRep scratch;
    // The renewal holds the connection's lock like a login, and is bounded the same way.
    m_login_deadline_ms = detail::monotonic_ms() + static_cast<long long>(connect_wait_time_param) * 1000;
    const int rc = build_login_request_otp(&scratch);
    m_login_deadline_ms = 0;
    if (rc != 0) {
        disconnect_on_error(rc, "Renewing OTP session failed");
        ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Renewing OTP session failed, disconnect the connection to server\n");
        return;
    }
    ZELK_LOG_INFO_P(kConnSrc, "OTP session is renewed, it will expire at " << otp_expire_datetime << "\n");
}

}  // namespace QUV
