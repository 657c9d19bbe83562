#ifndef ZELK_LOGGER_H
#define ZELK_LOGGER_H

#include <stddef.h>

#include <atomic>
#include <sstream>
#include <string>

#include "zelk/export.h"

namespace QUV {

enum LogLevel {
    ZELK_LOG_ALL = 0,
    ZELK_LOG_DEBUG = 1,
    ZELK_LOG_INFO = 2,
    ZELK_LOG_WARN = 3,
    ZELK_LOG_ERROR = 4,
    ZELK_LOG_PANIC = 5,
    ZELK_LOG_NONE = 6
};

enum DebugCategory : unsigned int {
    DEB_NONE = 0,
    DEB_INIT = 0x1,
    DEB_TRACE = 0x2,
    DEB_INPUT = 0x4,
    DEB_SOCKET_IN = 0x8,
    DEB_QUEUE_IN = 0x10,
    DEB_OUTPUT = 0x20,
    DEB_SOCKET_OUT = 0x40,
    DEB_QUEUE_OUT = 0x80,
    DEB_MAIN = 0x100,
    DEB_MSG_INQ = 0x200,
    DEB_MSG_RESP = 0x400,
    DEB_MSG_UPD = 0x800,
    DEB_MSG_IN = 0x1000,
    DEB_MSG_OUT = 0x2000,
    DEB_TIMER = 0x4000,
    DEB_TIMER_Q = 0x8000,
    DEB_DB_LOOKUP = 0x10000,
    DEB_DB_UPDATE = 0x20000,
    DEB_DB_DELETE = 0x40000,
    DEB_DB_INSERT = 0x80000,
    DEB_JOB1 = 0x100000,
    DEB_JOB2 = 0x200000,
    DEB_RESV0 = 0x400000,
    DEB_RESV1 = 0x800000,
    DEB_RESV2 = 0x1000000,
    DEB_RESV3 = 0x2000000,
    DEB_RESV4 = 0x4000000,
    DEB_RESV5 = 0x8000000,
    DEB_RESV6 = 0x10000000,
    DEB_RESV7 = 0x20000000,
    DEB_APP = 0x40000000,
    DEB_OPEN = 0x80000000,
    DEB_DB_ALL = 0xF0000,
    DEB_ALL = 0xFFFFFFFF
};

enum { MAX_DEBUG_CATEGORIES = 32 };

// One row of the category name table; `bit_number` holds the mask, not the bit position.
struct DebCat {
    const char* category;
    DebugCategory bit_number;
};

// Level names, five characters wide, indexed by level 0 to 5.
extern ZELK_API const char* _loglevels[6];
// Row 0 "NONE", rows 1-32 one per bit, "DB_ALL", "ALL", and an empty row that ends name scans.
extern ZELK_API const DebCat _deb_categories[36];
// Severity threshold: a record of level L is written when L >= the threshold.
extern ZELK_API LogLevel g_currloglevel;
// Categories that are on. Read without a lock by every debug call site, hence atomic.
extern ZELK_API std::atomic<unsigned int> g_logDebugFlags;

// The process-wide logger; static operations only.
class ZELK_API Logger {
public:
    static int open(const std::string& file_name, bool append);
    static void close();
    static std::string get_filename();

    static void log(LogLevel level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    static void log(const void* data, size_t size);
    static void log_p(LogLevel lvl, const char* file, int line, const void* data, size_t size);
    static void log_info_p(const char* file, int line, const void* data, size_t size);
    static void log_debg_p(const char* file, int line, const void* data, size_t size, DebugCategory cat,
                           const std::string& filt);
    static void log_activity_p(const void* data, size_t size);
    static bool log_hdr_p(std::ostringstream* dest, LogLevel level, const char* file, int line);
    static void log_always_p(const std::string& s);

    static size_t get_max_size();
    static size_t set_max_size(size_t sz);
    static LogLevel log_level(LogLevel level);
    static bool log_timestamps(bool should_log_timestamps, bool milli_sec_prec = false);
    static bool log_thread_id(bool should_log_thread_id);
    static bool log_lineno(bool should_log_line);

    // Debug categories and their filters.
    static int is_debug() { return g_logDebugFlags.load(std::memory_order_relaxed) != 0; }
    static int is_debug(DebugCategory cat) { return (g_logDebugFlags.load(std::memory_order_relaxed) & cat) != 0; }
    static int is_debug(DebugCategory category, const std::string& log_filt);
    static void set_debug();
    static void set_debug(DebugCategory category);
    static void set_debug(DebugCategory category, const std::string& filter);
    static void clear_debug() { g_logDebugFlags.store(0, std::memory_order_relaxed); }
    static DebugCategory category_to_enum(const std::string& cat);
    static void set_filt_info(DebugCategory category, const std::string& filt_info);
    static void clr_filt_info(DebugCategory category);

    // Rate-limited statements, counted per file base name, line and key.
    static bool log_limited_check(unsigned int stmt_limit, const char* file, int line, const std::string& stmt_key,
                                  unsigned int& stmt_count);
    static void log_limited_p(LogLevel lvl, const char* file, int line, const void* data, size_t size,
                              unsigned int stmt_limit, const std::string& stmt_key, unsigned int stmt_count);
    static void log_limited_p(LogLevel lvl, const char* file, int line, const void* data, size_t size,
                              unsigned int stmt_limit, const std::string& stmt_key);

    // "LOGGER.*" commands, from the local message bus or (with the invalid subscription id, and
    // then without a reply) from the LOGGER_* environment.
    static void handle_po_msg(unsigned int sub_id, const std::string& from, const std::string& subj,
                              const std::string& body, void* closure);
    // The debug sub-language of the DEBUG, DEBUG_ALL, CLEAR and PRINT commands; returns the reply.
    static std::string change_debug(const std::string& body);
    // Applies the LOGGER_DEBUG_* and LOGGER_* variables.
    static void read_environment_variables();

private:
    Logger();
};

// Applies the LOGGER_* environment while the library's static objects are built.
struct LogEnvironmentReader {
    LogEnvironmentReader();
};
extern LogEnvironmentReader g_zelk_environment_reader;

namespace detail {

// What the logger needs of the local message bus. The bus installs these when it is built into
// the library; until then open() and close() make no subscription.
struct LoggerBusHooks {
    // Subscribes the logger's command handler to "LOGGER.*"; returns the id, or 0xFFFFFFFF.
    unsigned int (*subscribe)();
    void (*unsubscribe)(unsigned int sub_id);
    // Applies the LOGGER_* environment; called by open() with the bus lock and the logger's lock held.
    void (*apply_environment)();
};

ZELK_API void set_logger_bus_hooks(const LoggerBusHooks* hooks);

}  // namespace detail

}  // namespace QUV

#endif
