// Process-wide logger: severities, debug categories and filters, the rolling log file.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <limits>
#include <memory>

#include "zelk/Logger.h"
#include "zelk/clock.h"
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

const size_t kDefaultMaxSize = 40000000;

FILE* _theLog = nullptr;
char* _logfile = nullptr;
char* _logfile_old = nullptr;
size_t _log_max_size = kDefaultMaxSize;
// The limit the application set (directly or through its environment); a bus command may not
// raise the limit past the larger of this and the default.
size_t _configured_max_size = kDefaultMaxSize;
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

// The name the application itself last opened, and whether a bus command chose the current name
// instead: a roll then replaces the ".old" file only when the logger made it.
char* _owner_logfile = nullptr;
bool _name_from_bus = false;

// Who a file is: its device and inode, and its birth time where the file system keeps one, since
// a file made after another was removed often gets the same inode.
struct FileId {
    dev_t dev;
    ino_t ino;
    bool born;
    long long birth_sec;
    unsigned birth_nsec;
};

// The files this process has opened as its log: made by the logger (created new), or named by
// the application. A bus command may reopen these and no other existing file, and may move
// aside only those the logger made. Names and identities are kept, so that a file someone put in
// place of one of them is not taken for it. Never destroyed, like the names above.
struct LogFileEntry {
    std::string path;
    FileId id;
    bool made;
};
std::deque<LogFileEntry>* s_log_files = nullptr;
const size_t kMaxLogFiles = 64;

// New files that bus commands may create over the life of the process, each a log of its own.
const unsigned kMaxBusFiles = 16;
unsigned _bus_files_made = 0;

// Records that bus datagrams trigger (see BusRecordScope): a budget in bytes that refills with
// time, the most text one record may have, and the count of those left out since the last one
// written.
const size_t kBusBudgetBurst = 64 * 1024;
const size_t kBusBudgetPerSecond = 16 * 1024;
const size_t kBusRecordMax = 4096;
// What a record's header and notes add to its text, roughly.
const size_t kRecordOverhead = 64;
thread_local int t_bus_scope = 0;
size_t _bus_tokens = kBusBudgetBurst;
long _bus_refilled_ms = -1;
unsigned long _bus_left_out = 0;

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

int error_number() {
    return errno ? errno : -1;
}

