#ifndef QUVRT_DATASERVER_SERVER_H
#define QUVRT_DATASERVER_SERVER_H

// One thread, one poll loop: the listening socket, the clients, the control interface and
// the update timer.

#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framing.h"
#include "login.h"
#include "market.h"
#include "options.h"
#include "recorder.h"
#include "zelk/RT_Message.h"

namespace QUV {
struct RT_RequestRep;
}

namespace dataserver {

class Control;

struct Client {
    enum State { AWAIT_LOGIN, READY, CLOSING };

    Client(int id_, int fd_, bool compress) : id(id_), fd(fd_), writer(compress) {}

    int id;
    int fd;
    State state = AWAIT_LOGIN;
    bool dead = false;
    std::string peer;
    std::string user;
    DhLogin dh;
    InputParser in;
    ByteQueue stream;  // messages not yet framed
    ByteQueue wire;    // framed bytes not yet written
    BlockWriter writer;
    bool dirty = false;  // stream holds bytes to frame
    std::map<int, Record*> streams;  // by server tag
    std::set<std::string> unavailable;  // services switched off by a control message
    bool stalled = false;
    size_t split = 0;  // 0, or the payload cap of blocks written one per call
    std::deque<uint64_t> cuts;  // wire positions (counted from the start) where a call must end
    uint64_t wire_in = 0, wire_out = 0;
    uint64_t flood_left = 0;
    int flood_tag = 0;  // the last stream the flood served
    bool slow_logged = false;
    std::string ka_perms;  // permissions of the last KA_REQ sent
    uint64_t bytes_in = 0, msgs_out = 0, ka_req_in = 0, ka_resp_in = 0, ka_resp_ok = 0;
};

class Server {
public:
    explicit Server(const Options& opts);
    ~Server();

    // Listening and control sockets; false with `error`.
    bool open(std::string& error);
    int port() const { return m_port; }
    // Runs until quit() or a terminating signal; the process's exit status.
    int run();
    void quit() { m_quit = true; }

    // Used by the control interface.
    Client* client(int id);
    Client* last_client();
    std::vector<Client*> clients(bool ready_only);
    Market& market() { return m_market; }
    void send_message(Client& c, MessageType type, const QUV::RT_Message& msg);
    void drop(Client& c, const std::string& why);
    void set_stalled(Client& c, bool on);
    void set_stall_new(bool on) { m_stall_new = on; }
    void set_split(Client& c, size_t bytes);
    // false when the client has no open stream to flood.
    bool start_flood(Client& c, uint64_t count);
    void mark_stale(Record& r, bool stale, const std::string& reason);
    // One update of the record to every stream on it; `timed` ones skip stalled and slow clients.
    void publish_update(Record& r, bool timed = false);
    bool close_stream(Client& c, int tag, int code, const std::string& text);
    void service_state(Client& c, const std::string& service, bool available, bool drop_streams);
    void send_raw(Client& c, const std::string& bytes);
    void inject(Client& c, const std::string& bytes);
    std::string stats(const Client& c) const;

private:
    struct ControlConn {
        int in_fd;
        int out_fd;
        std::string in;
        ByteQueue out;
        bool closed = false;
    };

    void accept_clients();
    void accept_control();
    void read_client(Client& c);
    void handle_message(Client& c, const InMessage& m);
    void handle_login(Client& c, const InMessage& m);
    void handle_control_line(Client& c, const InMessage& m);
    void handle_request(Client& c, const QUV::RT_RequestRep& req, bool extended);
    void open_stream(Client& c, int tag, const std::string& service, const std::string& key, bool snapshot);
    void cancel_stream(Client& c, int tag);
    void refuse_login(Client& c, int code, const char* text, const std::string& why);
    void frame_and_flush(Client& c);
    void flush(Client& c);
    void close_client(Client& c);
    void sweep();
    void read_control(ControlConn& cc);
    void flush_control(ControlConn& cc);
    void run_timers(double now);
    void fill_flood(Client& c);
    int poll_timeout(double now) const;
    void append_for_subscribers(Record& r, QUV::RT_Message& msg, bool timed);
    // With --stamp: appends TSTAMP with the current wall-clock time in nanoseconds.
    void stamp(QUV::RT_Message& msg) const;
    // A level-2 record's live orders to one stream, so that its book forms.
    void send_book(Client& c, int tag, Record& r);

    Options m_opts;
    Market m_market;
    UserTable m_users;
    std::unique_ptr<Control> m_control;
    int m_listen_fd = -1;
    int m_port = 0;
    int m_control_fd = -1;
    int m_signal_pipe[2] = {-1, -1};
    std::map<int, std::unique_ptr<Client>> m_clients;
    std::vector<std::unique_ptr<ControlConn>> m_controls;
    int m_next_id = 1;
    bool m_quit = false;
    bool m_stall_new = false;
    double m_next_tick = 0;
    double m_next_keepalive = 0;
    uint64_t m_ka_count = 0;
    QUV::RT_Message m_scratch;
    Recorder m_recorder;  // with --record
    std::vector<unsigned char> m_encoded;
};

// Milliseconds from a monotonic clock.
double mono_ms();

}  // namespace dataserver

#endif
