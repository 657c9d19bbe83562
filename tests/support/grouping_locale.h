#ifndef ZELK_TEST_GROUPING_LOCALE_H
#define ZELK_TEST_GROUPING_LOCALE_H

// An application's global locale that groups digits, as one that formats its own numbers for
// German readers has: "de_DE.UTF-8", generated once per process with localedef into a directory
// of its own and found through LOCPATH, so that nothing outside the test is needed or changed.
// Header only and free of the test framework.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZELK_GROUPING_LOCALE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELK_GROUPING_LOCALE_LSAN 1
#endif
#endif
#ifdef ZELK_GROUPING_LOCALE_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace zelk_test {

// Sets the global locale (C++ and C) to the grouping one for its lifetime; ok() false, with the
// reason in why(), where it cannot be made. The previous global locale comes back at the end.
class GroupingLocale {
public:
    GroupingLocale() {
        if (!made().why.empty()) {
            m_why = made().why;
            return;
        }
        const NoLeakCheck quiet;
        m_previous = std::locale::global(made().loc);
        m_set = true;
    }
    ~GroupingLocale() {
        const NoLeakCheck quiet;
        if (m_set) std::locale::global(m_previous);
    }
    GroupingLocale(const GroupingLocale&) = delete;
    GroupingLocale& operator=(const GroupingLocale&) = delete;

    bool ok() const { return m_set; }
    const std::string& why() const { return m_why; }

private:
    // The C library keeps its copy of LOCPATH from loading a locale, unreachable.
    struct NoLeakCheck {
        NoLeakCheck() {
#ifdef ZELK_GROUPING_LOCALE_LSAN
            __lsan_disable();
#endif
        }
        ~NoLeakCheck() {
#ifdef ZELK_GROUPING_LOCALE_LSAN
            __lsan_enable();
#endif
        }
    };

    struct Made {
        TempDir dir;
        std::locale loc;
        std::string why;
    };

    static Made& made() {
        static Made m;
        static const bool once = (make(m), true);
        (void)once;
        return m;
    }

    // The program's path through PATH; empty when there is none.
    static std::string find_program(const std::string& name) {
        const char* path = getenv("PATH");
        std::string dirs = path && *path ? path : "/usr/bin:/bin";
        size_t start = 0;
        while (start <= dirs.size()) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos) end = dirs.size();
            const std::string candidate = dirs.substr(start, end - start) + "/" + name;
            if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
            start = end + 1;
        }
        return std::string();
    }

    static void make(Made& m) {
        const std::string localedef = find_program("localedef");
        if (localedef.empty()) {
            m.why = "no localedef here (the Debian package locales brings it and the locale sources)";
            return;
        }
        const std::string out = m.dir.file("localedef.out"), err = m.dir.file("localedef.err");
        const pid_t pid =
            spawn_to_files({localedef, "-i", "de_DE", "-f", "UTF-8", m.dir.file("de_DE.UTF-8")}, out, err, -1);
        int status = 0;
        // Status 1 is a warning only; the locale is written.
        if (pid < 0 || !wait_child(pid, 60000, &status) || !WIFEXITED(status) || WEXITSTATUS(status) > 1) {
            m.why = "localedef could not make de_DE.UTF-8: " + read_file(err) + read_file(out);
            return;
        }
        setenv("LOCPATH", m.dir.path().c_str(), 1);
        try {
            const NoLeakCheck quiet;
            m.loc = std::locale("de_DE.UTF-8");
        } catch (const std::exception& e) {
            m.why = std::string("de_DE.UTF-8 was made but cannot be used: ") + e.what();
            return;
        }
        std::ostringstream os;
        os.imbue(m.loc);
        os << 1234567;
        if (os.str() != "1.234.567") m.why = "de_DE.UTF-8 does not group digits here: " + os.str();
    }

    std::locale m_previous;
    bool m_set = false;
    std::string m_why;
};

}  // namespace zelk_test

#endif
