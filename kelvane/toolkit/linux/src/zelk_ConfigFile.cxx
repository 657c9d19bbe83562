// Configuration files: ordered names with value lists, read from files, streams and HTTP, and written back.
#include "zelk/ConfigFile.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <new>
#include <unordered_map>
#include <vector>
#include <streambuf>

#include "zelk/HttpClient2.h"
#include "zelk/HttpResponse2.h"
#include "zelk/private/log_macros.h"
#include "zelk/utils/string.h"

namespace QUV {

namespace {

const char* const kSrc = "src/zelk_ConfigFile";

// Seconds a configuration fetched over HTTP may take.
const int kHttpTimeLimit = 10;

// What a configuration may grow to: a source, one of its lines, one expanded value, and all the
// values one expansion builds. Past them a read fails rather than taking the process's memory
// and time (a source without end, references that double at every level).
const size_t kMaxSourceBytes = size_t(4) << 20;
const size_t kMaxLineBytes = size_t(1) << 20;
const size_t kMaxValueBytes = size_t(1) << 20;
const size_t kMaxExpandedBytes = size_t(16) << 20;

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

// One run of the expansion. Each value is built once, front to back, so the work is linear in
// what it produces; the run stops at the first value that passes a limit. References are followed
// on a stack of its own rather than the call stack: a chain of references as long as a source can
// hold resolves like a short one.
class Expansion {
public:
    explicit Expansion(ConfigFile::ParamMap& params) : m_params(params) {}

    // Expands every parameter; false once a limit was passed (recorded naming the key).
    bool run() {
        for (ConfigFile::ParamMap::iterator it = m_params.begin(); it != m_params.end() && m_ok; ++it) {
            if (m_state.count(&it->second)) continue;
            begin(it);
            while (!m_stack.empty() && step()) {
            }
        }
        return m_ok;
    }

private:
    // A parameter whose expansion is in progress: the value being built and where it goes on.
    struct Frame {
        ConfigFile::ParamMap::iterator param;
        size_t value;  // index of the value being expanded
        size_t pos;    // where the search for the next reference goes on
        std::string built;
    };

    void begin(ConfigFile::ParamMap::iterator param) {
        m_state[&param->second] = true;
        m_stack.push_back(Frame{param, 0, 0, std::string()});
    }

    // One move of the expansion on the innermost parameter; false once a limit was passed.
    bool step() {
        Frame& f = m_stack.back();
        ConfigFile::ValueList& values = f.param->second;
        while (f.value < values.size() && f.pos == 0 && values[f.value].find('%') == std::string::npos) ++f.value;
        if (f.value == values.size()) return finish();

        const std::string& value = values[f.value];
        const size_t open = value.find('%', f.pos);
        if (open == std::string::npos) return end_value(f);
        const size_t close = value.find('%', open + 1);
        if (close == std::string::npos) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Unterminated variable in " << f.param->first << "\n");
            return end_value(f);
        }
        f.built.append(value, f.pos, open - f.pos);
        f.pos = close + 1;
        if (close == open + 1) {
            f.built += '%';
            return within_limits(f.param->first, f.built.size());
        }
        const std::string variable = value.substr(open + 1, close - open - 1);
        ConfigFile::ParamMap::iterator it = m_params.find(variable);
        if (it == m_params.end()) {
            const char* env = getenv(variable.c_str());
            if (env) {
                f.built += env;
            } else {
                ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Unknown variable: " << variable << "\n");
            }
            return within_limits(f.param->first, f.built.size());
        }
        std::unordered_map<const ConfigFile::ValueList*, bool>::const_iterator state = m_state.find(&it->second);
        if (state == m_state.end()) {
            // Followed now; what it stands for is added when its expansion ends.
            m_pending += f.built.size();
            begin(it);
            return true;
        }
        if (state->second) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cycle detected. Visited " << variable << " twice in call stack.\n");
        } else if (!it->second.empty()) {
            f.built += it->second.front();
        }
        return within_limits(f.param->first, f.built.size());
    }

    // The value being built is complete: it replaces the one read.
    bool end_value(Frame& f) {
        std::string& value = f.param->second[f.value];
        f.built.append(value, f.pos, std::string::npos);
        if (!within_limits(f.param->first, f.built.size())) return false;
        m_total += f.built.size();
        if (!within_limits(f.param->first, 0)) return false;
        value.swap(f.built);
        f.built.clear();
        ++f.value;
        f.pos = 0;
        return true;
    }

    // Every value of the innermost parameter is expanded: its first value goes where it was
    // referred to.
    bool finish() {
        const ConfigFile::ValueList& done = m_stack.back().param->second;
        m_state[&done] = false;
        m_stack.pop_back();
        if (m_stack.empty()) return true;
        Frame& f = m_stack.back();
        m_pending -= f.built.size();
        if (!done.empty()) f.built += done.front();
        return within_limits(f.param->first, f.built.size());
    }

    // `value_size` is what the innermost parameter's value holds so far; the values held further
    // out along the chain count as well.
    bool within_limits(const std::string& variable, size_t value_size) {
        if (value_size > kMaxValueBytes) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Expanded value of " << variable << " exceeds " << kMaxValueBytes << " bytes\n");
            m_ok = false;
        } else if (m_total + m_pending + value_size > kMaxExpandedBytes) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                       "Expanded values exceed " << kMaxExpandedBytes << " bytes in all at " << variable << "\n");
            m_ok = false;
        }
        return m_ok;
    }

    ConfigFile::ParamMap& m_params;
    // Parameters whose expansion has begun; true while it is in progress (a reference to one of
    // those is a cycle), false once it has ended.
    std::unordered_map<const ConfigFile::ValueList*, bool> m_state;
    std::vector<Frame> m_stack;  // the chain of references being followed, innermost last
    size_t m_total = 0;          // bytes of the values expanded so far
    size_t m_pending = 0;        // bytes built so far by the values on the stack under the innermost
    bool m_ok = true;
};

