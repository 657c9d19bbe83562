// Timer manager: timers ordered by their time, run by the thread that dispatches them.
#include "zelk/TimerManager.h"

#include <limits.h>
#include <sys/time.h>

#include "zelk/private/log_macros.h"

namespace QUV {

namespace {

const char* const kSrc = "src/zelk_TimerManager";
const int kEINVAL = 22;

}  // namespace

TimerManager::TimerManager() : m_curr_time(0), m_curr_time_ms(0), m_clock(&TimerManager::system_clock) {
    m_clock(&m_curr_time, &m_curr_time_ms);
}

TimerManager::~TimerManager() {}

void TimerManager::set_clock(ClockFn clock) {
    m_clock = clock ? clock : &TimerManager::system_clock;
    m_clock(&m_curr_time, &m_curr_time_ms);
}

void TimerManager::system_clock(sys_time_t* sec, unsigned int* msec) {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        *sec = -1;
        *msec = 4294967;
        return;
    }
    *sec = tv.tv_sec;
    *msec = static_cast<unsigned int>(tv.tv_usec / 1000);
}

void TimerManager::place(timer_list& one, unsigned int remaining) {
    timer_list::iterator it = m_timers.begin();
    for (; it != m_timers.end(); ++it) {
        if (it->relative_expiry >= remaining) {
            it->relative_expiry -= remaining;
            break;
        }
        remaining -= it->relative_expiry;
    }
    one.front().relative_expiry = remaining;
    // Splicing keeps the entry's iterator, which the id table holds, valid.
    m_timers.splice(it, one, one.begin());
}

int TimerManager::add_timer(unsigned int time_in_msecs, TimerCB cb, void* closure, unsigned int* timer_id) {
    if (cb == nullptr || timer_id == nullptr) return kEINVAL;
    // A zero period would put the reinstalled entry back at the front and dispatch would spin.
    if (time_in_msecs == 0) time_in_msecs = 1;
    unsigned int id;
    if (!m_free_timer_ids.empty()) {
        id = static_cast<unsigned int>(m_free_timer_ids.back());
        m_free_timer_ids.pop_back();
    } else {
        id = static_cast<unsigned int>(m_timers_by_id.size());
        m_timers_by_id.push_back(m_timers.end());
    }
    timer_list one;
    one.push_back(TimerEntry{id, time_in_msecs, 0, cb, closure});
    timer_list::iterator pos = one.begin();
    place(one, time_in_msecs);
    m_timers_by_id[id] = pos;
    *timer_id = id;
    return 0;
}

int TimerManager::remove_timer(unsigned int timer_id) {
    if (timer_id >= m_timers_by_id.size() || m_timers_by_id[timer_id] == m_timers.end()) return kEINVAL;
    timer_list::iterator pos = m_timers_by_id[timer_id];
    timer_list::iterator next = pos;
    ++next;
    // Later expiries keep their time.
    if (next != m_timers.end()) next->relative_expiry += pos->relative_expiry;
    m_timers.erase(pos);
    m_timers_by_id[timer_id] = m_timers.end();
    m_free_timer_ids.push_back(static_cast<int>(timer_id));
    return 0;
}

void TimerManager::reinstall_timer(timer_list::iterator pos) {
    timer_list one;
    one.splice(one.begin(), m_timers, pos);
    place(one, pos->actual_expiry);
}

void TimerManager::dispatch() {
    sys_time_t now;
    unsigned int now_ms;
    m_clock(&now, &now_ms);
    long long elapsed = difftime_ms(now, now_ms, m_curr_time, m_curr_time_ms);
    // A jump of weeks must not wrap around into a jump the other way.
    if (elapsed > INT_MAX) elapsed = INT_MAX;
    if (elapsed < -INT_MAX) elapsed = -INT_MAX;
    set_time(now, now_ms);
    dispatch(static_cast<int>(elapsed));
}

void TimerManager::dispatch(int time_elapsed_ms) {
    if (time_elapsed_ms < 0) {
        ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "TimerManager: Time went back by " << -static_cast<long long>(time_elapsed_ms)
                                                                           << " ms\n");
        time_elapsed_ms = 0;
    }
    if (m_timers.empty()) return;
    unsigned int remaining = static_cast<unsigned int>(time_elapsed_ms);
    for (timer_list::iterator it = m_timers.begin(); it != m_timers.end(); ++it) {
        if (it->relative_expiry <= remaining) {
            remaining -= it->relative_expiry;
            it->relative_expiry = 0;
        } else {
            it->relative_expiry -= remaining;
            break;
        }
    }
    // Every period is at least 1 ms, so reinstalled entries go behind those still at 0 and each
    // expired timer runs once. The entry is reinstalled first so its callback may remove it.
    while (!m_timers.empty() && m_timers.front().relative_expiry == 0) {
        const TimerEntry due = m_timers.front();
        reinstall_timer(m_timers.begin());
        due.func_cb(due.tid, due.closure, static_cast<long>(m_curr_time), static_cast<int>(m_curr_time_ms));
    }
}

void TimerManager::print_state(std::ostream& os) const {
    for (const TimerEntry& e : m_timers) os << e.tid << "/" << e.relative_expiry << "/" << e.actual_expiry << "|";
}

}  // namespace QUV
