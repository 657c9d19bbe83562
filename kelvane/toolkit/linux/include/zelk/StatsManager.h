#ifndef ZELK_STATS_MANAGER_H
#define ZELK_STATS_MANAGER_H

#include <ostream>
#include <string>

#include "zelk/export.h"
#include "zelk/sys/time.h"

namespace QUV {

// Process-wide statistics registry. Every operation holds zelk_global_lock_r, so print and
// clear callbacks run with it held and may call the registry again.
class ZELK_API StatsManager {
public:
    typedef void (*OnPrintStatsCB)(unsigned int sid, std::ostream& os, sys_time_t now, int delta, void* closure);
    typedef void (*OnClearStatsCB)(unsigned int sid, sys_time_t now, void* closure);

    struct StatsVirtualCB {
        virtual void on_print_stats(std::ostream& os, sys_time_t now, int delta) = 0;
        virtual void on_clear_stats(sys_time_t now) = 0;
        virtual ~StatsVirtualCB() {}
    };

    // Turns the registry's plain callbacks into member calls on T.
    template <typename T>
    class StatCB {
    public:
        typedef void (T::*PrintMember)(std::ostream&, sys_time_t, int);
        typedef void (T::*ClearMember)(sys_time_t);

        explicit StatCB(T* obj) : sub_id(kNotSubscribed), object(obj), print_cb(nullptr), clear_cb(nullptr) {}
        ~StatCB() { clear(); }

        int subscribe(const std::string& module, PrintMember print, ClearMember clr, bool enabled) {
            // The members are in place before the subscription becomes visible to a pass.
            print_cb = print;
            clear_cb = clr;
            int rc = StatsManager::subscribe(module, &StatCB::on_print, &StatCB::on_clear, this, &sub_id, enabled);
            if (rc != 0) {
                print_cb = nullptr;
                clear_cb = nullptr;
                sub_id = kNotSubscribed;
            }
            return rc;
        }

        void clear() {
            if (sub_id != kNotSubscribed) StatsManager::unsubscribe(sub_id);
            sub_id = kNotSubscribed;
            print_cb = nullptr;
            clear_cb = nullptr;
        }

    private:
        static const unsigned int kNotSubscribed = 0xFFFFFFFFu;

        static void on_print(unsigned int, std::ostream& os, sys_time_t now, int delta, void* closure) {
            StatCB* self = static_cast<StatCB*>(closure);
            if (self->print_cb) (self->object->*(self->print_cb))(os, now, delta);
        }
        static void on_clear(unsigned int, sys_time_t now, void* closure) {
            StatCB* self = static_cast<StatCB*>(closure);
            if (self->clear_cb) (self->object->*(self->clear_cb))(now);
        }

        StatCB(const StatCB&);
        StatCB& operator=(const StatCB&);

        unsigned int sub_id;
        T* object;
        PrintMember print_cb;
        ClearMember clear_cb;
    };

    static int subscribe(const std::string& module, OnPrintStatsCB print_cb, OnClearStatsCB clear_cb, void* closure,
                         unsigned int* sub_id, bool enabled);
    static int unsubscribe(unsigned int subscription_id);
    static int open(const std::string& file_name);
    static int close();
    static int print_stats(sys_time_t ctime);
    static int print_stats(sys_time_t ctime, std::ostream& out_file);
    static int clear_stats();
    static int enable(const std::string& module_name);
    static int disable(const std::string& module_name);
    static int set_application_name(const std::string& app_name);
    static std::string get_filename();
    static void print_modules_to_log();
    static void lock();
    static void unlock();

private:
    StatsManager();
};

namespace detail {

// A pass may run on another thread as soon as StatsClient's constructor has subscribed, while
// the derived part is still being built. A derived class lists this as a base before
// StatsClient and calls release() at the end of its constructor: the registry stays still
// until the object is complete (also when the constructor throws).
class StatsClientBuildLock {
public:
    StatsClientBuildLock() : m_held(true) { StatsManager::lock(); }
    ~StatsClientBuildLock() { release(); }
    void release() {
        if (m_held) StatsManager::unlock();
        m_held = false;
    }

private:
    StatsClientBuildLock(const StatsClientBuildLock&);
    StatsClientBuildLock& operator=(const StatsClientBuildLock&);
    bool m_held;
};

}  // namespace detail

// Base of components that publish statistics under a module name.
class ZELK_API StatsClient : public StatsManager::StatsVirtualCB {
public:
    StatsClient(const std::string& module, bool enabled);
    // Derived classes override both. The empty bodies answer a pass that reaches the object
    // while only its base part exists: it subscribes in this constructor, before the derived
    // part is built, and a pass on another thread must not make a pure virtual call then.
    virtual void on_print_stats(std::ostream& os, sys_time_t now, int delta);
    virtual void on_clear_stats(sys_time_t now);
    virtual ~StatsClient();

protected:
    // Derived destructors call this first, so that no pass reaches a half-destroyed object.
    void leave_stats() { statsclient_cb.clear(); }

private:
    void call_print(std::ostream& os, sys_time_t now, int delta) { on_print_stats(os, now, delta); }
    void call_clear(sys_time_t now) { on_clear_stats(now); }

    StatsManager::StatCB<StatsClient> statsclient_cb;
};

}  // namespace QUV

#endif
