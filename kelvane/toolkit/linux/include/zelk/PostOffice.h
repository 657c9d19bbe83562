#ifndef ZELK_POSTOFFICE_H
#define ZELK_POSTOFFICE_H

// The local message bus: subject-addressed datagrams between the processes of one host.

#include <string>

#include "zelk/export.h"
#include "zelk/sys/networking.h"

namespace QUV {

// All members are static; the bus state is one per process. Every operation except lock() and
// unlock() takes zelk_global_lock_r for its whole duration.
class ZELK_API PostOffice {
public:
    // `from` is the sender's address "pid:application"; `subject` is upper-cased.
    typedef void (*MessageCB)(unsigned sid, const std::string& from, const std::string& subject,
                              const std::string& body, void* closure);

    class ZELK_API MessageVirtualCB {
    public:
        virtual void onMessage(const std::string& from, const std::string& subject, const std::string& body) = 0;
        virtual ~MessageVirtualCB();
    };

    // Delivers a subscription's messages to a MessageVirtualCB. The constructor subscribes with
    // itself as the closure (sub_id stays INVALID_SUBSCRIPTION_ID when that fails); clear() and
    // the destructor unsubscribe.
    class ZELK_API MailBox {
    public:
        MailBox(const std::string& subj, const std::string& help_string, MessageVirtualCB* cb,
                bool sends_reply = false, bool mtsafe = false);
        ~MailBox();
        void clear();
        static void on_message(unsigned sid, const std::string& from, const std::string& subject,
                               const std::string& body, void* closure);

        unsigned sub_id;
        MessageVirtualCB* cb;

    private:
        MailBox(const MailBox&);
        MailBox& operator=(const MailBox&);
    };

    // The bus port and multicast group (host order; 0 selects plain UDP to the local host).
    static int listen_port;
    static int listen_mcast_ip;
    static const unsigned INVALID_SUBSCRIPTION_ID;

    static int set_application_name(const std::string& name);
    static int set_listen_address(unsigned ip, unsigned short port);
    static void get_listen_address(unsigned* ip, unsigned short* port);
    // A datagram socket on 127.0.0.1 that becomes readable while deliveries wait for dispatch().
    static int get_notify_socket(sys_socket_t* sock);

    static int subscribe(const std::string& subj, const std::string& help_string, MessageCB cb, void* closure,
                         unsigned* subscription_id, bool sends_reply, bool mtsafe);
    static int unsubscribe(unsigned subscription_id);
    // An empty `to` is this process; otherwise "pid:application" with '*' for either part.
    static int post(const std::string& to, const std::string& subject, const std::string& body);
    static int reply(const std::string& to, const std::string& org_subj, const std::string& body);
    // Runs the queued deliveries on the calling thread; never waits.
    static int dispatch(int max_wait_time_in_ms);
    static void lock();
    static void unlock();
    // For good: the bus cannot be started again in this process.
    static int shutdown();

private:
    PostOffice();
};

}  // namespace QUV

extern "C" {
ZELK_API int zelk_shutdown_postoffice(void);
}

#endif
