#ifndef ZELK_PRIVATE_LOGGER_INTERNAL_H
#define ZELK_PRIVATE_LOGGER_INTERNAL_H

// What the logger's commands and the bus's fork handlers need of the logger's own state.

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

// Logger::open for a name that came from another process: it opens a regular file, a file it
// creates, or the link through which the application opened its log, and nothing else.
int open_for_bus(const std::string& file_name, bool append);

// The filter and the description of debug bit 0 to 31; false when the bit has none.
bool debug_filter(int bit, std::string* filter);
bool debug_filter_info(int bit, std::string* info);

}  // namespace detail
}  // namespace QUV

#endif
