#ifndef QUVRT_DATASERVER_OPTIONS_H
#define QUVRT_DATASERVER_OPTIONS_H

#include <string>
#include <utility>
#include <vector>

namespace dataserver {

struct UserEntry {
    std::string name;
    std::string password;
};

struct Options {
    std::string listen_address = "127.0.0.1";
    int port = 6681;
    std::vector<UserEntry> users;
    std::vector<std::string> tokens;  // accepted token-login blobs
    std::string auth_host;            // token-service host named in the init message
    std::vector<std::string> services;
    std::string default_service;
    std::vector<std::string> symbols;
    unsigned symbol_count = 100;  // generated symbols SYM0 .. SYM<n-1>
    double rate = 1.0;            // updates per second per subscribed record
    bool compress = false;
    bool stamp = false;  // updates carry TSTAMP, the wall-clock nanoseconds they were made at
    int dh_bits = 2048;
    std::string control_path;
    bool control_stdin = false;
    int keepalive_seconds = 0;  // 0: the server sends KA_REQ only on command
    std::string log_file;
    std::string record_file;  // every message sent, in the library's replay format
    bool verbose = false;
};

// Result of reading the command line: run, print help, or fail with a message.
enum class ParseResult { RUN, HELP, FAIL };

ParseResult parse_options(int argc, char** argv, Options& opts, std::string& error);

// Reads "name:password" lines; blank lines and lines starting with '#' are skipped.
bool load_users_file(const std::string& path, std::vector<UserEntry>& users, std::string& error);

// Reads one accepted token a line; empty lines are skipped. Keeps tokens off the command line.
bool load_tokens_file(const std::string& path, std::vector<std::string>& tokens, std::string& error);

const char* usage_text();

}  // namespace dataserver

#endif
