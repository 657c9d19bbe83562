// quvrt-watch: subscribes to records through the library's consumer and prints every image and
// update as one line "KEY  NAME=value ...", with field names from a field dictionary. It uses
// only what the shared library exports.

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Level2Feature.h"
#include "book_view.h"
#include "zelk/Logger.h"
#include "zelk/RT_Consumer.h"
#include "zelk/RT_FieldMap.h"
#include "zelk/RT_Message.h"
#include "zelk/RT_Request.h"
#include "zelk/rt_fields.h"

namespace {

const char kUsage[] =
    "Usage: quvrt-watch [--connect user:password@host:port] [--service S] [--snapshot]\n"
    "                   [--count N] [--seconds S] KEY...\n"
    "       quvrt-watch [--count N] --replay FILE\n"
    "Subscribes to the records KEY... and prints each image and update as\n"
    "\"KEY  NAME=value ...\"; lines starting with '#' report the connection.\n"
    "A level-2 key (ending in \":L2\" or \":TV\") is shown as its order book instead:\n"
    "the top rows of each side, printed again as orders arrive. Books are sorted by\n"
    "Level2Markets.xml in the working directory when there is one.\n"
    "\n"
    "  --connect SERVER  user:password@host:port (default localhost, port 6681)\n"
    "  --service S       service of the records (default: the server's default service)\n"
    "  --snapshot        ask for one image of each record instead of a stream\n"
    "  --count N         stop after N images and updates\n"
    "  --seconds S       stop after S seconds\n"
    "  --replay FILE     print the messages recorded in FILE (quvrt-dataserver --record)\n"
    "                    instead of subscribing; fails when the file is unreadable or bad\n"
    "  --help            print this text\n"
    "\n"
    "Ctrl-C cancels the subscriptions and disconnects. Field names come from\n"
    "demo_fields.xml beside the program.\n";

// The file of field names shipped beside the program, for the demo market.
const char kFieldsFile[] = "demo_fields.xml";

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

struct Options {
    std::string connect = "localhost";
    std::string service;
    bool snapshot = false;
    long count = 0;  // 0: no limit
    double seconds = 0;  // 0: no limit
    std::string replay;  // a recorded file to print instead of subscribing
    std::vector<std::string> keys;
};

// Rows of each side shown for a book, and the least time between two prints of one book.
const size_t kBookRows = 8;
const double kBookRefreshS = 0.5;

bool is_level2_key(const std::string& key) {
    if (key.size() < 3) return false;
    std::string tail = key.substr(key.size() - 3);
    for (char& c : tail) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return tail == ":L2" || tail == ":TV";
}

double mono_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool parse_count(const char* text, long& out) {
    errno = 0;
    char* end = nullptr;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v <= 0) return false;
    out = v;
    return true;
}

bool parse_seconds(const char* text, double& out) {
    errno = 0;
    char* end = nullptr;
    const double v = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v > 0) || v > 1e7) return false;
    out = v;
    return true;
}

// The command line holds the password until it is read: blank it, so that it does not stay
// visible in the process list.
void hide_password(char* server) {
    char* at = strchr(server, '@');
    if (at == nullptr) return;
    char* colon = static_cast<char*>(memchr(server, ':', static_cast<size_t>(at - server)));
    if (colon == nullptr) return;
    for (char* p = colon + 1; p < at; ++p) *p = '*';
}

