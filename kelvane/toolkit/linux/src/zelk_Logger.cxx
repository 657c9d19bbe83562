// Process-wide logger: severities, debug categories and filters, the rolling log file.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <limits>
#include <memory>

#include "zelk/Logger.h"
#include "zelk/dll.h"
#include "zelk/hash_map.h"
#include "zelk/lock.h"
#include "zelk/private/logger_internal.h"
#include "zelk/private/owners.h"
#include "zelk/sys/threading.h"
#include "zelk/utils/string.h"

namespace QUV {

const char* _loglevels[6] = {"", "DEBUG", "INFO ", "WARN ", "ERROR", "PANIC"};

const DebCat _deb_categories[36] = {
    {"NONE", DEB_NONE},         {"INIT", DEB_INIT},           {"TRACE", DEB_TRACE},       {"INPUT", DEB_INPUT},
    {"SOCKET_IN", DEB_SOCKET_IN}, {"QUEUE_IN", DEB_QUEUE_IN}, {"OUTPUT", DEB_OUTPUT},     {"SOCKET_OUT", DEB_SOCKET_OUT},
    {"QUEUE_OUT", DEB_QUEUE_OUT}, {"MAIN", DEB_MAIN},         {"MSG_INQ", DEB_MSG_INQ},   {"MSG_RESP", DEB_MSG_RESP},
    {"MSG_UPD", DEB_MSG_UPD},   {"MSG_IN", DEB_MSG_IN},       {"MSG_OUT", DEB_MSG_OUT},   {"TIMER", DEB_TIMER},
    {"TIMER_Q", DEB_TIMER_Q},   {"DB_LOOKUP", DEB_DB_LOOKUP}, {"DB_UPDATE", DEB_DB_UPDATE}, {"DB_DELETE", DEB_DB_DELETE},
    {"DB_INSERT", DEB_DB_INSERT}, {"JOB1", DEB_JOB1},         {"JOB2", DEB_JOB2},         {"RESV0", DEB_RESV0},
    {"RESV1", DEB_RESV1},       {"RESV2", DEB_RESV2},         {"RESV3", DEB_RESV3},       {"RESV4", DEB_RESV4},
    {"RESV5", DEB_RESV5},       {"RESV6", DEB_RESV6},         {"RESV7", DEB_RESV7},       {"APP", DEB_APP},
    {"OPEN", DEB_OPEN},         {"DB_ALL", DEB_DB_ALL},       {"ALL", DEB_ALL},           {"", DEB_NONE},
};

LogLevel g_currloglevel = ZELK_LOG_ALL;
std::atomic<unsigned int> g_logDebugFlags(0);

namespace {

const char* const kSrc = "src/zelk_Logger";
const unsigned int kInvalidSubId = 0xFFFFFFFFu;

// All state below is guarded by zelk_logger_lock, which is recursive and statically
// initialised so that records can be written during static construction.
sys_mutex_t zelk_logger_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// The log file's names and the debug filters are C heap copies: a CText owns each one until a
// static takes it over, and only replace_owned and drop_text free one. The statics stay plain
// pointers, without destructors, so that records written from other static destructors at exit
// still find them.
typedef std::unique_ptr<char, detail::FreeDeleter> CText;

FILE* _theLog = nullptr;
char* _logfile = nullptr;
char* _logfile_old = nullptr;
size_t _log_max_size = 40000000;
bool _log_timestamps = true;
bool _log_milli_secs = false;
bool _log_thread_id = false;
bool _log_line_num = true;
bool _log_append = false;
bool _disable_roll = false;
unsigned int post_office_sub_id = kInvalidSubId;
char time_buff[80];

// The symbolic link through which the application itself last opened its log, if it did: a bus
// command may reopen through that link and through no other.
struct LinkId {
    bool set;
    dev_t dev;
    ino_t ino;
};
LinkId _app_link = {false, 0, 0};

char* _logfilters[MAX_DEBUG_CATEGORIES];
char* _logfilterinfo[MAX_DEBUG_CATEGORIES];

// Never destroyed: statements may be logged from other static destructors at exit.
HashMap<std::string, unsigned int>* stmt_count_map = nullptr;

std::atomic<const detail::LoggerBusHooks*> s_bus_hooks(nullptr);

struct LoggerLock : ScopedLock<sys_mutex_t> {
    LoggerLock() : ScopedLock<sys_mutex_t>(zelk_logger_lock) {}
};

// Sets one of the logger's settings under its lock and returns the previous value.
template <typename T>
T exchange_setting(T& setting, T value) {
    LoggerLock guard;
    T prev = setting;
    setting = value;
    return prev;
}

const char* level_name(int level) {
    return (level >= ZELK_LOG_ALL && level <= ZELK_LOG_PANIC) ? _loglevels[level] : "?????";
}

unsigned long thread_id() {
    return static_cast<unsigned long>(pthread_self());
}

const char* category_name(unsigned int cat) {
    return _deb_categories[ffs(static_cast<int>(cat))].category;
}

void format_time(char* buff, size_t len, bool millis) {
    struct tm tmv;
    if (millis) {
        struct timeval tv;
        if (gettimeofday(&tv, nullptr) == 0) {
            time_t secs = tv.tv_sec;
            localtime_r(&secs, &tmv);
            snprintf(buff, len, "%02d/%02d %02d:%02d:%02d.%03d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min,
                     tmv.tm_sec, static_cast<int>(tv.tv_usec / 1000));
            return;
        }
        // Without a fine clock the whole seconds still give a usable stamp.
    }
    time_t now = time(nullptr);
    localtime_r(&now, &tmv);
    snprintf(buff, len, "%02d/%02d %02d:%02d:%02d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
}

// The time stamp of the record being written; only under the logger's lock.
const char* current_time_r(char* buff) {
    format_time(buff, sizeof time_buff, _log_milli_secs);
    return buff;
}

FILE* destination() {
    if (_theLog == nullptr) _theLog = stderr;
    return _theLog;
}

bool is_log_file() {
    return _theLog != nullptr && _theLog != stderr && _theLog != stdout;
}

void drop_text(char*& slot) {
    detail::replace_owned(slot, CText());
}

void free_names() {
    drop_text(_logfile);
    drop_text(_logfile_old);
}

// Moves the current file to its ".old" name; a failed rename disables rolling for good.
bool roll() {
    remove(_logfile_old);
    if (rename(_logfile, _logfile_old) != 0) {
        _disable_roll = true;
        return false;
    }
    return true;
}

int error_number() {
    return errno ? errno : -1;
}

// Opens a log file for writing without ever waiting for a reader (a FIFO), and returns a stream
// that then writes as one from fopen would; null with errno set when it cannot. `regular_only`
// refuses whatever is not a regular file.
FILE* open_stream(const char* name, int flags, bool append, bool regular_only) {
    const int fd = ::open(name, O_WRONLY | O_NONBLOCK | flags | (append ? O_APPEND : 0), 0666);
    if (fd < 0) return nullptr;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = error_number();
    else if (regular_only && !S_ISREG(st.st_mode))
        err = EINVAL;
    else {
        const int fl = fcntl(fd, F_GETFL);
        if (fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) err = error_number();
    }
    FILE* f = err ? nullptr : fdopen(fd, append ? "a" : "w");
    if (f == nullptr) {
        if (!err) err = error_number();
        ::close(fd);
        errno = err;
    }
    return f;
}

void write_roll_record(FILE* out, int line, const char* what) {
    fprintf(out, "INFO [%s] %s:%i [pid:%i] %s\n", current_time_r(time_buff), kSrc, line, static_cast<int>(getpid()),
            what);
    fflush(out);
}

// Whatever stands at the log's path may have been put there by someone else: a roll writes on in
// the current file until it has moved that file aside and created a new one in its place.
void check_limit() {
    if (_disable_roll || !is_log_file() || _logfile == nullptr) return;
    long pos = ftell(_theLog);
    if (pos < 0 || static_cast<size_t>(pos) <= _log_max_size) return;
    write_roll_record(_theLog, __LINE__, "Rolling Log");
    if (!roll()) {
        write_roll_record(_theLog, __LINE__, "Unable to roll log, rolling disabled");
        return;
    }
    FILE* f = open_stream(_logfile, O_CREAT | O_EXCL, _log_append, true);
    if (f == nullptr) {
        const int err = errno;
        // The current file now has the ".old" name, which the next roll would delete.
        _disable_roll = true;
        fprintf(_theLog, "ERROR[%s] %s:%i t:0x%lx Unable to re-open e:%i\n", current_time_r(time_buff), kSrc,
                __LINE__, thread_id(), err);
        fflush(_theLog);
        return;
    }
    fclose(_theLog);
    _theLog = f;
    write_roll_record(f, __LINE__, "Log file rolled");
}

bool is_app_link(const struct stat& st) {
    return _app_link.set && S_ISLNK(st.st_mode) && st.st_dev == _app_link.dev && st.st_ino == _app_link.ino;
}

// Opens `name` as the next log file, moving the file of that name to `name_old` first when not
// appending; 0 with the stream in `*out`, or the error number with nothing renamed. The
// application may name what it likes; a name from outside (the bus) opens only a regular file,
// a file created new, or the application's own link.
int open_log_file(const char* name, const char* name_old, bool append, bool from_owner, FILE** out) {
    struct stat st;
    const bool exists = lstat(name, &st) == 0;
    if (!exists && errno != ENOENT) return error_number();
    const mode_t kind = exists ? (st.st_mode & S_IFMT) : 0;
    if (kind == S_IFDIR) return EISDIR;
    const bool own_link = kind == S_IFLNK && (from_owner || is_app_link(st));
    if (!from_owner && kind != 0 && kind != S_IFREG && !own_link) return kind == S_IFLNK ? ELOOP : EINVAL;

    bool renamed = false;
    if (!append && exists) {
        remove(name_old);
        renamed = rename(name, name_old) == 0;
    }
    // A name just moved aside is created anew; only a link that stays in place is followed.
    int flags = O_CREAT;
    if (!append) flags |= renamed && !from_owner ? O_EXCL : O_TRUNC;
    const bool follow = from_owner || (own_link && append);
    if (!follow) flags |= O_NOFOLLOW;
    errno = 0;
    FILE* f = open_stream(name, flags, append, !from_owner);
    int err = f ? 0 : error_number();
    if (f != nullptr && !from_owner && follow) {
        // The link may have been swapped while it was followed.
        struct stat now;
        if (lstat(name, &now) != 0 || !is_app_link(now)) {
            fclose(f);
            f = nullptr;
            err = ELOOP;
        }
    }
    if (f == nullptr) {
        if (renamed) rename(name_old, name);
        return err;
    }
    if (from_owner) {
        _app_link.set = kind == S_IFLNK && append;
        _app_link.dev = st.st_dev;
        _app_link.ino = st.st_ino;
    }
    *out = f;
    return 0;
}

// "LEVEL[time] file:line t:0x... " as every positioned record starts, whatever the switches say.
void write_positioned_header(FILE* out, int level, const char* file, int line) {
    fprintf(out, "%s[%s] %s:%i t:0x%lx ", level_name(level), current_time_r(time_buff), get_basename(file), line,
            thread_id());
}

void write_data(FILE* out, const void* data, size_t size) {
    if (size) fwrite(data, 1, size, out);
}

// Optional position and thread id of information and debug records.
void write_switched_position(FILE* out, const char* file, int line) {
    if (_log_line_num) fprintf(out, "%s:%i ", get_basename(file), line);
    if (_log_thread_id) fprintf(out, "t:0x%lx ", thread_id());
}

std::string upper(const std::string& s) {
    std::string r(s);
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<char>(toupper(static_cast<unsigned char>(r[i])));
    return r;
}

std::string error_text(const char* what, int err) {
    return std::string(what) + to_string(err) + "\n";
}

unsigned int get_stmt_count(const char* file, int line, const std::string& stmt_key) {
    if (stmt_count_map == nullptr) stmt_count_map = new HashMap<std::string, unsigned int>();
    std::string id = std::string(get_basename(file)) + ":" + to_string(line) + ":" + stmt_key;
    unsigned int& count = (*stmt_count_map)[id];
    // Saturate: a statement reached four billion times stays suppressed.
    if (count != std::numeric_limits<unsigned int>::max()) ++count;
    return count;
}

void bus_attach() {
    const detail::LoggerBusHooks* hooks = s_bus_hooks.load();
    if (hooks == nullptr) return;
    if (post_office_sub_id == kInvalidSubId && hooks->subscribe != nullptr) post_office_sub_id = hooks->subscribe();
    if (hooks->apply_environment != nullptr) hooks->apply_environment();
}

void bus_detach() {
    const detail::LoggerBusHooks* hooks = s_bus_hooks.load();
    if (post_office_sub_id != kInvalidSubId && hooks != nullptr && hooks->unsubscribe != nullptr)
        hooks->unsubscribe(post_office_sub_id);
    post_office_sub_id = kInvalidSubId;
}

}  // namespace

namespace detail {

void set_logger_bus_hooks(const LoggerBusHooks* hooks) {
    s_bus_hooks.store(hooks);
}

sys_mutex_t& logger_mutex() {
    return zelk_logger_lock;
}

LoggerSwitches logger_switches() {
    LoggerLock guard;
    LoggerSwitches s = {_log_timestamps, _log_milli_secs, _log_append};
    return s;
}

std::string log_file_name() {
    LoggerLock guard;
    return is_log_file() && _logfile != nullptr ? std::string(_logfile) : std::string();
}

bool debug_filter(int bit, std::string* filter) {
    if (bit < 0 || bit >= MAX_DEBUG_CATEGORIES) return false;
    LoggerLock guard;
    if (_logfilters[bit] == nullptr) return false;
    *filter = _logfilters[bit];
    return true;
}

bool debug_filter_info(int bit, std::string* info) {
    if (bit < 0 || bit >= MAX_DEBUG_CATEGORIES) return false;
    LoggerLock guard;
    if (_logfilterinfo[bit] == nullptr) return false;
    *info = _logfilterinfo[bit];
    return true;
}

}  // namespace detail

namespace {

// A failed open leaves the current destination, its names and its mode as they were.
int open_destination(const std::string& file_name, bool append, bool from_owner) {
    ScopedLock<sys_mutex_t> bus(zelk_global_lock_r);
    LoggerLock guard;
    bus_attach();
    // Only the bus is let go here: the logger's lock stays held for the rest of the call.
    bus.unlock();

    if (file_name == "stderr" || file_name == "stdout") {
        _log_append = append;
        if (is_log_file()) fclose(_theLog);
        _theLog = file_name == "stderr" ? stderr : stdout;
        free_names();
        return 0;
    }

    errno = 0;
    CText name(strdup(file_name.c_str()));
    CText name_old(name ? static_cast<char*>(malloc(file_name.size() + 5)) : nullptr);
    if (!name || !name_old) {
        int err = errno ? errno : -1;
        std::string text = error_text("Logger::open malloc err:", err);
        Logger::log_p(ZELK_LOG_ERROR, kSrc, __LINE__, text.data(), text.size());
        return err;
    }
    memcpy(name_old.get(), file_name.c_str(), file_name.size());
    memcpy(name_old.get() + file_name.size(), ".old", 5);

    FILE* f = nullptr;
    const int err = open_log_file(name.get(), name_old.get(), append, from_owner, &f);
    if (err != 0) {
        std::string text = "Logger::open Unable to open " + std::string(name.get()) + " err:" + to_string(err) + "\n";
        Logger::log_p(ZELK_LOG_ERROR, kSrc, __LINE__, text.data(), text.size());
        return err;
    }
    if (is_log_file()) fclose(_theLog);
    _theLog = f;
    detail::replace_owned(_logfile, std::move(name));
    detail::replace_owned(_logfile_old, std::move(name_old));
    _log_append = append;
    std::string opened = std::string(_logfile) + "[" + to_string(static_cast<int>(getpid())) + "], Opened fresh\n";
    Logger::log_info_p(kSrc, __LINE__, opened.data(), opened.size());
    std::string label = std::string(zelk_label) + "\n";
    Logger::log_info_p(kSrc, __LINE__, label.data(), label.size());
    return 0;
}

}  // namespace

int detail::open_for_bus(const std::string& file_name, bool append) {
    return open_destination(file_name, append, false);
}

int Logger::open(const std::string& file_name, bool append) {
    return open_destination(file_name, append, true);
}

void Logger::close() {
    ScopedLock<sys_mutex_t> bus(zelk_global_lock_r);
    LoggerLock guard;
    bus_detach();
    // Only the bus is let go here: the logger's lock stays held for the rest of the call.
    bus.unlock();

    if (is_log_file()) {
        std::string text = std::string(_logfile ? _logfile : "") + "[" + to_string(static_cast<int>(getpid())) + "] Closing Log\n";
        log_info_p(kSrc, __LINE__, text.data(), text.size());
        fclose(_theLog);
    }
    _theLog = stderr;
    free_names();
    for (int i = 0; i < MAX_DEBUG_CATEGORIES; ++i) {
        drop_text(_logfilters[i]);
        drop_text(_logfilterinfo[i]);
    }
    g_logDebugFlags.store(0, std::memory_order_relaxed);
}

std::string Logger::get_filename() {
    LoggerLock guard;
    if (_theLog == nullptr || _theLog == stderr) return "stderr";
    if (_theLog == stdout) return "stdout";
    return _logfile ? _logfile : "";
}

void Logger::log(LogLevel level, const char* fmt, ...) {
    LoggerLock guard;
    FILE* out = destination();
    if (level < g_currloglevel) return;
    check_limit();
    out = destination();
    if (level > ZELK_LOG_INFO || _log_timestamps)
        fprintf(out, "%s[%s] ", level_name(level), current_time_r(time_buff));
    else
        fprintf(out, "%s ", level_name(level));
    va_list ap;
    va_start(ap, fmt);
    vfprintf(out, fmt, ap);
    va_end(ap);
    fputc('\n', out);
    fflush(out);
}

void Logger::log(const void* data, size_t size) {
    LoggerLock guard;
    destination();
    if (g_currloglevel != ZELK_LOG_ALL) return;
    check_limit();
    FILE* out = destination();
    write_data(out, data, size);
    fflush(out);
}

void Logger::log_p(LogLevel lvl, const char* file, int line, const void* data, size_t size) {
    LoggerLock guard;
    destination();
    if (lvl < g_currloglevel) return;
    check_limit();
    FILE* out = destination();
    write_positioned_header(out, lvl, file, line);
    write_data(out, data, size);
    fflush(out);
}

void Logger::log_info_p(const char* file, int line, const void* data, size_t size) {
    LoggerLock guard;
    destination();
    if (g_currloglevel > ZELK_LOG_INFO) return;
    check_limit();
    FILE* out = destination();
    if (_log_timestamps)
        fprintf(out, "INFO [%s] ", current_time_r(time_buff));
    else
        fputs("INFO  ", out);
    write_switched_position(out, file, line);
    write_data(out, data, size);
    fflush(out);
}

void Logger::log_debg_p(const char* file, int line, const void* data, size_t size, DebugCategory cat,
                        const std::string& filt) {
    LoggerLock guard;
    destination();
    if (g_currloglevel > ZELK_LOG_DEBUG) return;
    check_limit();
    FILE* out = destination();
    if (_log_timestamps)
        fprintf(out, "DEBUG[%s] ", current_time_r(time_buff));
    else
        fputs("DEBUG ", out);
    write_switched_position(out, file, line);
    if (cat != DEB_NONE) fprintf(out, "cat:%s ", category_name(cat));
    if (!filt.empty()) fprintf(out, "flt:%s ", filt.c_str());
    write_data(out, data, size);
    fflush(out);
}

void Logger::log_activity_p(const void* data, size_t size) {
    LoggerLock guard;
    destination();
    check_limit();
    FILE* out = destination();
    if (_log_timestamps) fprintf(out, "[%s] ", current_time_r(time_buff));
    if (_log_thread_id) fprintf(out, "t:0x%lx ", thread_id());
    write_data(out, data, size);
    fflush(out);
}

bool Logger::log_hdr_p(std::ostringstream* dest, LogLevel level, const char* file, int line) {
    bool stamp, millis, position, tid;
    {
        LoggerLock guard;
        if (level < g_currloglevel) return false;
        stamp = level > ZELK_LOG_INFO || _log_timestamps;
        millis = _log_milli_secs;
        position = _log_line_num;
        tid = _log_thread_id;
    }
    *dest << level_name(level);
    if (stamp) {
        char buff[80];
        format_time(buff, sizeof buff, millis);
        *dest << "[" << buff << "] ";
    } else {
        *dest << " ";
    }
    // The stream is the caller's, in whatever locale it has.
    if (position) *dest << get_basename(file) << ":" << std::to_string(line) << " ";
    if (tid) {
        char buff[32];
        snprintf(buff, sizeof buff, "t:0x%lx ", thread_id());
        *dest << buff;
    }
    return true;
}

void Logger::log_always_p(const std::string& s) {
    LoggerLock guard;
    destination();
    check_limit();
    FILE* out = destination();
    write_data(out, s.data(), s.size());
    fflush(out);
}

size_t Logger::get_max_size() {
    LoggerLock guard;
    return _log_max_size;
}

size_t Logger::set_max_size(size_t sz) {
    return exchange_setting(_log_max_size, sz);
}

LogLevel Logger::log_level(LogLevel level) {
    LoggerLock guard;
    LogLevel prev = g_currloglevel;
    if (static_cast<unsigned int>(level) <= ZELK_LOG_NONE) g_currloglevel = level;
    return prev;
}

bool Logger::log_timestamps(bool should_log_timestamps, bool milli_sec_prec) {
    LoggerLock guard;
    bool prev = _log_timestamps;
    _log_timestamps = should_log_timestamps;
    _log_milli_secs = milli_sec_prec;
    return prev;
}

bool Logger::log_thread_id(bool should_log_thread_id) {
    return exchange_setting(_log_thread_id, should_log_thread_id);
}

bool Logger::log_lineno(bool should_log_line) {
    return exchange_setting(_log_line_num, should_log_line);
}

// ---- debug categories and filters ----

int Logger::is_debug(DebugCategory category, const std::string& log_filt) {
    LoggerLock guard;
    unsigned int on = g_logDebugFlags.load(std::memory_order_relaxed) & category;
    if (on == 0) return 0;
    int bit = ffs(static_cast<int>(category)) - 1;
    const char* filter = _logfilters[bit];
    if (filter == nullptr) return 0;
    return multisubjcmp(upper(log_filt).c_str(), filter) ? 1 : 0;
}

void Logger::set_debug() {
    set_debug(DEB_APP);
}

void Logger::set_debug(DebugCategory category) {
    LoggerLock guard;
    for (int bit = 0; bit < MAX_DEBUG_CATEGORIES; ++bit) {
        unsigned int mask = 1u << bit;
        if ((category & mask) == 0) continue;
        drop_text(_logfilters[bit]);
        std::string text = std::string("Debug set for category: ") + _deb_categories[bit + 1].category + "\n";
        log_info_p(kSrc, __LINE__, text.data(), text.size());
    }
    g_logDebugFlags.fetch_or(category, std::memory_order_relaxed);
}

void Logger::set_debug(DebugCategory category, const std::string& filter) {
    LoggerLock guard;
    const std::string filt = upper(filter);
    unsigned int done = 0;
    for (int bit = 0; bit < MAX_DEBUG_CATEGORIES; ++bit) {
        unsigned int mask = 1u << bit;
        if ((category & mask) == 0) continue;
        errno = 0;
        CText copy(strdup(filt.c_str()));
        if (!copy) {
            std::string text = error_text("Logger::set_debug malloc err:", errno);
            log_p(ZELK_LOG_ERROR, kSrc, __LINE__, text.data(), text.size());
            break;
        }
        detail::replace_owned(_logfilters[bit], std::move(copy));
        done |= mask;
        std::string text = std::string("Debug set for cat: ") + _deb_categories[bit + 1].category + " filt: " + filt + "\n";
        log_info_p(kSrc, __LINE__, text.data(), text.size());
    }
    g_logDebugFlags.fetch_or(done, std::memory_order_relaxed);
}

DebugCategory Logger::category_to_enum(const std::string& cat) {
    for (int row = 1; _deb_categories[row].bit_number != DEB_NONE; ++row) {
        if (cat == _deb_categories[row].category) return _deb_categories[row].bit_number;
    }
    std::string text = "Invalid debug category: " + cat + "\n";
    log_p(ZELK_LOG_ERROR, kSrc, __LINE__, text.data(), text.size());
    return DEB_NONE;
}

void Logger::set_filt_info(DebugCategory category, const std::string& filt_info) {
    if (category == DEB_NONE) return;
    LoggerLock guard;
    int bit = ffs(static_cast<int>(category)) - 1;
    errno = 0;
    CText copy(strdup(filt_info.c_str()));
    if (!copy) {
        std::string text = error_text("Logger::set_filt_info malloc err:", errno);
        log_p(ZELK_LOG_ERROR, kSrc, __LINE__, text.data(), text.size());
        return;
    }
    detail::replace_owned(_logfilterinfo[bit], std::move(copy));
}

void Logger::clr_filt_info(DebugCategory category) {
    if (category == DEB_NONE) return;
    LoggerLock guard;
    int bit = ffs(static_cast<int>(category)) - 1;
    drop_text(_logfilterinfo[bit]);
}

// ---- rate-limited statements ----

bool Logger::log_limited_check(unsigned int stmt_limit, const char* file, int line, const std::string& stmt_key,
                               unsigned int& stmt_count) {
    LoggerLock guard;
    stmt_count = get_stmt_count(file, line, stmt_key);
    return stmt_count <= stmt_limit;
}

void Logger::log_limited_p(LogLevel lvl, const char* file, int line, const void* data, size_t size,
                           unsigned int stmt_limit, const std::string& stmt_key, unsigned int stmt_count) {
    LoggerLock guard;
    destination();
    if (lvl < g_currloglevel) return;
    check_limit();
    if (stmt_count == 0) {
        stmt_count = get_stmt_count(file, line, stmt_key);
        if (stmt_count > stmt_limit) return;
    }
    FILE* out = destination();
    write_positioned_header(out, lvl, file, line);
    write_data(out, data, size);
    if (stmt_count == stmt_limit && stmt_limit > 1) {
        write_positioned_header(out, lvl, file, line);
        fprintf(out, "Supressing future occurances of this statement; key=[%s] limit=[%u]\n", stmt_key.c_str(), stmt_limit);
    }
    fflush(out);
}

void Logger::log_limited_p(LogLevel lvl, const char* file, int line, const void* data, size_t size,
                           unsigned int stmt_limit, const std::string& stmt_key) {
    log_limited_p(lvl, file, line, data, size, stmt_limit, stmt_key, 0);
}

}  // namespace QUV
