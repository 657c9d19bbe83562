// Statistics registry: clients, application name, time base and the files under stat/.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <list>
#include <vector>

#include "zelk/StatsManager.h"
#include "zelk/lock.h"
#include "zelk/os_utils.h"
#include "zelk/private/log_macros.h"
#include "zelk/sys/threading.h"

namespace QUV {

namespace stats_detail {

// Holds a registry of modules that report statistics through callbacks, and prints or clears them
// on request. subscribe() puts an entry in a list and its position in an id table; print_stats()
// and clear_stats() walk the enabled entries and call them back with the time. The shared state
// sits in one StatsManagerImpl, made on demand and guarded by a recursive global lock that stays
// held during callbacks, so a callback may call in again. unsubscribe() and close() discard the
// registry once it is idle.
const char* const kSrc = "src/zelk_StatsManager";
const char* const dashed_line = "----------------------------------------\n";

struct SubEntry {
    unsigned int sid;
    std::string module;
    void* closure;
    bool enabled;
    StatsManager::OnPrintStatsCB print_cb;
    StatsManager::OnClearStatsCB clear_cb;
};

typedef std::list<SubEntry> subscriptions;

struct StatsManagerImpl {
    StatsManagerImpl() : pid(static_cast<uint32_t>(getpid())), stat_file(&std::cout), file_opened(false), last_time(time(nullptr)) {
        char buf[64];
        // Until a name is set, the process id and the creation time make one up: process 42 at
        // time 1000 gives "?42unknown1000?".
        snprintf(buf, sizeof buf, "?%iunknown%i?", static_cast<int>(getpid()), static_cast<int32_t>(last_time));
        app_name = buf;
    }

    std::string app_name;
    std::string file_name;
    uint32_t pid;
    std::ostream* stat_file;
    std::ofstream file;
    bool file_opened;
    int in_print_stats = 0;  // print passes running (a callback may start another)
    int in_clear_stats = 0;  // clear passes running
    sys_time_t last_time;
    subscriptions subs;
    // Indexed by subscription id. subs.end() marks a free slot, which works because a list's end
    // iterator survives inserts and erases.
    std::vector<subscriptions::iterator> subs_by_id;
    std::vector<int> free_ids;
    // The next entry of every running pass; unsubscribe steps each past an entry it removes.
    std::vector<subscriptions::iterator*> next_cb_its;
};

StatsManagerImpl* impl_p = nullptr;

struct GlobalLock : ScopedLock<sys_mutex_t> {
    GlobalLock() : ScopedLock<sys_mutex_t>(zelk_global_lock_r) {}
};

// The caller must hold GlobalLock. The reference is dead once cleanup_if_idle() has deleted the
// registry, so that call has to come last.
StatsManagerImpl& impl() {
    if (impl_p == nullptr) impl_p = new StatsManagerImpl();
    return *impl_p;
}

// Discards the registry once nothing refers to it any more. Only leaving calls (unsubscribe,
// close) check: a print or clear keeps the name, time base and ids set before it.
void cleanup_if_idle() {
    StatsManagerImpl* s = impl_p;
    // The pass counters keep the registry alive when a callback removes the last entry, as walk()
    // still uses the list afterwards.
    if (s && s->subs.empty() && !s->file_opened && s->in_print_stats == 0 && s->in_clear_stats == 0) {
        delete s;
        impl_p = nullptr;
    }
}

// Visits every enabled entry; the entry's callback may change the list under the pass.
template <typename Visit>
void walk(StatsManagerImpl& s, Visit visit) {
    subscriptions::iterator next = s.subs.begin();
    s.next_cb_its.push_back(&next);
    while (next != s.subs.end()) {
        // The position moves on before the callback runs, so an entry may remove itself. One
        // subscribed during the pass is still reached, unless next was already at the end.
        subscriptions::iterator it = next;
        ++next;
        if (it->enabled) visit(*it);
    }
    s.next_cb_its.pop_back();
}

// Entries may share a module name, and all that match are changed. The result is -1 if none did,
// which "ALL" also gives on an empty registry.
int set_enabled(const std::string& module_name, bool enabled) {
    GlobalLock guard;
    StatsManagerImpl& s = impl();
    int rc = -1;
    for (SubEntry& e : s.subs) {
        if (module_name == "ALL" || e.module == module_name) {
            e.enabled = enabled;
            rc = 0;
        }
    }
    return rc;
}

}  // namespace stats_detail

using namespace stats_detail;

int StatsManager::subscribe(const std::string& module, OnPrintStatsCB print_cb, OnClearStatsCB clear_cb, void* closure,
                            unsigned int* sub_id, bool enabled) {
    GlobalLock guard;
    StatsManagerImpl& s = impl();
    SubEntry entry = {0, module, closure, enabled, print_cb, clear_cb};
    subscriptions::iterator it = s.subs.insert(s.subs.end(), entry);
    unsigned int id;
    // With ids 0, 1 and 2 given out, removing 1 makes the next subscribe() hand out 1 again, so an
    // id must not be used after its removal.
    if (!s.free_ids.empty()) {
        id = static_cast<unsigned int>(s.free_ids.back());
        s.free_ids.pop_back();
        s.subs_by_id[id] = it;
    } else {
        id = static_cast<unsigned int>(s.subs_by_id.size());
        s.subs_by_id.push_back(it);
    }
    it->sid = id;
    if (sub_id) *sub_id = id;
    return 0;
}

int StatsManager::unsubscribe(unsigned int subscription_id) {
    GlobalLock guard;
    StatsManagerImpl& s = impl();
    if (subscription_id >= s.subs_by_id.size() || s.subs_by_id[subscription_id] == s.subs.end()) return 22;
    subscriptions::iterator it = s.subs_by_id[subscription_id];
    // Has to come before the erase, which makes iterators to the entry invalid. With a print
    // running inside a clear, both positions may need the step.
    for (subscriptions::iterator* next : s.next_cb_its) {
        if (*next == it) ++*next;
    }
    s.subs.erase(it);
    s.subs_by_id[subscription_id] = s.subs.end();
    s.free_ids.push_back(static_cast<int>(subscription_id));
    cleanup_if_idle();
    return 0;
}

int StatsManager::open(const std::string& file_name) {
    GlobalLock guard;
    StatsManagerImpl& s = impl();
    if (s.file_opened) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "StatsManager stats file already opened\n");
        return 22;
    }
    // Output already goes to std::cout here, as no file is open. file_opened stays false, so a
    // later open() can still choose a file.
    if (file_name == "stdout") return 0;
    s.file_name = file_name.empty() ? "stat/" + s.app_name + ".stat" : file_name;
    errno = 0;
    s.file.open(s.file_name.c_str(), std::ios::out | std::ios::trunc);
    if (!s.file.is_open()) {
        // A stream need not set errno when it fails; 13 then keeps the failure from being returned
        // as 0. Zeroing errno beforehand rules out a value left by an earlier call.
        int err = errno ? errno : 13;
        s.file.clear();
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "StatsManager open failed for " << s.file_name << "\n");
        return err;
    }
    ZELK_LOG_INFO_P(kSrc, "Stat File opened: " << s.file_name << "\n");
    s.stat_file = &s.file;
    s.file_opened = true;
    return 0;
}

