// HTTP URLs: parsing into scheme, host, port, path and query, and formatting back.
#include "zelk/HttpUrl.h"

#include "zelk/utils/string.h"

namespace QUV {

namespace {

// An origin-form target always starts with a slash.
void rooted(std::string& path) {
    if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
}

}  // namespace

HttpUrl::HttpUrl() : m_url_escaped("/"), m_path("/") {}

HttpUrl::HttpUrl(const char* url) {
    reset(url);
}

HttpUrl& HttpUrl::reset(const char* url) {
    // Protocol, host and fragment come back decoded; path and query stay as written. User and
    // password are not kept.
    split_url(url, &m_protocol, &m_host_port, nullptr, nullptr, &m_path, &m_query, &m_fragment);
    // A server is named only by a scheme with an authority: "a:b" and "//h/p" name none.
    if (m_protocol.empty() || m_host_port.empty()) {
        m_protocol.clear();
        m_host_port.clear();
    }
    rooted(m_path);
    update();
    return *this;
}

HttpUrl& HttpUrl::path(const char* path) {
    m_path = path;
    rooted(m_path);
    update();
    return *this;
}

HttpUrl& HttpUrl::query(const char* query) {
    m_query = query;
    update();
    return *this;
}

HttpUrl& HttpUrl::protocol(const char* protocol) {
    m_protocol = protocol;
    update();
    return *this;
}

HttpUrl& HttpUrl::host(const char* host_port) {
    m_host_port = host_port;
    update();
    return *this;
}

HttpUrl& HttpUrl::fragment(const char* fragment) {
    m_fragment = fragment;
    update();
    return *this;
}

void HttpUrl::clear() {
    m_path = "/";
    m_query.clear();
    m_protocol.clear();
    m_host_port.clear();
    m_fragment.clear();
    update();
}

void HttpUrl::update() {
    m_url_escaped.clear();
    if (absolute()) {
        m_url_escaped += m_protocol;
        m_url_escaped += "://";
        m_url_escaped += m_host_port;
    }
    m_url_escaped += m_path;
    if (!m_query.empty()) {
        m_url_escaped += '?';
        m_url_escaped += m_query;
    }
    if (!m_fragment.empty()) {
        m_url_escaped += '#';
        m_url_escaped += m_fragment;
    }
}

}  // namespace QUV
