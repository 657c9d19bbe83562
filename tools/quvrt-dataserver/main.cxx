// quvrt-dataserver: a market-data server speaking the client library's protocol, for tests,
// demos and benchmarks. See README.md for the command line and the control commands.

#include <stdio.h>

#include <string>

#include "options.h"
#include "server.h"
#include "zelk/Logger.h"

int main(int argc, char** argv) {
    dataserver::Options opts;
    std::string error;
    switch (dataserver::parse_options(argc, argv, opts, error)) {
    case dataserver::ParseResult::HELP:
        fputs(dataserver::usage_text(), stdout);
        return 0;
    case dataserver::ParseResult::FAIL:
        fprintf(stderr, "quvrt-dataserver: %s\n%s", error.c_str(), "Try --help.\n");
        return 2;
    case dataserver::ParseResult::RUN:
        break;
    }
    if (!opts.log_file.empty() && QUV::Logger::open(opts.log_file, true) != 0) {
        fprintf(stderr, "quvrt-dataserver: cannot open log file %s\n", opts.log_file.c_str());
        return 2;
    }
    dataserver::Server server(opts);
    if (!server.open(error)) {
        fprintf(stderr, "quvrt-dataserver: %s\n", error.c_str());
        return 1;
    }
    // Whoever started the server reads this line to learn the port.
    printf("LISTENING %d\n", server.port());
    fflush(stdout);
    return server.run();
}
