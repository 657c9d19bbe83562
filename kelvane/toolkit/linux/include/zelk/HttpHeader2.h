#ifndef ZELK_HTTPHEADER2_H
#define ZELK_HTTPHEADER2_H

#include <stddef.h>

#include <list>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>

#include "zelk/export.h"
#include "zelk/utils/string.h"

namespace QUV {

class HttpClient2Impl;

// The header fields of one HTTP message, in the order they were first added, looked up by name
// without regard to ASCII letter case.
class ZELK_API HttpHeader2 {
public:
    typedef std::pair<std::string, std::string> Field;
    typedef std::list<Field> FieldList;
    typedef FieldList::const_iterator const_iterator;

    HttpHeader2();
    HttpHeader2(const HttpHeader2& other);
    HttpHeader2& operator=(const HttpHeader2& other);

    // 0, or -1 (with an error record) when the name or the value holds CR, LF or NUL: such a
    // field would let a caller's text add lines of its own to the message.
    template <typename T>
    int set(const std::string& name, const T& value) {
        return set_helper(name, to_string(value));
    }
    template <typename T>
    int append(const std::string& name, const T& value) {
        return append_helper(name, to_string(value));
    }

    template <typename T>
    T get(const std::string& name) const {
        std::string val;
        if (!get_helper(name, val)) return T();
        return from_string<T>(val);
    }
    template <typename T>
    T get(const std::string& name, const T& def) const {
        std::string val;
        if (!get_helper(name, val)) return def;
        return from_string<T>(val);
    }
    template <typename T>
    bool get(const std::string& name, T* dest) const {
        std::string val;
        if (!get_helper(name, val)) return false;
        *dest = from_string<T>(val);
        return true;
    }

    bool exists(const std::string& name) const;
    void erase(const std::string& name);
    void clear();

    size_t serialize_size() const { return m_len; }
    // Writes "name: value\r\n" per field and a NUL; `dest` holds serialize_size() bytes.
    int serialize(char* dest, size_t* bytes_written) const;
    // 0: the block is complete (its empty line consumed); 1: more input is needed; -1: malformed.
    int deserialize(const char* src, size_t* consumed);

    const_iterator begin() const { return m_headers.begin(); }
    const_iterator end() const { return m_headers.end(); }

private:
    friend class HttpClient2Impl;

    bool get_helper(const std::string& name, std::string& value) const;
    int set_helper(const std::string& name, const std::string& value);
    int append_helper(const std::string& name, const std::string& value);
    void rebuild_index();

    FieldList m_headers;
    std::unordered_map<std::string, FieldList::iterator> m_searcher;
    size_t m_len;
};

ZELK_API std::ostream& operator<<(std::ostream& os, const HttpHeader2& header);

}  // namespace QUV

#endif
