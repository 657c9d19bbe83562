// Configuration files: ordered names with value lists, read from files, streams and HTTP, and written back.
#include "zelk/ConfigFile.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "zelk/HttpClient2.h"
#include "zelk/HttpResponse2.h"
#include "zelk/private/log_macros.h"
#include "zelk/utils/string.h"

namespace QUV {

namespace {

const char* const kSrc = "src/zelk_ConfigFile";

// Seconds a configuration fetched over HTTP may take.
const int kHttpTimeLimit = 10;

std::string trimmed(const std::string& s, size_t begin, size_t end) {
    while (begin < end && isspace(static_cast<unsigned char>(s[begin]))) ++begin;
    while (end > begin && isspace(static_cast<unsigned char>(s[end - 1]))) --end;
    return s.substr(begin, end - begin);
}

// The address as it may appear in the log: without the user and password of its authority.
std::string loggable_uri(const char* uri) {
    std::string user, passwd;
    split_url(uri, nullptr, nullptr, &user, &passwd, nullptr, nullptr, nullptr);
    std::string s(uri);
    if (user.empty() && passwd.empty()) return s;
    size_t auth = s.find("//");
    if (auth == std::string::npos) return s;
    auth += 2;
    size_t auth_end = s.find_first_of("/?#", auth);
    size_t at = s.find('@', auth);
    if (at == std::string::npos || (auth_end != std::string::npos && at > auth_end)) return s;
    s.erase(auth, at + 1 - auth);
    return s;
}

typedef std::set<std::string> NameSet;

std::string expand(ConfigFile::ParamMap& params, const std::string& variable, NameSet& visited, NameSet& cycle) {
    ConfigFile::ParamMap::iterator it = params.find(variable);
    if (it == params.end()) {
        const char* env = getenv(variable.c_str());
        if (env) return env;
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Unknown variable: " << variable << "\n");
        return std::string();
    }
    if (visited.count(variable)) {
        if (cycle.count(variable)) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cycle detected. Visited " << variable << " twice in call stack.\n");
            return std::string();
        }
        return it->second.empty() ? std::string() : it->second.front();
    }
    visited.insert(variable);
    cycle.insert(variable);
    // References never insert parameters, so this list stays where it is while others expand;
    // a reference back to `variable` is a cycle and leaves it alone.
    ConfigFile::ValueList& values = it->second;
    for (std::string& value : values) {
        size_t pos = 0;
        for (;;) {
            size_t open = value.find('%', pos);
            if (open == std::string::npos) break;
            size_t close = value.find('%', open + 1);
            if (close == std::string::npos) {
                ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Unterminated variable in " << variable << "\n");
                break;
            }
            if (close == open + 1) {
                value.erase(open, 1);
                pos = open + 1;
                continue;
            }
            std::string replacement = expand(params, value.substr(open + 1, close - open - 1), visited, cycle);
            value.replace(open, close - open + 1, replacement);
            pos = open + replacement.size();
        }
    }
    cycle.erase(variable);
    return values.empty() ? std::string() : values.front();
}

}  // namespace

void ConfigFile::clear() {
    params.clear();
    m_param_names.clear();
}

ConfigFile& ConfigFile::set_all(const std::string& param, const ValueList& values) {
    ParamMap::iterator it = params.find(param);
    if (it == params.end()) {
        params.emplace(param, values);
        m_param_names.push_back(param);
    } else if (&it->second != &values) {
        it->second = values;
    }
    return *this;
}

int ConfigFile::read(std::istream& input, bool append, bool expand) {
    int rc = read_stream(input, "stream", append);
    if (rc == 0 && expand) expand_variables();
    return rc;
}