long monotonic_ms() {
    return static_cast<long>(clock_type::current() / 1000);
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The identity of the regular file at `path` (a link is not followed), or of the open file `fd`
// when `path` is empty; false for anything else.
bool file_id(int fd, const char* path, FileId* id) {
    struct statx sx;
    const int flags = *path ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH;
    if (statx(*path ? AT_FDCWD : fd, path, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0) return false;
    if (!S_ISREG(sx.stx_mode)) return false;
    id->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    id->ino = sx.stx_ino;
    id->born = (sx.stx_mask & STATX_BTIME) != 0;
    id->birth_sec = id->born ? sx.stx_btime.tv_sec : 0;
    id->birth_nsec = id->born ? sx.stx_btime.tv_nsec : 0;
    return true;
}

bool same_id(const FileId& a, const FileId& b) {
    if (a.dev != b.dev || a.ino != b.ino) return false;
    return !a.born || !b.born || (a.birth_sec == b.birth_sec && a.birth_nsec == b.birth_nsec);
}

// ---- the files of the log ----

std::deque<LogFileEntry>& log_files() {
    if (s_log_files == nullptr) s_log_files = new std::deque<LogFileEntry>();
    return *s_log_files;
}

void forget_log_file(const char* path) {
    std::deque<LogFileEntry>& files = log_files();
    for (auto it = files.begin(); it != files.end();) it = it->path == path ? files.erase(it) : it + 1;
}

void remember_log_file(const char* path, FILE* f, bool made) {
    FileId id;
    if (!file_id(fileno(f), "", &id)) return;
    forget_log_file(path);
    std::deque<LogFileEntry>& files = log_files();
    if (files.size() >= kMaxLogFiles) files.pop_front();
    files.push_back(LogFileEntry{path, id, made});
}

// The logger renamed `from` to `to`, replacing whatever was there.
void moved_log_file(const char* from, const char* to) {
    forget_log_file(to);
    for (LogFileEntry& e : log_files())
        if (e.path == from) e.path = to;
}

// Whether what stands at `path` is a file this process opened as its log there; with
// `made_only`, one the logger itself made.
bool is_log_file_at(const char* path, bool made_only) {
    FileId id;
    if (!file_id(-1, path, &id)) return false;
    for (const LogFileEntry& e : log_files())
        if (e.path == path && same_id(e.id, id) && (e.made || !made_only)) return true;
    return false;
}

// Nothing stands at `path`, or a file the logger made.
bool free_or_made(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT;
    return is_log_file_at(path, true);
}

bool current_file_id(struct stat* st) {
    return is_log_file() && fstat(fileno(_theLog), st) == 0;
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

// Opens what stood at `name` as `seen` (by lstat) again, appending, and only when it is still
// that: a regular file is never reached through a link put in its place.
FILE* reopen_same(const char* name, const struct stat& seen, bool follow) {
    FILE* f = open_stream(name, follow ? 0 : O_NOFOLLOW, true, true);
    if (f == nullptr || follow) return f;
    struct stat now;
    if (fstat(fileno(f), &now) == 0 && same_file(now, seen)) return f;
    fclose(f);
    errno = EEXIST;
    return nullptr;
}

bool is_app_link(const struct stat& st) {
    return _app_link.set && S_ISLNK(st.st_mode) && st.st_dev == _app_link.dev && st.st_ino == _app_link.ino;
}

// The application's link is followed only while it is still the one the application opened.
FILE* reopen_app_link(const char* name) {
    FILE* f = open_stream(name, 0, true, true);
    struct stat now;
    if (f != nullptr && (lstat(name, &now) != 0 || !is_app_link(now))) {
        fclose(f);
        f = nullptr;
        errno = ELOOP;
    }
    return f;
}

void write_roll_record(FILE* out, int line, const char* what) {
    fprintf(out, "INFO [%s] %s:%i [pid:%i] %s\n", current_time_r(time_buff), kSrc, line, static_cast<int>(getpid()),
            what);
    fflush(out);
}

// Moves the file at the log's name to the ".old" name; 0, or the error number of the rename. A
// name that a bus command chose moves only a file of the log (one put there after the log was
// removed is not), and replaces only an ".old" file that the logger made.
int move_aside() {
    if (_name_from_bus && (!is_log_file_at(_logfile, false) || !free_or_made(_logfile_old))) return EEXIST;
    if (remove(_logfile_old) == 0) forget_log_file(_logfile_old);
    if (rename(_logfile, _logfile_old) != 0) return error_number();
    moved_log_file(_logfile, _logfile_old);
    return 0;
}

// The next generation: a file created new at the log's name, so that nothing put there is
// opened. When it cannot be made, the current file goes on and rolling stops.
void start_next_generation() {
    FILE* f = open_stream(_logfile, O_CREAT | O_EXCL, _log_append, true);
    if (f == nullptr) {
        const int err = errno;
        _disable_roll = true;
        fprintf(_theLog, "ERROR[%s] %s:%i t:0x%lx Unable to re-open e:%i\n", current_time_r(time_buff), kSrc,
                __LINE__, thread_id(), err);
        fflush(_theLog);
        return;
    }
    remember_log_file(_logfile, f, true);
    fclose(_theLog);
    _theLog = f;
    write_roll_record(f, __LINE__, "Log file rolled");
}

// A roll that could not move the file at the log's name aside: rolling stops for good, and the
// log is reopened under its name when what stands there is the logger's own file (or the link
// the application opened it through); otherwise it goes on in the current file.
void stop_rolling(const struct stat& at) {
    _disable_roll = true;
    struct stat cur;
    FILE* f = nullptr;
    if (is_app_link(at))
        f = reopen_app_link(_logfile);
    else if (S_ISREG(at.st_mode) &&
             ((current_file_id(&cur) && same_file(cur, at)) || is_log_file_at(_logfile, false)))
        f = reopen_same(_logfile, at, false);
    if (f == nullptr) {
        write_roll_record(_theLog, __LINE__,
                          "Log file name held by a file the logger did not make, logging goes on in the current file");
        write_roll_record(_theLog, __LINE__, "Unable to roll log, rolling disabled");
        return;
    }
    fclose(_theLog);
    _theLog = f;
    write_roll_record(f, __LINE__, "Unable to roll log, rolling disabled");
}

// The file may have been removed or moved away meanwhile (rm, or a rotation that does not create
// a new one): then nothing stands at the name, there is nothing to move aside, and a fresh file
// there is the next generation.
void check_limit() {
    if (_disable_roll || !is_log_file() || _logfile == nullptr) return;
    long pos = ftell(_theLog);
    if (pos < 0 || static_cast<size_t>(pos) <= _log_max_size) return;
    write_roll_record(_theLog, __LINE__, "Rolling Log");
    struct stat at;
    if (lstat(_logfile, &at) != 0) {
        start_next_generation();
        return;
    }
    const int err = move_aside();
    if (err == 0 || err == ENOENT)
        start_next_generation();
    else
        stop_rolling(at);
}

// Opens `name` for the application, moving the file of that name to `name_old` first when not
// appending; 0 with the stream in `*out`, or the error number with nothing renamed. The
// application may name what it likes: links are followed, FIFOs opened without waiting. `*made`
// tells whether the logger created the file.
int open_owner_file(const char* name, const char* name_old, bool append, FILE** out, bool* made) {
    struct stat st;
    const bool exists = lstat(name, &st) == 0;
    if (!exists && errno != ENOENT) return error_number();
    const mode_t kind = exists ? (st.st_mode & S_IFMT) : 0;
    if (kind == S_IFDIR) return EISDIR;

    bool renamed = false;
    if (!append && exists) {
        if (remove(name_old) == 0) forget_log_file(name_old);
        renamed = rename(name, name_old) == 0;
        if (renamed) moved_log_file(name, name_old);
    }
    errno = 0;
    FILE* f = open_stream(name, O_CREAT | O_EXCL, append, false);
    *made = f != nullptr;
    if (f == nullptr && errno == EEXIST) {
        errno = 0;
        f = open_stream(name, O_CREAT | (append ? 0 : O_TRUNC), append, false);
    }
    if (f == nullptr) {
        const int err = error_number();
        if (renamed && rename(name_old, name) == 0) moved_log_file(name_old, name);
        return err;
    }
    _app_link.set = kind == S_IFLNK && append;
    _app_link.dev = st.st_dev;
    _app_link.ino = st.st_ino;
    *out = f;
    return 0;
}

bool is_owner_name(const char* name) {
    return _owner_logfile != nullptr && strcmp(_owner_logfile, name) == 0;
}

// Opens `name` for a bus command (see open_for_bus); `current` when it is the name of the log
// file in use. 0 with the stream in `*out`, or the error number with nothing changed on disk.
int open_bus_file(const char* name, const char* name_old, bool append, bool current, FILE** out, bool* made) {
    // A new name of the bus's own: its rolls may not replace an ".old" file the logger did not make.
    const bool bus_name = !current && !is_owner_name(name);
    struct stat st;
    if (lstat(name, &st) != 0) {
        if (errno != ENOENT) return error_number();
        if (bus_name && _bus_files_made >= kMaxBusFiles) return EDQUOT;
        if (bus_name && !free_or_made(name_old)) return EEXIST;
        FILE* f = open_stream(name, O_CREAT | O_EXCL, append, true);
        if (f == nullptr) return error_number();
        if (bus_name) ++_bus_files_made;
        *made = true;
        *out = f;
        return 0;
    }
    const mode_t kind = st.st_mode & S_IFMT;
    if (kind == S_IFDIR) return EISDIR;
    if (kind == S_IFLNK) {
        // The link the application opened its log through, followed only when appending.
        if (!append || !is_app_link(st)) return ELOOP;
        FILE* f = reopen_app_link(name);
        if (f == nullptr) return error_number();
        *out = f;
        return 0;
    }
    if (kind != S_IFREG) return EINVAL;
    struct stat cur;
    const bool current_file = current && current_file_id(&cur) && same_file(cur, st);
    if (!current_file && !is_log_file_at(name, false)) return EEXIST;
    if (bus_name && !free_or_made(name_old)) return EEXIST;

    // A new generation only by moving the logger's own file to a free name; else it appends. That
    // leaves one more file behind, under a new name: for a name of the bus's own it counts as one
    // the bus made, or each ".old" file opened in turn would keep yet another generation.
    struct stat old_st;
    if (!append && (!bus_name || _bus_files_made < kMaxBusFiles) && is_log_file_at(name, true) &&
        lstat(name_old, &old_st) != 0 && errno == ENOENT && rename(name, name_old) == 0) {
        moved_log_file(name, name_old);
        FILE* f = open_stream(name, O_CREAT | O_EXCL, false, true);
        if (f == nullptr) {
            const int err = error_number();
            if (rename(name_old, name) == 0) moved_log_file(name_old, name);
            return err;
        }
        if (bus_name) ++_bus_files_made;
        *made = true;
        *out = f;
        return 0;
    }
    FILE* f = reopen_same(name, st, false);
    if (f == nullptr) return error_number();
    *made = false;
    *out = f;
    return 0;
}

// "LEVEL[time] file:line t:0x... " as every positioned record starts, whatever the switches say.
void write_positioned_header(FILE* out, int level, const char* file, int line) {
    fprintf(out, "%s[%s] %s:%i t:0x%lx ", level_name(level), current_time_r(time_buff), get_basename(file), line,
            thread_id());
}

// A record that a bus datagram triggered is cut to a bounded size.
void write_data(FILE* out, const void* data, size_t size) {
    if (t_bus_scope > 0 && size > kBusRecordMax) {
        fwrite(data, 1, kBusRecordMax, out);
        fprintf(out, "...[%zu more bytes left out]\n", size - kBusRecordMax);
        return;
    }
    if (size) fwrite(data, 1, size, out);
}

// Under the logger's lock, after the entry point's threshold test: whether a record of `size`
// bytes of text may be written. Those a bus datagram triggered spend the bus's budget.
bool admit(size_t size) {
    if (t_bus_scope == 0) return true;
    const long now = monotonic_ms();
    if (_bus_refilled_ms < 0) _bus_refilled_ms = now;
    const long elapsed = now - _bus_refilled_ms;
    if (elapsed > 0) {
        const size_t gained = static_cast<size_t>(elapsed) * kBusBudgetPerSecond / 1000;
        // Whole bytes only: the time of a fraction is kept for the next refill.
        if (gained > 0) {
            _bus_tokens = gained >= kBusBudgetBurst - _bus_tokens ? kBusBudgetBurst : _bus_tokens + gained;
            _bus_refilled_ms = now;
        }
    }
    const size_t cost = (size < kBusRecordMax ? size : kBusRecordMax) + kRecordOverhead;
    if (cost > _bus_tokens) {
        ++_bus_left_out;
        return false;
    }
    _bus_tokens -= cost;
    return true;
}

// The start of every record once it is let through: the roll check, then, for one a bus datagram
// triggered, the count of those left out before it.
FILE* begin_record() {
    check_limit();
    FILE* out = destination();
    if (t_bus_scope > 0 && _bus_left_out > 0) {
        write_positioned_header(out, ZELK_LOG_WARN, kSrc, __LINE__);
        fprintf(out, "Records triggered by the bus left out: %lu\n", _bus_left_out);
        _bus_left_out = 0;
    }
    return out;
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

std::string vformat(const char* fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    const int n = vsnprintf(nullptr, 0, fmt, ap);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) vsnprintf(&text[0], text.size() + 1, fmt, again);
    va_end(again);
    return text;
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

std::string escape_for_log(const std::string& text, size_t max_bytes) {
    static const char kHex[] = "0123456789abcdef";
    const size_t n = text.size() < max_bytes ? text.size() : max_bytes;
    std::string out;
    out.reserve(n + 16);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    if (n < text.size()) out += "...[" + to_string(text.size() - n) + " more bytes]";
    return out;
}

BusRecordScope::BusRecordScope() {
    ++t_bus_scope;
}

BusRecordScope::~BusRecordScope() {
    --t_bus_scope;
}

size_t set_bus_max_size(size_t sz, size_t* now) {
    LoggerLock guard;
    const size_t cap = _configured_max_size > kDefaultMaxSize ? _configured_max_size : kDefaultMaxSize;
    const size_t prev = _log_max_size;
    _log_max_size = sz < cap ? sz : cap;
    *now = _log_max_size;
    return prev;
}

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
    bool made = false;
    const bool current = is_log_file() && _logfile != nullptr && file_name == _logfile;
    const int err = from_owner ? open_owner_file(name.get(), name_old.get(), append, &f, &made)
                               : open_bus_file(name.get(), name_old.get(), append, current, &f, &made);
    if (err != 0) {
        std::string text = "Logger::open Unable to open " + detail::escape_for_log(name.get()) + " err:" +
                           to_string(err) + "\n";
        Logger::log_p(ZELK_LOG_ERROR, kSrc, __LINE__, text.data(), text.size());
        return err;
    }
    remember_log_file(name.get(), f, made);
    if (from_owner) {
        CText owner(strdup(name.get()));
        detail::replace_owned(_owner_logfile, std::move(owner));
        _name_from_bus = false;
    } else if (!current) {
        _name_from_bus = !is_owner_name(name.get());
    }
    if (is_log_file()) fclose(_theLog);
    _theLog = f;
    detail::replace_owned(_logfile, std::move(name));
    detail::replace_owned(_logfile_old, std::move(name_old));
    _log_append = append;
    std::string opened =
        detail::escape_for_log(_logfile) + "[" + to_string(static_cast<int>(getpid())) + "], Opened fresh\n";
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
        std::string text = detail::escape_for_log(_logfile ? _logfile : "") + "[" +
                           to_string(static_cast<int>(getpid())) + "] Closing Log\n";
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
    destination();
    if (level < g_currloglevel) return;
    // A record a bus datagram triggered is measured before it is written.
    std::string text;
    if (t_bus_scope > 0) {
        va_list ap;
        va_start(ap, fmt);
        text = vformat(fmt, ap);
        va_end(ap);
        if (!admit(text.size())) return;
    }
    FILE* out = begin_record();
    if (level > ZELK_LOG_INFO || _log_timestamps)
        fprintf(out, "%s[%s] ", level_name(level), current_time_r(time_buff));
    else
        fprintf(out, "%s ", level_name(level));
    if (t_bus_scope > 0) {
        write_data(out, text.data(), text.size());
    } else {
        va_list ap;
        va_start(ap, fmt);
        vfprintf(out, fmt, ap);
        va_end(ap);
    }
    fputc('\n', out);
    fflush(out);
}

void Logger::log(const void* data, size_t size) {
    LoggerLock guard;
    destination();
    if (g_currloglevel != ZELK_LOG_ALL || !admit(size)) return;
    FILE* out = begin_record();
    write_data(out, data, size);
    fflush(out);
}

void Logger::log_p(LogLevel lvl, const char* file, int line, const void* data, size_t size) {
    LoggerLock guard;
    destination();
    if (lvl < g_currloglevel || !admit(size)) return;
    FILE* out = begin_record();
    write_positioned_header(out, lvl, file, line);
    write_data(out, data, size);
    fflush(out);
}

void Logger::log_info_p(const char* file, int line, const void* data, size_t size) {
    LoggerLock guard;
    destination();
    if (g_currloglevel > ZELK_LOG_INFO || !admit(size)) return;
    FILE* out = begin_record();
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
    if (g_currloglevel > ZELK_LOG_DEBUG || !admit(size)) return;
    FILE* out = begin_record();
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
    if (!admit(size)) return;
    FILE* out = begin_record();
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
    if (!admit(s.size())) return;
    FILE* out = begin_record();
    write_data(out, s.data(), s.size());
    fflush(out);
}

size_t Logger::get_max_size() {
    LoggerLock guard;
    return _log_max_size;
}

size_t Logger::set_max_size(size_t sz) {
    LoggerLock guard;
    _configured_max_size = sz;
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
        std::string text = std::string("Debug set for cat: ") + _deb_categories[bit + 1].category +
                           " filt: " + detail::escape_for_log(filt) + "\n";
        log_info_p(kSrc, __LINE__, text.data(), text.size());
    }
    g_logDebugFlags.fetch_or(done, std::memory_order_relaxed);
}

DebugCategory Logger::category_to_enum(const std::string& cat) {
    for (int row = 1; _deb_categories[row].bit_number != DEB_NONE; ++row) {
        if (cat == _deb_categories[row].category) return _deb_categories[row].bit_number;
    }
    std::string text = "Invalid debug category: " + detail::echo_for_log(cat) + "\n";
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
    if (stmt_count == 0) {
        stmt_count = get_stmt_count(file, line, stmt_key);
        if (stmt_count > stmt_limit) return;
    }
    if (!admit(size)) return;
    FILE* out = begin_record();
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
