// Blocking HTTP and HTTPS client over libcurl, with proxies and certificate checks.
#include "zelk/HttpClient2.h"

#include <curl/curl.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "zelk/SSLContext.h"
#include "zelk/private/http_text.h"
#include "zelk/private/log_macros.h"

namespace QUV {

namespace {

const char* const kSrc = "src/zelk_HttpClient2";
const char* const kModule = "zelk_HttpClient2.cxx";

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
typedef std::unique_ptr<curl_slist, SlistFree> HeaderList;

}  // namespace

class HttpClient2Impl {
public:
    struct ResponseData {
        std::vector<std::string> header_lines;  // status line first
        HttpResponse2* rsp;
        bool too_large;
        bool header_complete;  // the header block of the last status line has ended
    };
    struct RequestContent {
        const unsigned char* data;  // next byte to send
        size_t size;                // bytes still to send
        const unsigned char* begin; // for rewinds when a proxy asks for credentials
        size_t total;
    };

    HttpClient2Impl() : m_curl_handle(nullptr), m_sent_nothing(false) { m_err_buff[0] = '\0'; }
    ~HttpClient2Impl() {
        if (m_curl_handle) curl_easy_cleanup(m_curl_handle);
    }

    int send_request(HttpResponse2& response, const HttpRequest2& request, int max_inactivity_sec);

    CURL* m_curl_handle;
    char m_err_buff[CURL_ERROR_SIZE];
    std::string m_proxy_host;
    std::string m_proxy_user;
    std::string m_proxy_pass;
    // The last request failed before any byte of it went out.
    bool m_sent_nothing;

private:
    int init_curl_handle();
    int curl_perform(HttpResponse2& response, const HttpRequest2& request, curl_slist* headers, int max_inactivity_sec);

    static size_t header_callback(char* buffer, size_t size, size_t nitems, void* userdata);
    static size_t write_callback(char* ptr, size_t size, size_t nmemb, void* userdata);
    static size_t read_callback(char* buffer, size_t size, size_t nitems, void* userdata);
    static int seek_callback(void* userdata, curl_off_t offset, int origin);
    static CURLcode ssl_ctx_callback(CURL* curl, void* ssl_ctx, void* userdata);
    static int parse_header(ResponseData& data);
};

int HttpClient2Impl::init_curl_handle() {
    if (m_curl_handle) return 0;
    CURL* h = curl_easy_init();
    if (!h) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Error initializing CURL handle\n");
        return -1;
    }
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, m_err_buff);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpClient2Impl::header_callback);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpClient2Impl::write_callback);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &HttpClient2Impl::read_callback);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &HttpClient2Impl::seek_callback);
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM));
    // The library is multi-threaded: libcurl must not use signals for its time-outs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Servers are always verified, peer and host name; there is no switch to turn this off.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &HttpClient2Impl::ssl_ctx_callback);
    // A cached store would keep an extra CA that has since been withdrawn.
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    m_curl_handle = h;
    return 0;
}

