#ifndef ZELK_TEST_TEMP_DIR_H
#define ZELK_TEST_TEMP_DIR_H

// A directory of its own for a test or a benchmark's peer, and whole-file reads and writes.
// Header only and free of the test framework.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zelk_test {

// A fresh directory under $TMPDIR, removed with everything in it when the object dies.
class TempDir {
public:
    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string buf = std::string(base && *base ? base : "/tmp") + "/zelk_test_XXXXXX";
        if (mkdtemp(&buf[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = buf;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string m_path;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace zelk_test

#endif
