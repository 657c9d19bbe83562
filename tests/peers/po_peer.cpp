// Another process on the local bus, for the multi-process tests.
//
//   po_peer <bus port> <application name> [log file]
//
// Opens the log file when one is given (which subscribes the logger's commands), subscribes its
// own test subjects, writes "READY <pid> <threshold at load>" on standard output and serves the
// bus until it receives PEER.EXIT, it is stopped by a signal, or a minute has passed.

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "zelk/Logger.h"
#include "zelk/PostOffice.h"

using QUV::PostOffice;

namespace {

std::atomic<bool> g_exit(false);

void echo(unsigned, const std::string& from, const std::string& subject, const std::string& body, void*) {
    PostOffice::reply(from, subject, body);
}

void level(unsigned, const std::string& from, const std::string& subject, const std::string&, void*) {
    PostOffice::reply(from, subject, std::to_string(static_cast<int>(QUV::g_currloglevel)));
}

void queued(unsigned, const std::string& from, const std::string& subject, const std::string& body, void*) {
    PostOffice::reply(from, subject, "queued:" + body);
}

// Body "to|subject|body": this process posts it.
void relay(unsigned, const std::string&, const std::string&, const std::string& body, void*) {
    size_t a = body.find('|');
    size_t b = a == std::string::npos ? a : body.find('|', a + 1);
    if (b == std::string::npos) return;
    PostOffice::post(body.substr(0, a), body.substr(a + 1, b - a - 1), body.substr(b + 1));
}

void stop(unsigned, const std::string&, const std::string&, const std::string&, void*) {
    g_exit = true;
}

long now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <bus port> <application name> [log file]\n", argv[0]);
        return 2;
    }
    const int at_load = static_cast<int>(QUV::g_currloglevel);
    PostOffice::listen_port = atoi(argv[1]);
    PostOffice::set_application_name(argv[2]);
    if (argc > 3 && QUV::Logger::open(argv[3], false) != 0) return 3;

    unsigned id;
    int rc = PostOffice::subscribe("PEER.ECHO", "echoes the body", echo, nullptr, &id, true, true);
    rc |= PostOffice::subscribe("PEER.LEVEL", "answers the log threshold", level, nullptr, &id, true, true);
    rc |= PostOffice::subscribe("PEER.QUEUED", "answers from dispatch", queued, nullptr, &id, false, false);
    rc |= PostOffice::subscribe("PEER.POST", "posts to|subject|body", relay, nullptr, &id, true, true);
    rc |= PostOffice::subscribe("PEER.EXIT", "ends the peer", stop, nullptr, &id, true, true);
    QUV::sys_socket_t notify = QUV::SYS_INVALID_SOCKET;
    rc |= PostOffice::get_notify_socket(&notify);
    if (rc != 0) return 4;

    printf("READY %d %d\n", static_cast<int>(getpid()), at_load);
    fflush(stdout);
    const long end = now_s() + 60;
    while (!g_exit && now_s() < end) {
        struct pollfd p = {notify, POLLIN, 0};
        poll(&p, 1, 100);
        PostOffice::dispatch(0);
    }
    return 0;
}
