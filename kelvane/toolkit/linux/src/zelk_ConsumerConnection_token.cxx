// Token login and passcode session. The HTTPS exchanges are not part of the library yet: the
// token login fails as it does when the server names no token host, so that a password
// connection falls back to the Diffie-Hellman login.
#include "zelk/ConsumerConnection.h"
#include "zelk/private/connection_internal.h"
#include "zelk/private/log_macros.h"

namespace QUV {

using detail::kConnSrc;

int ConsumerConnection::build_login_request_orvik(const RT_Message&, RT_RequestRep* login_req) {
    const ConnectionInfo& cur = current_connection;
    const char* service = cur.is_otp_connection() ? "OTP" : cur.is_oauth_connection() ? "OAuth" : "auth";
    ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Server sent invalid init msg, cannot find " << service << " host\n");
    login_req->key = "Server sent invalid init msg";
    return RT_E_PROTOCOL;
}

// No passcode exchange yet: the token login that follows reports the failure.
int ConsumerConnection::build_login_request_otp(RT_RequestRep*) {
    return 0;
}

// Without the expiry reader no stored session can be trusted.
ConsumerConnection::SetTimerResult ConsumerConnection::setup_otp_session_renew() {
    return EXPIRED;
}

void ConsumerConnection::cancel_otp_timer() {
    if (otp_expire_timer_id != 0xFFFFFFFFu) {
        int e = m_timers.remove_timer(otp_expire_timer_id);
        if (e != 0) ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Remove OTP timer failed, err:" << e << "\n");
    }
    otp_expire_timer_id = 0xFFFFFFFFu;
}

void ConsumerConnection::clear_otp_session() {
    otp_cookie.clear();
    otp_auth_token.clear();
    otp_quvsession_id.clear();
    otp_expire_datetime.clear();
    cancel_otp_timer();
}

}  // namespace QUV