CURLcode HttpClient2Impl::ssl_ctx_callback(CURL*, void* ssl_ctx, void*) {
    return SSLContext::load_extra_ca(static_cast<ssl_ctx_st*>(ssl_ctx)) == 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

size_t HttpClient2Impl::header_callback(char* buffer, size_t size, size_t nitems, void* userdata) {
    ResponseData* rd = static_cast<ResponseData*>(userdata);
    size_t n = size * nitems;
    size_t len = n;
    while (len > 0 && detail::is_space(buffer[len - 1])) --len;
    // A new status line starts a new response: interim replies and a proxy's tunnel reply are
    // dropped, only the final response's lines stay.
    if (len >= 5 && memcmp(buffer, "HTTP/", 5) == 0) {
        rd->header_lines.clear();
        rd->header_complete = false;
    }
    if (len > 0) rd->header_lines.emplace_back(buffer, len);
    // As for libcurl, a line that starts with CR or LF ends the block; one of blanks continues a
    // field.
    if (n > 0 && (buffer[0] == '\r' || buffer[0] == '\n')) rd->header_complete = true;
    return n;
}

size_t HttpClient2Impl::write_callback(char* ptr, size_t size, size_t nmemb, void* userdata) {
    ResponseData* rd = static_cast<ResponseData*>(userdata);
    size_t n = size * nmemb;
    if (rd->rsp->content_size() + n > HttpClient2::MAX_RESPONSE_CONTENT) {
        rd->too_large = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    rd->rsp->append_content(ptr, n);
    return n;
}

size_t HttpClient2Impl::read_callback(char* buffer, size_t size, size_t nitems, void* userdata) {
    RequestContent* rc = static_cast<RequestContent*>(userdata);
    size_t room = size * nitems;
    size_t n = rc->size < room ? rc->size : room;
    if (n) memcpy(buffer, rc->data, n);
    rc->data += n;
    rc->size -= n;
    return n;
}

int HttpClient2Impl::seek_callback(void* userdata, curl_off_t offset, int origin) {
    RequestContent* rc = static_cast<RequestContent*>(userdata);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > rc->total) return CURL_SEEKFUNC_FAIL;
    rc->data = rc->begin + offset;
    rc->size = rc->total - static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

int HttpClient2Impl::parse_header(ResponseData& data) {
    HttpResponse2& rsp = *data.rsp;
    const std::string& status_line = data.header_lines.front();
    size_t blank = status_line.find(' ');
    if (blank == std::string::npos) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Bad HTTP status line in response: " << status_line << "\n");
        return -1;
    }
    std::string token = status_line.substr(0, blank);
    if (token == "HTTP/1.0") {
        rsp.version(HTTPVERSION_10);
    } else if (token == "HTTP/1.1") {
        rsp.version(HTTPVERSION_11);
    } else {
        rsp.version(HTTPVERSION_UNDEFINED);
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "HTTP version not recognized in response: " << token << "\n");
        return -1;
    }
    // The status is libcurl's response code. A line that ends after the status (its empty reason
    // phrase lost with the trailing blanks) is a valid response with an empty reason.
    size_t second = status_line.find(' ', blank + 1);
    rsp.reason(second == std::string::npos ? "" : status_line.c_str() + second + 1);

    for (size_t i = 1; i < data.header_lines.size(); ++i) {
        const std::string& line = data.header_lines[i];
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Bad HTTP header in response: " << line << "\n");
            return -1;
        }
        size_t v = colon + 1;
        while (v < line.size() && detail::is_space(line[v])) ++v;
        if (rsp.header().append_helper(line.substr(0, colon), line.substr(v)) != 0) return -1;
    }
    return 0;
}

int HttpClient2Impl::curl_perform(HttpResponse2& response, const HttpRequest2& request, curl_slist* headers,
                                  int max_inactivity_sec) {
    CURL* h = m_curl_handle;
    response.clear();
    ResponseData rd;
    rd.rsp = &response;
    rd.too_large = false;
    rd.header_complete = false;
    RequestContent body;
    body.data = body.begin = request.content();
    body.size = body.total = request.content_size();

    curl_easy_setopt(h, CURLOPT_HEADERDATA, &rd);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &rd);
    curl_easy_setopt(h, CURLOPT_READDATA, &body);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &body);
    curl_easy_setopt(h, CURLOPT_URL, request.url().to_string().c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT, max_inactivity_sec > 0 ? static_cast<long>(max_inactivity_sec) : 0L);

    // Credentials travel in a header line of libcurl's making: a line break in them would add
    // lines of its own to the request.
    if (!detail::is_header_safe(m_proxy_user) || !detail::is_header_safe(m_proxy_pass)) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Proxy user or password contains CR, LF or NUL\n");
        return -1;
    }
    // An empty proxy also keeps libcurl from taking one from the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, m_proxy_host.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, m_proxy_user.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, m_proxy_pass.c_str());

    // HTTPGET resets what an earlier request of this handle left (body, upload, no-body).
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    switch (request.method()) {
        case HTTPMETHOD_GET:
            break;
        case HTTPMETHOD_POST:
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.total));
            break;
        case HTTPMETHOD_HEAD:
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
            break;
        case HTTPMETHOD_PUT:
            curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.total));
            break;
        default:
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "HTTP request method not supported: " << static_cast<int>(request.method()) << "\n");
            return -1;
    }
    switch (request.version()) {
        case HTTPVERSION_10:
            curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
            break;
        case HTTPVERSION_11:
            curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
            break;
        default:
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "HTTP request version has not been set\n");
            return -1;
    }

    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    m_err_buff[0] = '\0';
    CURLcode rc = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    if (rc != CURLE_OK) {
        if (rd.too_large) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                       "HTTP response body larger than " << static_cast<int>(HttpClient2::MAX_RESPONSE_CONTENT) << " bytes\n");
        }
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                   "Error during HTTP transfer: " << (m_err_buff[0] ? m_err_buff : curl_easy_strerror(rc)) << "\n");
        return static_cast<int>(rc);
    }
    // libcurl ends a reply cut inside its header block without an error: that is no reply.
    if (!rd.header_complete) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Error during HTTP transfer: connection closed inside the response's header block\n");
        return static_cast<int>(CURLE_PARTIAL_FILE);
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code == 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Unable to get status code from HTTP response\n");
        return -1;
    }
    response.status(static_cast<HttpStatus>(code));
    if (!rd.header_lines.empty()) return parse_header(rd);
    return 0;
}

