#ifndef ZELK_TIMERMANAGER_H
#define ZELK_TIMERMANAGER_H

#include <list>
#include <ostream>
#include <vector>

#include "zelk/export.h"
#include "zelk/sys/time.h"

namespace QUV {

// Periodic millisecond timers of one thread; not locked. The owner waits at most
// get_next_dispatch_time_ms() and then calls dispatch().
class ZELK_API TimerManager {
public:
    // Timer id, closure, and the time of the dispatch that runs it (seconds, milliseconds).
    typedef void (*TimerCB)(unsigned int timer_id, void* closure, long sec, int msec);

    struct TimerEntry {
        unsigned int tid;
        unsigned int actual_expiry;    // the period
        unsigned int relative_expiry;  // after the entry before it, or the last dispatch
        TimerCB func_cb;
        void* closure;
    };
    typedef std::list<TimerEntry> timer_list;
    // Reads the wall clock as seconds and milliseconds.
    typedef void (*ClockFn)(sys_time_t* sec, unsigned int* msec);

    TimerManager();
    ~TimerManager();

    // A period of 0 is taken as 1 ms, so that a timer never runs twice in one dispatch.
    int add_timer(unsigned int time_in_msecs, TimerCB cb, void* closure, unsigned int* timer_id);
    // 0, or 22 when no timer has that id.
    int remove_timer(unsigned int timer_id);

    bool empty() const { return m_timers.empty(); }
    // Milliseconds from the last dispatch to the first expiry; meaningful only when !empty().
    unsigned int get_next_dispatch_time_ms() const { return m_timers.empty() ? 0 : m_timers.front().relative_expiry; }
    // The wall-clock second of the last dispatch().
    sys_time_t get_time() const { return m_curr_time; }

    // Advances by the wall-clock time since the last dispatch().
    void dispatch();
    // Advances by `time_elapsed_ms` without touching the stored time.
    void dispatch(int time_elapsed_ms);

    // Each entry in list order as "tid/relative/period|".
    void print_state(std::ostream& os) const;

    void set_time(sys_time_t curr, unsigned int curr_ms) {
        m_curr_time = curr;
        m_curr_time_ms = curr_ms;
    }
    // Replaces the wall clock, so that a test can step it; null restores the system's. The
    // stored time is read again from the new clock.
    void set_clock(ClockFn clock);

    static long long difftime_ms(sys_time_t curr, unsigned int curr_ms, sys_time_t prev, unsigned int prev_ms) {
        return (static_cast<long long>(curr) - static_cast<long long>(prev)) * 1000 + static_cast<long long>(curr_ms) -
               static_cast<long long>(prev_ms);
    }

private:
    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;

    // Moves the single entry of `one` to its place, `remaining` ms after the last dispatch.
    void place(timer_list& one, unsigned int remaining);
    void reinstall_timer(timer_list::iterator pos);
    static void system_clock(sys_time_t* sec, unsigned int* msec);

    timer_list m_timers;
    std::vector<timer_list::iterator> m_timers_by_id;
    std::vector<int> m_free_timer_ids;
    sys_time_t m_curr_time;
    unsigned int m_curr_time_ms;
    ClockFn m_clock;
};

}  // namespace QUV

#endif