int StatsManager::close() {
    GlobalLock guard;
    StatsManagerImpl& s = impl();
    // A running pass may write its text to this file at its end, so closing from within a callback
    // is refused.
    if (s.file_opened && s.in_print_stats) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "StatsManager::close() currently printing stats\n");
        return 22;
    }
    if (s.file_opened) {
        s.file.close();
        s.file.clear();
        s.stat_file = &std::cout;
        s.file_opened = false;
    }
    cleanup_if_idle();
    return 0;
}

int StatsManager::print_stats(sys_time_t ctime) {
    GlobalLock guard;
    StatsManagerImpl& s = impl();
    // Each print overwrites the file from its start; a shorter one leaves the old tail behind
    // the closing line, which says so.
    if (s.file_opened) s.file.seekp(0);
    return print_stats(ctime, *s.stat_file);
}

int StatsManager::print_stats(sys_time_t ctime, std::ostream& out_file) {
    GlobalLock guard;
    StatsManagerImpl& s = impl();
    // Seconds since the last print or clear: 1060 after 1000 gives 60.
    const int delta = static_cast<int32_t>(ctime - s.last_time);
    // Built in plain digits and written at the end: the stream (standard output by default) is
    // not ours to change the locale of while other threads may write to it.
    std::ostringstream text;
    detail::plain_digits(text);
    ++s.in_print_stats;
    bool printed = false;
    walk(s, [&](SubEntry& e) {
        // The header waits for the first enabled entry. Without one nothing is written, though
        // last_time moves on all the same.
        if (!printed) {
            text << s.app_name << ":" << s.pid << " Statistics - " << print_time(ctime) << "[Delta:" << delta << "]\n"
                 << dashed_line;
            printed = true;
        }
        text << "Module: " << e.module << "\n";
        if (e.print_cb) e.print_cb(e.sid, text, ctime, delta, e.closure);
        text << dashed_line;
    });
    if (printed) out_file << text.str() << "   ----- Anything after this line is junk!! ----- \n" << std::flush;
    s.last_time = ctime;
    --s.in_print_stats;
    return 0;
}

int StatsManager::clear_stats() {
    GlobalLock guard;
    StatsManagerImpl& s = impl();
    s.last_time = time(nullptr);
    // A copy, since a print started by a callback may change last_time; the callbacks of one pass
    // all get the same time.
    const sys_time_t now = s.last_time;
    ++s.in_clear_stats;
    walk(s, [&](SubEntry& e) {
        if (e.clear_cb) e.clear_cb(e.sid, now, e.closure);
    });
    --s.in_clear_stats;
    return 0;
}

int StatsManager::enable(const std::string& module_name) {
    return set_enabled(module_name, true);
}

int StatsManager::disable(const std::string& module_name) {
    return set_enabled(module_name, false);
}

int StatsManager::set_application_name(const std::string& app_name) {
    GlobalLock guard;
    // Goes into later headers and into the file name of a later open() with an empty name; a file
    // already open keeps its name.
    impl().app_name = app_name;
    return 0;
}

std::string StatsManager::get_filename() {
    GlobalLock guard;
    StatsManagerImpl& s = impl();
    return s.file_opened ? s.file_name : "stdout";
}

void StatsManager::print_modules_to_log() {
    GlobalLock guard;
    for (const SubEntry& e : impl().subs) {
        ZELK_LOG_INFO_P(kSrc, "Stats Module:" << e.module << " Enabled: " << (e.enabled ? 1 : 0) << "\n");
    }
}

// Keeps other threads out across several calls, while the holder can still use the methods above.
// Each lock() needs its own unlock() on the same thread.
void StatsManager::lock() {
    pthread_mutex_lock(&zelk_global_lock_r);
}

void StatsManager::unlock() {
    pthread_mutex_unlock(&zelk_global_lock_r);
}

StatsClient::StatsClient(const std::string& module, bool enabled) : statsclient_cb(this) {
    statsclient_cb.subscribe(module, &StatsClient::call_print, &StatsClient::call_clear, enabled);
}

void StatsClient::on_print_stats(std::ostream&, sys_time_t, int) {}

void StatsClient::on_clear_stats(sys_time_t) {}

StatsClient::~StatsClient() {
    statsclient_cb.clear();
}

}  // namespace QUV
