#ifndef ZELK_CONFIGFILE_H
#define ZELK_CONFIGFILE_H

#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "zelk/export.h"
#include "zelk/utils/string.h"

namespace QUV {

// A configuration: named parameters, each with an ordered list of text values, and the names
// in the order of their first definition. Holds no lock; sharers serialise changes.
class ZELK_API ConfigFile {
public:
    typedef std::vector<std::string> ValueList;
    typedef std::map<std::string, ValueList> ParamMap;
    typedef std::vector<std::string>::const_iterator key_iterator;

    ConfigFile() {}

    // Reads the library's syntax from a stream under the source name "stream"; returns 0, EFBIG
    // for a text, a line or an expanded value past its size limit, ENOMEM when memory runs out.
    int read(std::istream& input, bool append, bool expand);
    // Reads a named source: a path or "file:" address, an "http:" or "https:" address. Returns
    // 0, a file's error number (-1 when none is set), 22 for an unsupported source or a file
    // that is not a regular file, for an HTTP source the client's non-zero result or a status
    // other than 200, or the stream form's failures. A failed read leaves the configuration as
    // it was.
    int read(const char* uri, bool append, bool expand);
    int read(const std::string& uri, bool append, bool expand) { return read(uri.c_str(), append, expand); }

    // 0, or the error number of a failed open (-1 when none is set).
    int write(const std::string& file, bool append) const;

    ConfigFile& append(const ConfigFile& to_append, bool expand);
    // Replaces every %name% reference in every value by the first value of that parameter, or
    // of the environment variable of that name; "%%" gives "%". A value that would outgrow the
    // size limit stops the expansion there and stays as it was.
    void expand_variables();

    bool exists(const std::string& param) const { return params.find(param) != params.end(); }
    bool empty() const { return params.empty(); }
    key_iterator keys_begin() const { return m_param_names.begin(); }
    key_iterator keys_end() const { return m_param_names.end(); }
    void clear();

    template <typename T>
    bool get(const std::string& param, T* value) const {
        const std::string* v = first_value(param);
        if (!v) return false;
        *value = *v;
        return true;
    }
    template <typename T>
    T get(const std::string& param) const {
        const std::string* v = first_value(param);
        return v ? T(*v) : T();
    }
    template <typename T>
    T get(const std::string& param, const T& def) const {
        const std::string* v = first_value(param);
        return v ? T(*v) : def;
    }
    // The plain default form with a text literal gives a text.
    std::string get(const std::string& param, const char* def) const {
        const std::string* v = first_value(param);
        return v ? *v : std::string(def ? def : "");
    }

    template <typename T>
    ConfigFile& set(const std::string& param, const T& value) {
        ValueList values(1, to_string(value));
        return set_all(param, values);
    }
    ConfigFile& set_all(const std::string& param, const ValueList& values);

    ParamMap params;
    std::vector<std::string> m_param_names;

private:
    const std::string* first_value(const std::string& param) const {
        ParamMap::const_iterator it = params.find(param);
        if (it == params.end() || it->second.empty()) return nullptr;
        return &it->second.front();
    }

    int read_stream(std::istream& input, const std::string& source, bool append);
    int read_file(const std::string& path, bool append);
    int read_http(const std::string& uri, bool append);
    int read_registry(const std::string& path, bool append);
};

ZELK_API std::ostream& operator<<(std::ostream& os, const ConfigFile& cfg);

}  // namespace QUV

#endif
