#ifndef ZELK_PRIVATE_LOGGER_INTERNAL_H
#define ZELK_PRIVATE_LOGGER_INTERNAL_H

// What the logger's commands and the bus's fork handlers need of the logger's own state.

#include <stddef.h>

#include <string>

#include "zelk/sys/threading.h"

namespace QUV {
namespace detail {

// The logger's recursive lock; a command holds it from its first change to its reply.
sys_mutex_t& logger_mutex();

struct LoggerSwitches {
    bool timestamps;
    bool milli_secs;
    bool append;  // mode of the last open
};
LoggerSwitches logger_switches();

// The open log file's name; empty while a standard stream is the destination.
std::string log_file_name();

// Logger::open for a name that came from another process: the current file, a file the logger
// made or the application opened as its log (or the link through which it did), or a new file it
// creates. It moves a file of the logger's own to a free ".old" name at most, and removes,
// truncates, replaces or appends to nothing else.
int open_for_bus(const std::string& file_name, bool append);

// Logger::set_max_size for a limit that came from another process: capped at the larger of the
// limit the application configured and the default, so that the log's two generations bound
// its disk use. Returns the previous limit; `*now` gets the limit in force.
size_t set_bus_max_size(size_t sz, size_t* now);

// Text from outside (a datagram, a command, a file name) as it goes into a record: control
// characters written as \n, \r, \t or \xHH so that the record keeps to its lines, and cut after
// `max_bytes` with a note of how many bytes were left out.
std::string escape_for_log(const std::string& text, size_t max_bytes = static_cast<size_t>(-1));

// How much of a datagram's text a record repeats.
constexpr size_t kEchoBytes = 256;

// A datagram's text as a record (or a reply) repeats it: escaped and cut at kEchoBytes.
inline std::string echo_for_log(const std::string& text) {
    return escape_for_log(text, kEchoBytes);
}

// While one lives, the records this thread writes are ones that a bus datagram triggered: any
// local user can send those, as fast as it likes. They share one budget that refills with time;
// those over it are left out and counted, the count written with the next one let through, and
// each is cut to a bounded size.
class BusRecordScope {
public:
    BusRecordScope();
    ~BusRecordScope();
    BusRecordScope(const BusRecordScope&) = delete;
    BusRecordScope& operator=(const BusRecordScope&) = delete;
};

// The filter and the description of debug bit 0 to 31; false when the bit has none.
bool debug_filter(int bit, std::string* filter);
bool debug_filter_info(int bit, std::string* info);

}  // namespace detail
}  // namespace QUV

#endif