// 0: run; 1: help printed; 2: usage error printed.
int parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 1;
        } else if (arg == "--snapshot") {
            o.snapshot = true;
        } else if (arg == "--connect" || arg == "--service" || arg == "--count" || arg == "--seconds" ||
                   arg == "--replay") {
            if (!has_value) {
                fprintf(stderr, "quvrt-watch: %s needs a value\n", arg.c_str());
                return 2;
            }
            char* value = argv[++i];
            if (arg == "--connect") {
                o.connect = value;
                hide_password(value);
            } else if (arg == "--service") {
                o.service = value;
            } else if (arg == "--replay") {
                o.replay = value;
            } else if (arg == "--count" ? !parse_count(value, o.count) : !parse_seconds(value, o.seconds)) {
                fprintf(stderr, "quvrt-watch: %s takes a positive number, not \"%s\"\n", arg.c_str(), value);
                return 2;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            fprintf(stderr, "quvrt-watch: unknown option %s\n", arg.c_str());
            return 2;
        } else if (arg.empty() || arg.find(',') != std::string::npos) {
            // Several keys travel joined by commas; a comma inside one would split it.
            fprintf(stderr, "quvrt-watch: a key may be neither empty nor hold a comma: \"%s\"\n", arg.c_str());
            return 2;
        } else {
            o.keys.push_back(arg);
        }
    }
    if (!o.replay.empty() && !o.keys.empty()) {
        fputs("quvrt-watch: --replay takes no KEY\n", stderr);
        return 2;
    }
    if (o.keys.empty() && o.replay.empty()) {
        fputs("quvrt-watch: no KEY given\n", stderr);
        fputs(kUsage, stderr);
        return 2;
    }
    return 0;
}

// The host part of a server item; the credentials before '@' are never printed.
std::string server_host(const std::string& server) {
    const size_t at = server.find('@');
    return at == std::string::npos ? server : server.substr(at + 1);
}

// Values are printed as they are unless a reader could not split the line again.
void append_value(std::string& line, const char* v, int len) {
    bool plain = len > 0;
    for (int i = 0; i < len && plain; ++i) {
        const unsigned char c = static_cast<unsigned char>(v[i]);
        plain = c > ' ' && c < 0x7F && c != '"' && c != '\\' && c != '[' && c != ']';
    }
    if (plain) {
        line.append(v, static_cast<size_t>(len));
        return;
    }
    static const char hex[] = "0123456789ABCDEF";
    line += '"';
    for (int i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(v[i]);
        if (c == '"' || c == '\\') {
            line += '\\';
            line += static_cast<char>(c);
        } else if (c >= ' ' && c < 0x7F) {
            line += static_cast<char>(c);
        } else {
            line += "\\x";
            line += hex[c >> 4];
            line += hex[c & 15];
        }
    }
    line += '"';
}

struct Watcher {
    const QUV::RT_FieldMap* fields = nullptr;
    long limit = 0;
    long printed = 0;
    size_t open_streams = 0;  // keys whose stream the server has not closed
    bool done = false;
    std::string line;
    std::map<std::string, std::unique_ptr<BookView> > books;  // by level-2 key
    double last_books_s = 0;

    void field_name(int fid) {
        const char* name = fields ? fields->get_name(fid, nullptr) : nullptr;
        if (name)
            line += name;
        else
            line += std::to_string(fid);
    }

    void emit() {
        line += '\n';
        fwrite(line.data(), 1, line.size(), stdout);
    }

    static void on_data(int, const QUV::RT_Message* msg, const QUV::RT_Record*, void* closure) {
        Watcher& w = *static_cast<Watcher*>(closure);
        // Messages already taken by this dispatch pass still arrive after the limit.
        if (w.done) return;
        int len = 0;
        const char* key = msg->get_key(&len);
        w.line.assign(key ? key : "", key ? static_cast<size_t>(len) : 0);
        auto book = w.books.find(w.line);
        if (book != w.books.end() && !msg->is_error() && !msg->is_closed()) {
            book->second->apply(*msg);
            // A stale one is also printed as a line below, and counted there.
            if (!msg->is_stale()) {
                if (w.limit > 0 && ++w.printed >= w.limit) w.done = true;
                return;
            }
        }
        w.line += "  ";
        if (msg->is_error()) {
            const char* text = msg->get_error_description(&len);
            w.line += "[error " + std::to_string(msg->get_error());
            if (text && len > 0) {
                w.line += ": ";
                w.line.append(text, static_cast<size_t>(len));
            }
            w.line += "] ";
        } else if (msg->is_stale()) {
            const char* reason = msg->get_stale_reason(&len);
            w.line += "[stale";
            if (reason && len > 0) {
                w.line += ": ";
                w.line.append(reason, static_cast<size_t>(len));
            }
            w.line += "] ";
        }
        for (int i = 0; i < msg->count(); ++i) {
            int fid = 0, vlen = 0;
            const char* v = msg->get_by_idx(i, &fid, &vlen);
            w.field_name(fid);
            w.line += '=';
            append_value(w.line, v, vlen);
            w.line += ' ';
        }
        // A snapshot's image closes its stream too; only a bare close is worth a mark.
        if (msg->is_closed() && !msg->is_complete() && !msg->is_error()) w.line += "[closed] ";
        w.line.pop_back();
        w.emit();
        if (msg->is_closed() && w.open_streams > 0 && --w.open_streams == 0) w.done = true;
        if (w.limit > 0 && ++w.printed >= w.limit) w.done = true;
    }

