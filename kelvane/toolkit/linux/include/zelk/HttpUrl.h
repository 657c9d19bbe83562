#ifndef ZELK_HTTPURL_H
#define ZELK_HTTPURL_H

#include <string>

#include "zelk/export.h"

namespace QUV {

// The address of one HTTP request as its parts, with the URL text built from them. Parts are
// stored as written in a URL; nothing is escaped while the text is built.
class ZELK_API HttpUrl {
public:
    HttpUrl();
    explicit HttpUrl(const char* url);

    HttpUrl& reset(const char* url);
    HttpUrl& path(const char* path);
    HttpUrl& query(const char* query);
    HttpUrl& protocol(const char* protocol);
    HttpUrl& host(const char* host_port);
    HttpUrl& fragment(const char* fragment);
    void clear();

    const std::string& to_string() const { return m_url_escaped; }
    const std::string& path() const { return m_path; }
    const std::string& query() const { return m_query; }
    const std::string& protocol() const { return m_protocol; }
    const std::string& host() const { return m_host_port; }
    const std::string& fragment() const { return m_fragment; }
    bool absolute() const { return !m_protocol.empty() && !m_host_port.empty(); }

private:
    void update();

    std::string m_url_escaped;
    std::string m_path;
    std::string m_query;
    std::string m_protocol;
    std::string m_host_port;
    std::string m_fragment;
};

}  // namespace QUV

#endif
