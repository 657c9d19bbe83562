#ifndef ZELK_TEST_TEMP_DIR_H
#define ZELK_TEST_TEMP_DIR_H

// A directory of its own for a test or a benchmark's peer, a working directory for a while, and
// whole-file reads and writes.
// Header only and free of the test framework.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Makes a directory the working directory until restore() or the end of the object, so that an
// assertion that leaves a test early does not leave the process in a removed directory.
class WorkingDir {
public:
    explicit WorkingDir(const std::string& dir) {
        char* old = getcwd(nullptr, 0);
        if (old == nullptr) throw std::runtime_error("getcwd failed");
        m_old = old;
        free(old);
        if (chdir(dir.c_str()) != 0) throw std::runtime_error("chdir failed: " + dir);
    }
    ~WorkingDir() { restore(); }
    // Back to the directory of before; false when that failed.
    bool restore() {
        if (m_old.empty()) return true;
        const bool ok = chdir(m_old.c_str()) == 0;
        m_old.clear();
        return ok;
    }

private:
    WorkingDir(const WorkingDir&) = delete;
    WorkingDir& operator=(const WorkingDir&) = delete;
    std::string m_old;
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
