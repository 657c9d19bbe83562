#ifndef ZELK_HTTPCLIENT2_H
#define ZELK_HTTPCLIENT2_H

#include <string>

#include "zelk/HttpRequest2.h"
#include "zelk/HttpResponse2.h"
#include "zelk/export.h"

namespace QUV {

class HttpClient2Impl;

// Blocking HTTP and HTTPS client, one request at a time. Servers are always verified (peer
// certificate and host name, TLS 1.2 at least) against the platform's store and the extra CA
// file of SSLContext::set_extra_ca_file.
//
// Results: 0 when a response was received, whatever its status; libcurl's error code when the
// transfer failed (60: the server's certificate was refused, 28: the time limit passed); -1
// when the transfer cannot be set up or the response's status or header lines are unreadable.
class ZELK_API HttpClient2 {
public:
    // A hostile server cannot make the client hold more than this much body.
    enum { MAX_RESPONSE_CONTENT = 16 * 1024 * 1024 };

    HttpClient2();
    ~HttpClient2();

    // `max_inactivity_sec` bounds the whole exchange; 0 or negative: no limit.
    int send_request(HttpResponse2& response, const HttpRequest2& request, int max_inactivity_sec);
    int get(const std::string& url, HttpResponse2* response, int max_inactivity_sec);

    // host[:port]; an empty host means a direct connection.
    void set_proxy(const std::string& host, const std::string& user, const std::string& pass);
    void clear_proxy();

private:
    HttpClient2(const HttpClient2&);
    HttpClient2& operator=(const HttpClient2&);

    HttpClient2Impl* m_impl;
};

}  // namespace QUV

#endif
