#ifndef ZELK_TEST_SUPPORT_H
#define ZELK_TEST_SUPPORT_H

#include <pthread.h>

#include <stddef.h>
#include <time.h>

#include <functional>
#include <string>

#include "child_process.h"
#include "temp_dir.h"
#include "wire_bytes.h"

namespace QUV {
class RT_Message;
}

namespace zelk_test {

// pthread_mutex_trylock's result from another thread (which releases what it takes).
int trylock_elsewhere(pthread_mutex_t* m);

// A field's value as text, "<absent>" when the message has no such field.
std::string field(const QUV::RT_Message& m, int fid);

// Sends the logger's output to a temporary file for the life of the object, with the logger's
// default threshold and switches; close() is called at the end, which also clears debug state.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    // What was logged after the logger's own opening records.
    std::string text() const;
    // The whole file, opening records included.
    std::string all() const;
    const std::string& path() const { return m_path; }

private:
    TempDir m_dir;
    std::string m_path;
    size_t m_start;
};

// The wall clock's second as gettimeofday reads it. time() reads a coarse clock
// that can trail it by a tick, so bounds around code that calls gettimeofday use this.
time_t fine_wall_seconds();

// Resets the logger's threshold, switches and roll limit to their defaults.
void reset_logger_settings();

struct ChildResult {
    bool exited = false;    // ended by exit or return
    int exit_code = -1;     // when exited
    int signal = 0;         // when killed by a signal
    std::string err;        // what the child wrote to standard error
    std::string out;        // what the child wrote to standard output
};

// Runs `fn` in a forked child (for aborts and exits) and waits at most `timeout_ms` for it;
// a child that outlives the bound is killed and reported with SIGKILL.
ChildResult run_in_child(const std::function<int()>& fn, int timeout_ms = 30000);

// Caps the address space of the calling process (a child of run_in_child), so that a runaway
// allocation fails there instead of taking the machine's memory. The sanitizers reserve address
// space of their own, so under them nothing is capped.
void cap_address_space(size_t bytes);

// Configuration text of `names` parameters k000000, k000001, ..., each holding `prefix` and a
// reference to the next, the last holding `last`: a chain of references as long as there are
// names (22 bytes a name with no prefix).
std::string reference_chain(size_t names, const std::string& last = "end", const std::string& prefix = "");

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

// True inside the private network namespace that scripts/test provides.
bool in_private_netns();

// A test run as root meets a directory's mode as anyone else would: the calling thread loses
// CAP_DAC_OVERRIDE from its effective set for the life of the object.
class WithoutDacOverride {
public:
    WithoutDacOverride();
    ~WithoutDacOverride();

private:
    WithoutDacOverride(const WithoutDacOverride&) = delete;
    WithoutDacOverride& operator=(const WithoutDacOverride&) = delete;
    unsigned m_saved_effective = 0;
    bool m_dropped = false;
};

// Whether a file can be created in `dir` (by the calling thread, as it stands).
bool can_create_in(const std::string& dir);

}  // namespace zelk_test

#endif
