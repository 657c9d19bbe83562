// The logger's commands on the local message bus ("LOGGER.*") and their replies.
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "zelk/Logger.h"
#include "zelk/PostOffice.h"
#include "zelk/lock.h"
#include "zelk/private/logger_internal.h"
#include "zelk/utils/string.h"

namespace QUV {

namespace {

// Turns short text commands into calls on the logger and answers each with a line or more of text.
// Commands arrive from the bus through the subscription callback, or from environment variables
// during static initialization, and both meet in handle_po_msg, which holds the bus and logger
// locks while run_command picks the action by subject. The subscription id tells the two sources
// apart: a real id brings stricter rules for the size limit and the file name, a record budget and
// a posted reply. The logger reaches the subscribe, unsubscribe and environment functions through
// a table of hooks that is installed before the first variable is read.
const char* const kSrc = "src/zelk_LoggerCommands";
// Marks a command that did not come from the bus, and also stands for a failed subscription.
const unsigned int kInvalidSubId = 0xFFFFFFFFu;
// Below this a roll would follow every record.
const size_t kMinLimit = 10000;
// Limits count decimal megabytes: 5 means 5000000 bytes. Any count from 1 up is therefore above
// kMinLimit, which here refuses only 0.
const size_t kBytesPerUnit = 1000000;

// Bus lock first, then the logger's: the order open() and close() use. Members go in reverse.
struct CommandLocks {
    // PostOffice::reply takes the bus lock again while this one is held, so that mutex has to be
    // recursive.
    ScopedLock<sys_mutex_t> bus{zelk_global_lock_r};
    ScopedLock<sys_mutex_t> logger{detail::logger_mutex()};
};

using detail::echo_for_log;

std::string upper(const std::string& s) {
    std::string r(s);
    // toupper and isspace are defined only for unsigned char values and EOF, so a byte above 0x7F
    // in a signed char must be cast first.
    for (char& c : r) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return r;
}

bool is_blank(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

std::string help_text() {
    static const char* const kLines[][2] = {
        {"LOGGER.DEBUG", "[category] [filter]"},
        {"LOGGER.DEBUG_ALL", "Turn on all the categories"},
        {"LOGGER.PRINT", "Prints the current debugs"},
        {"LOGGER.CLEAR", "Clear all the debugs"},
        {"LOGGER.SEVERITY", "[ALL|DEBUG|INFO|WARN|ERROR|PANIC|NONE]"},
        {"LOGGER.LIMIT", "{specify log limit in MB}"},
        {"LOGGER.OPEN", "[filename] re-opens the Logger"},
        {"LOGGER.TSTAMP", "{true|false to turn on timestamps}"},
        {"LOGGER.TSTAMP_MS", "{true|false to turn on milliseconds}"},
        {"LOGGER.THREAD_ID", "{true|false to log thread id}"},
        {"LOGGER.LINE_NUM", "{true|false to log file/line information}"},
    };
    std::string text;
    for (const auto& line : kLines) {
        if (!text.empty()) text += "\n";
        std::string subject(line[0]);
        // Pads to 21 columns but never cuts a longer subject: LOGGER.DEBUG has 12 characters and
        // gets 9 blanks.
        subject.resize(21 < subject.size() ? subject.size() : 21, ' ');
        text += subject + line[1];
    }
    return text;
}

// The body's leading unsigned decimal, after blanks and an optional '+'; 0 when there is none.
// A count whose bytes do not fit is refused rather than wrapped. A limit from the bus is capped.
std::string set_limit(const std::string& body, bool from_bus) {
    const char* p = skip_ws(body.c_str());
    if (*p == '+') ++p;
    uint64_t n = 0;
    bool fits = true;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const unsigned d = static_cast<unsigned>(*p - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. With n at
        // 1844674407370955161 a next digit of 5 still fits and a 6 does not. Once fits is false it
        // stays false and n stops growing.
        if (n > (UINT64_MAX - d) / 10) fits = false;
        if (fits) n = n * 10 + d;
    }
    // The second test guards the multiplication below; with a 64-bit size_t the largest count that
    // passes is 18446744073709.
    if (!fits || n > SIZE_MAX / kBytesPerUnit) return "ERROR: Invalid logger limit: " + echo_for_log(body);
    size_t limit = static_cast<size_t>(n) * kBytesPerUnit;
    // A body without leading digits, such as an empty one or "-5", arrives here as 0 and is
    // refused; "5x" counts as 5.
    if (limit < kMinLimit) return "ERROR: Invalid logger limit: " + to_string(limit);
    // The bus call may write to limit through its second argument, so the reply names the value in
    // force and not the one asked for.
    const size_t prev = from_bus ? detail::set_bus_max_size(limit, &limit) : Logger::set_max_size(limit);
    return "Changed limit from " + to_string(prev) + " to " + to_string(limit);
}

bool is_standard_stream(const std::string& name) {
    return name == "stdout" || name == "stderr";
}

// A sender on the bus may name a file in the log file's own directory, nothing else, and no
// hidden file: a plain name that does not start with '.', with no control character.
bool is_plain_file_name(const std::string& name) {
    // Refusing '/' keeps the joined path inside one directory. The ".." test looks anywhere in the
    // name, so "a..b" is refused too.
    if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos || name.find("..") != std::string::npos)
        return false;
    for (char c : name) {
        // Without the cast, bytes above 0x7F would be negative where char is signed, and UTF-8
        // names would be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// Any local process can post on the bus, so a name from there opens only in the log file's
// directory (or a standard stream); the process's own environment may name any path.
std::string open_log(const std::string& body, bool from_bus) {
    const std::string current = detail::log_file_name();
    const bool append = detail::logger_switches().append;
    std::string target = body;
    // An empty body reopens the current file, which needs a file name to be known.
    if (body.empty()) {
        if (current.empty()) return "ERROR: Logfile is opened as stdout and or stderr";
        target = current;
    } else if (from_bus && body != current && !is_standard_stream(body)) {
        // The current name itself and the standard streams never get here, so the full path of the
        // open log is accepted from the bus. With no current file there is no directory to place a
        // new name in.
        if (current.empty() || !is_plain_file_name(body))
            return "ERROR: opening logfile: " + detail::escape_for_log(body);
        const size_t slash = current.rfind('/');
        // The slash is kept: with "/var/log/app.log" open, "new.log" becomes "/var/log/new.log". A
        // current name without a slash leaves the body as a relative name.
        target = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + body;
    }
    // The reply repeats the name as it was sent, not the joined path, and escaped because it also
    // goes into the log record.
    const std::string name = detail::escape_for_log(body.empty() ? current : body);
    const int err = from_bus ? detail::open_for_bus(target, append) : Logger::open(target, append);
    if (err != 0) return "ERROR: opening logfile: " + name;
    return "Opened logfile: " + name;
}

std::string set_severity(const std::string& body) {
    static const char* const kNames[] = {"ALL", "DEBUG", "INFO", "WARN", "ERROR", "PANIC", "NONE"};
    const std::string name = upper(body);
    // The level is used directly as the index, so kNames must follow the enum's order without
    // gaps, starting from 0; a new level needs its name at the same place.
    for (int level = ZELK_LOG_ALL; level <= ZELK_LOG_NONE; ++level) {
        if (name == kNames[level]) {
            Logger::log_level(static_cast<LogLevel>(level));
            return "Log Severity changed to ZELK_LOG_" + name;
        }
    }
    return "ERROR: Invalid severity: " + echo_for_log(name);
}

std::string start_stop(bool on, const char* what) {
    return std::string(on ? "Start logging " : "Stop logging ") + what;
}

std::string run_command(unsigned int sub_id, const std::string& subj, const std::string& body) {
    // Upper-casing applies to category and filter alike. A body of "clear" or "print" does the
    // same as LOGGER.CLEAR or LOGGER.PRINT.
    if (subj == "LOGGER.DEBUG") return Logger::change_debug(upper(body));
    if (subj == "LOGGER.DEBUG_ALL") return Logger::change_debug("ALL");
    if (subj == "LOGGER.CLEAR") return Logger::change_debug("CLEAR");
    if (subj == "LOGGER.PRINT") return Logger::change_debug("PRINT");
    if (subj == "LOGGER.LIMIT") return set_limit(body, sub_id != kInvalidSubId);
    if (subj == "LOGGER.OPEN") return open_log(body, sub_id != kInvalidSubId);
    if (subj == "LOGGER.SEVERITY") return set_severity(body);
    if (subj == "LOGGER.TSTAMP") {
        bool on = from_string<bool>(body);
        // One call sets both time flags, so the current milliseconds flag is read and passed back
        // unchanged; LOGGER.TSTAMP_MS does the reverse. The logger lock taken in handle_po_msg
        // spans the read and the write.
        Logger::log_timestamps(on, detail::logger_switches().milli_secs);
        return start_stop(on, "timestamps");
    }
    if (subj == "LOGGER.TSTAMP_MS") {
        bool on = from_string<bool>(body);
        Logger::log_timestamps(detail::logger_switches().timestamps, on);
        return start_stop(on, "milli-seconds");
    }
    if (subj == "LOGGER.THREAD_ID") {
        bool on = from_string<bool>(body);
        Logger::log_thread_id(on);
        return start_stop(on, "thread-id");
    }
    if (subj == "LOGGER.LINE_NUM") {
        bool on = from_string<bool>(body);
        Logger::log_lineno(on);
        return start_stop(on, "file/line information");
    }
    return "Invalid Logger Subject: " + echo_for_log(subj);
}

std::string debug_listing() {
    const std::string dashes(45, '-');
    std::string text = "The following filter descriptions are defined\n" + dashes + "\n";
    std::string value;
    // Bit b belongs to row b + 1 of the category table, because row 0 is not a category with a
    // bit.
    for (int bit = 0; bit < MAX_DEBUG_CATEGORIES; ++bit) {
        if (detail::debug_filter_info(bit, &value))
            text += std::string("  Debug Cat: ") + _deb_categories[bit + 1].category + "  Filt Info: [" +
                    detail::escape_for_log(value) + "]\n";
    }
    text += "\nThe following DEBUGS are set for this process\n" + dashes + "\n";
    // Read once, so that the whole second list shows a single state of the flags.
    const unsigned int flags = g_logDebugFlags.load(std::memory_order_relaxed);
    for (int bit = 0; bit < MAX_DEBUG_CATEGORIES; ++bit) {
        // The shift is defined only for bits below the width of unsigned int, which bounds
        // MAX_DEBUG_CATEGORIES.
        if ((flags & (1u << bit)) == 0) continue;
        value = detail::debug_filter(bit, &value) ? detail::escape_for_log(value) : "{None}";
        text += std::string("  Debug Cat: ") + _deb_categories[bit + 1].category + "[" + to_string(bit + 1) + "] " +
                " Filt: [" + value + "]\n";
    }
    return text;
}

unsigned int subscribe_commands() {
    unsigned int id = kInvalidSubId;
    // The last two arguments say that the handler replies itself, so the post office sends no
    // empty NAK, and that it is thread-safe, so it runs on a delivery worker without any
    // dispatch() call. That worker holds no lock, which is why the handler takes its own.
    if (PostOffice::subscribe("LOGGER.*", help_text(), &Logger::handle_po_msg, nullptr, &id, true, true) != 0)
        return kInvalidSubId;
    return id;
}

void unsubscribe_commands(unsigned int sub_id) {
    PostOffice::unsubscribe(sub_id);
}

const detail::LoggerBusHooks kBusHooks = {subscribe_commands, unsubscribe_commands, &Logger::read_environment_variables};

// Before the environment reader below: open() needs the hooks from the first call on.
struct BusHooksInstaller {
    BusHooksInstaller() { detail::set_logger_bus_hooks(&kBusHooks); }
} s_bus_hooks_installer;

}  // namespace

void Logger::handle_po_msg(unsigned int sub_id, const std::string& from, const std::string& subj,
                           const std::string& body, void* /*closure*/) {
    CommandLocks locks;
    // Every record a command from the bus writes, this one among them, spends the bus's budget.
    std::optional<detail::BusRecordScope> scope;
    // Commands from the environment leave the budget alone. Being declared after the locks, the
    // scope covers the reply as well and ends before they are released.
    if (sub_id != kInvalidSubId) scope.emplace();
    const std::string reply = run_command(sub_id, subj, body);
    // The reply's own outside text is escaped where it was put in.
    const std::string record = echo_for_log(subj) + " " + echo_for_log(body) + " <" + echo_for_log(from) + ">" +
                               " reply ==>\n" + reply + "\n";
    log_info_p(kSrc, __LINE__, record.data(), record.size());
    // "ENVIRONMENT" is no bus address, so only a bus sender gets an answer; the others see theirs
    // in the log record alone.
    if (sub_id != kInvalidSubId) PostOffice::reply(from, subj, reply);
}

// Reads an optional leading word that starts with DEBUG, then a category, then a filter. Matching
// is case-sensitive, so callers pass upper-case text.
std::string Logger::change_debug(const std::string& body) {
    if (body == "CLEAR") {
        clear_debug();
        return "Debug's cleared";
    }
    if (body == "PRINT") return debug_listing();
    size_t p = 0;
    const size_t n = body.size();
    // "DEBUG X ABC" skips the first word and gives category X with filter ABC. The length test
    // leaves a bare "DEBUG" in place, to be looked up as a category name.
    if (n > 5 && body.compare(0, 5, "DEBUG") == 0) {
        while (p < n && !is_blank(body[p])) ++p;
    }
    while (p < n && is_blank(body[p])) ++p;
    if (p == n) {
        set_debug();
        return "Debug set for non-category debug information";
    }
    size_t name_end = p;
    while (name_end < n && !is_blank(body[name_end])) ++name_end;
    const std::string name = body.substr(p, name_end - p);
    size_t filt = name_end;
    while (filt < n && is_blank(body[filt])) ++filt;
    // Only the blanks before the filter are dropped; those inside it and at its end belong to it.
    const std::string filter = body.substr(filt);

    DebugCategory cat = category_to_enum(name);
    // The name matched no category and is still arbitrary outside text, so it is escaped here; the
    // replies below use a name that was found in the table.
    if (cat == DEB_NONE) return "Invalid debug category: DEB_" + echo_for_log(name);
    if (filter.empty()) {
        set_debug(cat);
        return "Debug set for DEB_" + name;
    }
    set_debug(cat, filter);
    return "Debug set for DEB_" + name + " filter: " + detail::escape_for_log(filter);
}

void Logger::read_environment_variables() {
    // Row 0 is skipped, and a later row holding DEB_NONE ends the table; without that end row the
    // loop would run past it.
    for (int row = 1; _deb_categories[row].bit_number != DEB_NONE; ++row) {
        const std::string var = std::string("LOGGER_DEBUG_") + _deb_categories[row].category;
        const char* value = getenv(var.c_str());
        // Unset and empty differ: an unset variable changes nothing, while an empty one turns the
        // category on without a filter.
        if (value == nullptr) continue;
        const std::string filter = upper(value);
        if (filter.empty())
            set_debug(_deb_categories[row].bit_number);
        else
            set_debug(_deb_categories[row].bit_number, filter);
    }
    static const char* const kCommands[] = {"DEBUG", "LIMIT", "SEVERITY", "TSTAMP", "TSTAMP_MS", "THREAD_ID", "LINE_NUM"};
    for (const char* name : kCommands) {
        const char* value = getenv((std::string("LOGGER_") + name).c_str());
        if (value == nullptr) continue;
        // LOGGER_LIMIT=20 runs as subject LOGGER.LIMIT with body 20. These commands come after the
        // category variables, so LOGGER_DEBUG=CLEAR undoes what the loop above has set.
        handle_po_msg(kInvalidSubId, "ENVIRONMENT", std::string("LOGGER.") + name, upper(value), nullptr);
    }
}

LogEnvironmentReader::LogEnvironmentReader() {
    Logger::read_environment_variables();
}

// Its constructor runs during static initialization, whose order between source files is not
// fixed, so whatever the commands use from elsewhere must be usable by then.
LogEnvironmentReader g_zelk_environment_reader;

}  // namespace QUV
