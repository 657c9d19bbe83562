// quvrt-watch: subscribes to records and prints their images and updates.
//
//   quvrt-watch [--connect user:password@host:port] [--service S] [--snapshot] [--count N]
//               [--seconds S] [--fields FILE] [--log FILE] KEY...

#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "zelk/Logger.h"
#include "zelk/RT_Consumer.h"
#include "zelk/RT_FieldMap.h"
#include "zelk/RT_Message.h"
#include "zelk/RT_Record.h"
#include "zelk/RT_Request.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

struct Options {
    std::string connect = "demo:demo-pw@127.0.0.1:6681";
    std::string service;
    bool snapshot = false;
    long count = 0;      // 0: no limit
    double seconds = 0;  // 0: no limit
    std::string fields;
    std::string log;
    std::vector<std::string> keys;
};

void usage(FILE* out) {
    fprintf(out,
            "usage: quvrt-watch [--connect user:password@host:port] [--service S] [--snapshot]\n"
            "                   [--count N] [--seconds S] [--fields FILE] [--log FILE] KEY...\n"
            "  --connect   server and credentials (default demo:demo-pw@127.0.0.1:6681)\n"
            "  --service   service of the requests (default: the server's default service)\n"
            "  --snapshot  ask for one image of each key instead of a stream\n"
            "  --count     stop after N images and updates\n"
            "  --seconds   stop after S seconds\n"
            "  --fields    field dictionary (default: demo_fields.xml beside the program)\n"
            "  --log       write the library's log to FILE (default: warnings to standard error)\n"
            "Several keys become one bulk request. Ctrl-C cancels and disconnects.\n");
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            exit(0);
        } else if (a == "--connect") {
            if (!value(o.connect)) return false;
        } else if (a == "--service") {
            if (!value(o.service)) return false;
        } else if (a == "--snapshot") {
            o.snapshot = true;
        } else if (a == "--count") {
            if (!value(v)) return false;
            o.count = atol(v.c_str());
        } else if (a == "--seconds") {
            if (!value(v)) return false;
            o.seconds = atof(v.c_str());
        } else if (a == "--fields") {
            if (!value(o.fields)) return false;
        } else if (a == "--log") {
            if (!value(o.log)) return false;
        } else if (!a.empty() && a[0] == '-') {
            fprintf(stderr, "quvrt-watch: unknown option %s\n", a.c_str());
            return false;
        } else {
            o.keys.push_back(a);
        }
    }
    return !o.keys.empty();
}

// The server part of "user:password@host:port", for messages that must not show the password.
std::string host_part(const std::string& connect) {
    const size_t at = connect.find('@');
    return at == std::string::npos ? connect : connect.substr(at + 1);
}

std::string beside_program(const char* name) {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return name;
    std::string dir(path, static_cast<size_t>(n));
    const size_t slash = dir.rfind('/');
    return (slash == std::string::npos ? std::string(".") : dir.substr(0, slash)) + "/" + name;
}

double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Watch {
    const QUV::RT_FieldMap* names = nullptr;
    long printed = 0;
    long closed = 0;
    std::map<int, std::string> keys;  // client tag -> key asked for
};

std::string text(const char* p, int len) { return p && len > 0 ? std::string(p, static_cast<size_t>(len)) : ""; }

// Each accessor reports its length through the pointer; the text is built after the call.
template <typename Get>
std::string text_of(Get get) {
    int len = 0;
    const char* p = get(&len);
    return text(p, len);
}

std::string key_of(const QUV::RT_Message& m) {
    return text_of([&](int* n) { return m.get_key(n); });
}
std::string error_of(const QUV::RT_Message& m) {
    return text_of([&](int* n) { return m.get_error_description(n); });
}

void print_fields(const QUV::RT_Message& msg, const Watch& w, std::string& line) {
    for (int i = 0; i < msg.count(); ++i) {
        int fid = 0, len = 0;
        const char* v = msg.get_by_idx(i, &fid, &len);
        const char* name = w.names ? w.names->get_name(fid, nullptr) : nullptr;
        line += "  ";
        line += name ? name : "FID" + std::to_string(fid);
        line += "=" + text(v, len);
    }
}