    // Prints the books that changed, at most every kBookRefreshS unless `now`.
    void print_books(bool now) {
        const double t = mono_s();
        if (!now && t - last_books_s < kBookRefreshS) return;
        last_books_s = t;
        for (auto& b : books) {
            if (!b.second->changed()) continue;
            const std::string text = b.second->render(kBookRows);
            fwrite(text.data(), 1, text.size(), stdout);
        }
    }

    static void on_control(bool, const QUV::RT_Message* msg, void* closure) {
        Watcher& w = *static_cast<Watcher*>(closure);
        int len = 0;
        const char* type = msg->get_key(&len);
        w.line = "# ";
        w.line.append(type ? type : "", type ? static_cast<size_t>(len) : 0);
        std::string services;
        for (int i = 0; i < msg->count(); ++i) {
            int fid = 0, vlen = 0;
            const char* v = msg->get_by_idx(i, &fid, &vlen);
            if (fid == QUV::FIDS::SERVICE_NAME) {
                services += services.empty() ? " services=" : ",";
                services.append(v, static_cast<size_t>(vlen));
            }
        }
        w.line += services;
        if (msg->get_error() != 0) {
            w.line += " error=" + std::to_string(msg->get_error());
            const char* text = msg->get_error_description(&len);
            if (text && len > 0) {
                w.line += ' ';
                append_value(w.line, text, len);
            }
        }
        w.emit();
    }
};

// The dictionary shipped beside the program, or none (fields are then shown by number).
QUV::RT_FieldMap* load_fields() {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return nullptr;
    exe[n] = '\0';
    std::string path(exe);
    path.erase(path.rfind('/') + 1);
    path += kFieldsFile;
    QUV::RT_FieldMap* map = QUV::RT_FieldMap::create(path.c_str(), true);
    if (map == nullptr) fprintf(stderr, "quvrt-watch: no field dictionary at %s; fields shown by number\n", path.c_str());
    return map;
}

}  // namespace