// Reads text held in memory as a stream, without a copy.
class TextBuf : public std::streambuf {
public:
    TextBuf(const char* text, size_t n) {
        char* p = const_cast<char*>(text);
        setg(p, p, p + n);
    }
};

enum LineResult { LINE_READ, LINE_END, LINE_TOO_LONG };

// The next line without its line feed (a last line without one still counts), taking at most
// kMaxLineBytes of it; `consumed` counts the bytes taken from the stream.
LineResult next_line(std::istream& input, std::string& line, size_t& consumed) {
    line.clear();
    std::istream::sentry ok(input, true);
    if (!ok) return LINE_END;
    std::streambuf* sb = input.rdbuf();
    for (;;) {
        const int c = sb->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            input.setstate(std::ios::eofbit);
            return line.empty() ? LINE_END : LINE_READ;
        }
        ++consumed;
        if (c == '\n') return LINE_READ;
        if (line.size() == kMaxLineBytes) return LINE_TOO_LONG;
        line.push_back(static_cast<char>(c));
    }
}

void log_too_large(const std::string& source) {
    ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "ConfigFile:" << source << " is larger than " << kMaxSourceBytes << " bytes\n");
}

// Puts the configuration back as it was when a read fails part way.
class Restore {
public:
    explicit Restore(ConfigFile& cfg) : m_cfg(cfg), m_params(cfg.params), m_names(cfg.m_param_names) {}
    ~Restore() {
        if (m_failed) {
            m_cfg.params.swap(m_params);
            m_cfg.m_param_names.swap(m_names);
        }
    }
    int result(int rc) {
        m_failed = rc != 0;
        return rc;
    }

private:
    ConfigFile& m_cfg;
    ConfigFile::ParamMap m_params;
    std::vector<std::string> m_names;
    bool m_failed = true;
};

// Closes a descriptor when it goes out of scope.
class FdCloser {
public:
    explicit FdCloser(int fd) : m_fd(fd) {}
    ~FdCloser() { ::close(m_fd); }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

private:
    int m_fd;
};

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
    try {
        Restore restore(*this);
        int rc = read_stream(input, "stream", append);
        if (rc == 0 && expand && !Expansion(params).run()) rc = EFBIG;
        return restore.result(rc);
    } catch (const std::bad_alloc&) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "ConfigFile:stream out of memory\n");
        return ENOMEM;
    }
}

int ConfigFile::read_stream(std::istream& input, const std::string& source, bool append) {
    if (!append) clear();
    unsigned int line_no = 0;
    ValueList* current = nullptr;
    std::string current_name;
    std::string line;
    size_t consumed = 0;

    for (;;) {
        const LineResult got = next_line(input, line, consumed);
        if (got == LINE_END) break;
        ++line_no;
        if (got == LINE_TOO_LONG) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                       "ConfigFile:" << source << " line: " << line_no << " is longer than " << kMaxLineBytes << " bytes\n");
            return EFBIG;
        }
        if (consumed > kMaxSourceBytes) {
            log_too_large(source);
            return EFBIG;
        }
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
    // A value that would pass a limit is left as it was, with a record naming it.
    Expansion(params).run();
}

int ConfigFile::read(const char* uri, bool append, bool expand) {
    try {
        std::string protocol, path;
        split_url(uri, &protocol, nullptr, nullptr, nullptr, &path, nullptr, nullptr);
        Restore restore(*this);
        int rc;
        if (protocol.empty() || protocol == "file") {
            rc = read_file(path, append);
        } else if (protocol == "reg") {
            rc = read_registry(path, append);
        } else if (protocol == "http" || protocol == "https") {
            rc = read_http(uri, append);
        } else {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                       "Config file does not know how to handle this protcol: " << protocol << " uri:" << loggable_uri(uri)
                                                                               << "\n");
            return restore.result(22);
        }
        if (rc == 0 && expand && !Expansion(params).run()) rc = EFBIG;
        return restore.result(rc);
    } catch (const std::bad_alloc&) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "ConfigFile:" << loggable_uri(uri) << " out of memory\n");
        return ENOMEM;
    }
}

int ConfigFile::read_file(const std::string& path, bool append) {
    // Opened without waiting, so that a FIFO cannot hold the reader before it is refused.
    errno = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno ? errno : -1;
    FdCloser closer(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno ? errno : -1;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    // A device, FIFO or socket may never end.
    if (!S_ISREG(st.st_mode)) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "ConfigFile:" << path << " is not a regular file\n");
        return EINVAL;
    }
    if (static_cast<unsigned long long>(st.st_size) > kMaxSourceBytes) {
        log_too_large(path);
        return EFBIG;
    }
    // Read to the end, but never more than one byte past the limit: the file may grow meanwhile.
    std::string text;
    text.reserve(static_cast<size_t>(st.st_size) + 1);
    char chunk[65536];
    while (text.size() <= kMaxSourceBytes) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    if (text.size() > kMaxSourceBytes) {
        log_too_large(path);
        return EFBIG;
    }
    TextBuf buf(text.data(), text.size());
    std::istream in(&buf);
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
    if (response.content_size() > kMaxSourceBytes) {
        log_too_large(loggable_uri(uri.c_str()));
        return EFBIG;
    }
    TextBuf buf(reinterpret_cast<const char*>(response.content()), response.content_size());
    std::istream body(&buf);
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