int HttpClient2Impl::send_request(HttpResponse2& response, const HttpRequest2& request, int max_inactivity_sec) {
    HeaderList headers;
    for (const HttpHeader2::Field& f : request.header()) {
        std::string line = f.first + ": " + f.second;
        curl_slist* l = curl_slist_append(headers.get(), line.c_str());
        if (!l) throw std::bad_alloc();
        headers.release();
        headers.reset(l);
    }
    m_sent_nothing = true;
    if (init_curl_handle() != 0) return -1;
    const int rc = curl_perform(response, request, headers.get(), max_inactivity_sec);
    // libcurl counts the request bytes it has sent: none when the name, the connection or the
    // TLS handshake failed. What went to a proxy may count too, which errs only towards "sent".
    long sent = 0;
    m_sent_nothing = rc != 0 && curl_easy_getinfo(m_curl_handle, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent == 0;
    return rc;
}

namespace detail {

time_t parse_http_date(const std::string& text) {
    return curl_getdate(text.c_str(), nullptr);
}

int send_one_request(HttpResponse2& response, const HttpRequest2& request, int max_inactivity_sec,
                     const std::string& proxy_host, const std::string& proxy_user, const std::string& proxy_pass,
                     bool* sent_nothing) {
    HttpClient2Impl client;
    client.m_proxy_host = proxy_host;
    client.m_proxy_user = proxy_user;
    client.m_proxy_pass = proxy_pass;
    const int rc = client.send_request(response, request, max_inactivity_sec);
    *sent_nothing = client.m_sent_nothing;
    return rc;
}

}  // namespace detail

HttpClient2::HttpClient2() : m_impl(new HttpClient2Impl) {}

HttpClient2::~HttpClient2() {
    delete m_impl;
}

int HttpClient2::send_request(HttpResponse2& response, const HttpRequest2& request, int max_inactivity_sec) {
    return m_impl->send_request(response, request, max_inactivity_sec);
}

int HttpClient2::get(const std::string& url, HttpResponse2* response, int max_inactivity_sec) {
    HttpRequest2 request;
    request.method(HTTPMETHOD_GET).version(HTTPVERSION_11);
    request.url().reset(url.c_str());
    return m_impl->send_request(*response, request, max_inactivity_sec);
}

void HttpClient2::set_proxy(const std::string& host, const std::string& user, const std::string& pass) {
    m_impl->m_proxy_host = host;
    m_impl->m_proxy_user = user;
    m_impl->m_proxy_pass = pass;
}

void HttpClient2::clear_proxy() {
    m_impl->m_proxy_host.clear();
    m_impl->m_proxy_user.clear();
    m_impl->m_proxy_pass.clear();
}

// Takes the library's TLS reference and initialises libcurl when the library is loaded, before
// any client can exist; releases both when it is unloaded.
class CURLGlobalInitializer {
public:
    CURLGlobalInitializer();
    ~CURLGlobalInitializer();
};

CURLGlobalInitializer::CURLGlobalInitializer() {
    SSLContext::initialize(kModule);
    CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
    if (rc != CURLE_OK) {
        ZELK_LOG_P(ZELK_LOG_PANIC, kSrc, "Error initializing libcurl: " << static_cast<int>(rc) << "\n");
        exit(1);
    }
}

CURLGlobalInitializer::~CURLGlobalInitializer() {
    curl_global_cleanup();
    SSLContext::cleanup(kModule);
}

CURLGlobalInitializer g_curl_initializer;

}  // namespace QUV