int main(int argc, char** argv) {
    Options opts;
    switch (parse_options(argc, argv, opts)) {
    case 1:
        return 0;
    case 2:
        return 2;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a dispatch waiting in poll returns at once.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A closed standard output ends the loop through ferror instead of killing the process.
    signal(SIGPIPE, SIG_IGN);

    // The library's information records would drown the data; warnings and errors still show.
    QUV::Logger::log_level(QUV::ZELK_LOG_WARN);

    Watcher w;
    QUV::RT_FieldMap* fields = load_fields();
    w.fields = fields;
    w.limit = opts.count;
    w.open_streams = opts.keys.size();

    if (!opts.replay.empty()) {
        // Replayed messages are printed as they come; the recording ends them, not streams.
        w.open_streams = 0;
        QUV::rt_errno rc = QUV::RT_NO_ERROR;
        {
            QUV::RT_Consumer consumer("/dev/null");
            rc = consumer.dispatch_from_file(opts.replay.c_str(), &Watcher::on_data, &w);
        }
        fflush(stdout);
        QUV::RT_FieldMap::destroy(fields);
        if (rc != QUV::RT_NO_ERROR) {
            fprintf(stderr, "quvrt-watch: replay of %s failed: error %d (%s)\n", opts.replay.c_str(),
                    static_cast<int>(rc), rc == QUV::RT_E_RESOURCE ? "cannot read the file" : "bad record");
            return 1;
        }
        return 0;
    }

    int status = 0;
    {
        // An empty configuration: the watcher needs none of the consumer's settings.
        QUV::RT_Consumer consumer("/dev/null");
        consumer.set_connection_ctrl_cb(&Watcher::on_control, &w, nullptr);
        const std::string host = server_host(opts.connect);
        QUV::rt_errno rc = consumer.set_connection_info(opts.connect.c_str());
        // The password is not needed again.
        std::fill(opts.connect.begin(), opts.connect.end(), '\0');
        if (rc == QUV::RT_NO_ERROR) rc = consumer.connect(false, "2.5", "gcc4_x86_linux64");
        if (rc != QUV::RT_NO_ERROR) {
            fprintf(stderr, "quvrt-watch: cannot connect to %s: error %d\n", host.c_str(), static_cast<int>(rc));
            QUV::RT_FieldMap::destroy(fields);
            return 1;
        }
        const char* connected = consumer.get_connected_host();
        printf("# connected to %s\n", connected ? connected : host.c_str());

        std::string joined;
        for (const std::string& k : opts.keys) {
            joined += (joined.empty() ? "" : ",") + k;
            if (is_level2_key(k)) w.books[k].reset(new BookView(k));
        }
        if (!w.books.empty()) {
            QUV::Level2Feature level2;
            if (!consumer.enable(level2)) fputs("quvrt-watch: the level-2 feature is not available\n", stderr);
        }
        const QUV::RT_Request req(opts.service.c_str(), joined.c_str(), opts.snapshot,
                                  QUV::RT_Request::SYMBOL_TYPE_UNKNOWN, "", "");
        int tag = 0;
        std::list<int> tags;
        rc = opts.keys.size() == 1 ? consumer.request(req, &Watcher::on_data, &w, &tag)
                                   : consumer.request(req, &Watcher::on_data, &w, tags);
        if (opts.keys.size() > 1 && !tags.empty()) tag = tags.front();  // the master cancels them all
        // A service the server has not named yet is held and asked for once it comes.
        if (rc != QUV::RT_NO_ERROR && rc != QUV::RT_E_NO_SERV) {
            fprintf(stderr, "quvrt-watch: request refused: error %d\n", static_cast<int>(rc));
            status = 1;
        }

        const double deadline = opts.seconds > 0 ? mono_s() + opts.seconds : 0;
        while (status == 0 && !g_stop && !w.done) {
            int wait_ms = 100;
            if (deadline > 0) {
                const double left = deadline - mono_s();
                if (left <= 0) break;
                if (left * 1000 < wait_ms) wait_ms = static_cast<int>(left * 1000) + 1;
            }
            rc = consumer.dispatch(wait_ms);
            w.print_books(false);
            if (fflush(stdout) != 0 || ferror(stdout)) break;
            if (rc == QUV::RT_E_SHUTDOWN) {
                fputs("quvrt-watch: the connection was shut down\n", stderr);
                status = 1;
            }
        }
        if (tag > 0 && consumer.is_connected()) {
            consumer.cancel(tag, nullptr);
            // Let the server close the streams before the connection goes; a second Ctrl-C or
            // a silent server only shortens the wait.
            g_stop = 0;
            const double until = mono_s() + 1.0;
            unsigned srv_subs = 0;
            consumer.num_tags(&srv_subs);
            while (srv_subs > 0 && !g_stop && mono_s() < until && consumer.is_connected()) {
                consumer.dispatch(50);
                consumer.num_tags(&srv_subs);
            }
        }
        w.print_books(true);
        consumer.disconnect(false);
        printf("# disconnected\n");
        fflush(stdout);
    }
    QUV::RT_FieldMap::destroy(fields);
    return status;
}