void on_data(int tag, const QUV::RT_Message* msg, const QUV::RT_Record* rec, void* closure) {
    Watch& w = *static_cast<Watch*>(closure);
    std::string key = key_of(*msg);
    if (key.empty() && rec) key = text_of([&](int* n) { return rec->get_key(n); });
    if (key.empty()) key = w.keys[tag];
    std::string line = key;
    if (msg->is_closed()) {
        ++w.closed;
        if (msg->is_error()) {
            line += "  CLOSED error " + std::to_string(msg->get_error()) + " " + error_of(*msg);
            printf("%s\n", line.c_str());
            fflush(stdout);
            ++w.printed;
            return;
        }
    }
    if (msg->is_stale()) {
        line += "  STALE (" + text_of([&](int* n) { return msg->get_stale_reason(n); }) + ")";
    } else if (msg->is_complete()) {
        line += "  IMAGE";
    }
    print_fields(*msg, w, line);
    printf("%s\n", line.c_str());
    fflush(stdout);
    ++w.printed;
}

void on_control(bool connected, const QUV::RT_Message* msg, void*) {
    std::string line = "# " + key_of(*msg) + (connected ? " (connected)" : " (not connected)");
    if (msg->get_error() != 0) line += " error " + std::to_string(msg->get_error()) + " " + error_of(*msg);
    for (int i = 0; i < msg->count(); ++i) {
        int fid = 0, n = 0;
        const char* v = msg->get_by_idx(i, &fid, &n);
        if (fid == 9000) line += " service=" + text(v, n);
    }
    printf("%s\n", line.c_str());
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        usage(stderr);
        return 2;
    }
    if (o.log.empty()) {
        QUV::Logger::log_level(QUV::ZELK_LOG_WARN);
    } else if (QUV::Logger::open(o.log, true) != 0) {
        fprintf(stderr, "quvrt-watch: cannot open log %s\n", o.log.c_str());
        return 1;
    }

    Watch w;
    const std::string dict = o.fields.empty() ? beside_program("demo_fields.xml") : o.fields;
    QUV::RT_FieldMap* map = QUV::RT_FieldMap::create(dict.c_str(), true);
    if (!map && !o.fields.empty()) fprintf(stderr, "quvrt-watch: cannot read field dictionary %s\n", dict.c_str());
    w.names = map;

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    QUV::RT_Consumer consumer("etc/quvrt.cfg");
    consumer.set_connection_ctrl_cb(&on_control, &w, nullptr);
    if (consumer.set_connection_info(o.connect.c_str()) != QUV::RT_NO_ERROR) {
        fprintf(stderr, "quvrt-watch: bad --connect value for %s\n", host_part(o.connect).c_str());
        return 2;
    }
    printf("# connecting to %s\n", host_part(o.connect).c_str());
    const QUV::rt_errno rc = consumer.connect(false, "2.5", "gcc4_x86_linux64");
    if (rc != QUV::RT_NO_ERROR) {
        fprintf(stderr, "quvrt-watch: cannot connect to %s: error %d\n", host_part(o.connect).c_str(),
                static_cast<int>(rc));
        return 1;
    }
    printf("# connected to %s\n", consumer.get_connected_host().c_str());

    std::string joined;
    for (const std::string& k : o.keys) joined += (joined.empty() ? "" : ",") + k;
    QUV::RT_Request req(o.service.c_str(), joined.c_str(), o.snapshot, QUV::RT_Request::SYMBOL_TYPE_UNKNOWN, "",
                        "");
    std::list<int> tags;
    QUV::rt_errno req_rc;
    if (o.keys.size() == 1) {
        int tag = 0;
        req_rc = consumer.request(req, &on_data, &w, &tag);
        tags.push_back(tag);
        w.keys[tag] = o.keys[0];
    } else {
        req_rc = consumer.request(req, &on_data, &w, tags);
        auto it = tags.begin();
        if (it != tags.end()) ++it;
        for (size_t i = 0; it != tags.end(); ++it, ++i) w.keys[*it] = o.keys[i];
    }
    if (req_rc != QUV::RT_NO_ERROR && req_rc != QUV::RT_E_NO_SERV) {
        fprintf(stderr, "quvrt-watch: request failed: error %d\n", static_cast<int>(req_rc));
        consumer.disconnect(false);
        return 1;
    }

    const double end = o.seconds > 0 ? now_s() + o.seconds : 0;
    const long wanted = static_cast<long>(o.keys.size());
    while (!g_stop) {
        if (end > 0 && now_s() >= end) break;
        if (o.count > 0 && w.printed >= o.count) break;
        if (o.snapshot && w.closed >= wanted) break;
        const QUV::rt_errno d = consumer.dispatch(100);
        if (d == QUV::RT_E_SHUTDOWN) break;
    }

    // The master tag of a bulk request cancels its children with it.
    if (!tags.empty() && !o.snapshot) consumer.cancel(tags.front(), nullptr);
    consumer.disconnect(false);
    printf("# done: %ld messages\n", w.printed);
    if (map) {
        QUV::RT_FieldMap::set_default(nullptr);
        QUV::RT_FieldMap::destroy(map);
    }
    return 0;
}