int ConfigFile::read_stream(std::istream& input, const std::string& source, bool append) {
    if (!append) clear();
    unsigned int line_no = 0;
    ValueList* current = nullptr;
    std::string current_name;
    std::string line;

    while (std::getline(input, line)) {
        ++line_no;
        if (line.empty()) continue;

        size_t equals = std::string::npos;
        bool quoted = false;
        for (size_t i = 0; i < line.size(); ++i) {
            char c = line[i];
            if (c == '"') {
                quoted = !quoted;
            } else if (quoted) {
                continue;
            } else if (c == '=') {
                if (equals == std::string::npos) {
                    equals = i;
                } else {
                    ZELK_LOG_P(ZELK_LOG_WARN, kSrc,
                               "ConfigFile:" << source << " line: " << line_no << " Only one '=' permitted per line\n");
                }
            } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
                line.erase(i);
                break;
            }
        }
        if (line.empty() || line[0] == '#') continue;

        size_t start;
        if (equals != std::string::npos) {
            if (current && current->empty()) {
                ZELK_LOG_P(ZELK_LOG_WARN, kSrc,
                           "ConfigFile:" << source << " line: " << line_no << " Empty parameter name:" << current_name << "\n");
                current->push_back(std::string());
            }
            std::string name = trimmed(line, 0, equals);
            start = equals + 1;
            ParamMap::iterator it = params.find(name);
            if (it != params.end()) {
                ZELK_LOG_P(ZELK_LOG_WARN, kSrc,
                           "ConfigFile:" << source << " line: " << line_no << " Duplicate paramater name " << name << "\n");
                it->second.clear();
            } else {
                it = params.emplace(name, ValueList()).first;
                m_param_names.push_back(name);
            }
            current = &it->second;
            current_name = name;
        } else {
            if (!current) {
                ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "ConfigFile:" << source << "line: " << line_no << " expected an '='\n");
                continue;
            }
            start = 0;
        }

        for (;;) {
            size_t open = line.find('"', start);
            if (open == std::string::npos) break;
            size_t close = line.find('"', open + 1);
            if (close == std::string::npos) {
                ZELK_LOG_P(ZELK_LOG_WARN, kSrc,
                           "ConfigFile:" << source << " line: " << line_no
                                         << " multi-line string literals not allowed value: " << line.substr(open) << "\n");
                current->push_back(line.substr(open + 1));
                break;
            }
            current->push_back(line.substr(open + 1, close - open - 1));
            start = close + 1;
        }
    }
    if (current && current->empty()) {
        ZELK_LOG_P(ZELK_LOG_WARN, kSrc,
                   "ConfigFile:" << source << " line: " << line_no << " Empty parameter name:" << current_name << "\n");
        current->push_back(std::string());
    }
    return 0;
}

int ConfigFile::write(const std::string& file, bool append) const {
    errno = 0;
    std::ofstream out(file.c_str(), append ? std::ios::out | std::ios::app : std::ios::out | std::ios::trunc);
    if (!out.is_open()) {
        int err = errno;
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Unable to open " << file << " err:" << err << "\n");
        return err ? err : -1;
    }
    for (const std::string& name : m_param_names) {
        out << name << " = ";
        ParamMap::const_iterator it = params.find(name);
        bool first = true;
        for (const std::string& v : it->second) {
            if (!first) out << ", ";
            out << '"' << v << '"';
            first = false;
        }
        out << '\n';
        out.flush();
    }
    return 0;
}

ConfigFile& ConfigFile::append(const ConfigFile& to_append, bool expand) {
    // Copies first: `to_append` may be this configuration.
    std::vector<std::string> names = to_append.m_param_names;
    for (const std::string& name : names) {
        if (exists(name)) ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "Duplicate paramater name " << name << "\n");
        ValueList values = to_append.params.find(name)->second;
        set_all(name, values);
    }
    if (expand) expand_variables();
    return *this;
}

void ConfigFile::expand_variables() {
    NameSet visited;
    for (ParamMap::iterator it = params.begin(); it != params.end(); ++it) {
        NameSet cycle;
        expand(params, it->first, visited, cycle);
    }
}

int ConfigFile::read(const char* uri, bool append, bool expand) {
    std::string protocol, path;
    split_url(uri, &protocol, nullptr, nullptr, nullptr, &path, nullptr, nullptr);
    int rc;
    if (protocol.empty() || protocol == "file") {
        rc = read_file(path, append);
    } else if (protocol == "reg") {
        rc = read_registry(path, append);
    } else if (protocol == "http" || protocol == "https") {
        rc = read_http(uri, append);
    } else {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                   "Config file does not know how to handle this protcol: " << protocol << " uri:" << loggable_uri(uri) << "\n");
        return 22;
    }
    if (rc == 0 && expand) expand_variables();
    return rc;
}

int ConfigFile::read_file(const std::string& path, bool append) {
    errno = 0;
    std::ifstream in(path.c_str());
    if (!in.is_open()) return errno ? errno : -1;
    // A directory opens but cannot be read; refuse it before the content is replaced.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
    return read_stream(in, path, append);
}

int ConfigFile::read_registry(const std::string&, bool) {
    return 22;
}

int ConfigFile::read_http(const std::string& uri, bool append) {
    // The configuration changes only once a whole body has arrived with status 200.
    HttpResponse2 response;
    int rc;
    {
        HttpClient2 client;
        rc = client.get(uri, &response, kHttpTimeLimit);
    }
    if (rc != 0) return rc;
    if (response.status() != HTTPSTATUS_OK) return static_cast<int>(response.status());
    std::istringstream body(std::string(reinterpret_cast<const char*>(response.content()), response.content_size()));
    return read_stream(body, loggable_uri(uri.c_str()), append);
}

std::ostream& operator<<(std::ostream& os, const ConfigFile& cfg) {
    os << "ConfigFile:\n";
    for (const std::string& name : cfg.m_param_names) {
        os << "  " << name << " = " << join(cfg.params.find(name)->second, ',') << "\n";
    }
    return os;
}

}  // namespace QUV
