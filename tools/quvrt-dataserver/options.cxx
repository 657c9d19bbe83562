/*
 * Turns the command line and the two credential files into a filled Options and rejects values out
 * of range. parse_options walks the arguments once, hands numbers, names and lists to the small
 * parsers in the unnamed namespace, and lets the file loaders append to the same vectors as the
 * repeatable --user and --token. Defaults that depend on other options are settled after the loop,
 * when all arguments have been seen. A failure comes back as a false or FAIL result with a message
 * in `error`; nothing here prints or exits.
 */
#include "options.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>

namespace dataserver {

namespace {

// Succeeds only if the whole text is one decimal number within lo..hi; `out` keeps its old value
// on failure. "80x" fails because strtol stops at the 'x', so *end is not the terminating zero.
bool parse_int(const std::string& text, long lo, long hi, long& out) {
    if (text.empty()) return false;
    // strtol reports overflow only through errno, so an old value there has to be cleared first.
    errno = 0;
    char* end = nullptr;
    const long v = strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// The same scheme as parse_int for a floating-point rate between 0 and 1e7, so "0.5" is accepted.
bool parse_rate(const std::string& text, double& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const double v = strtod(text.c_str(), &end);
    // Written as !(v >= 0.0) because strtod also reads "nan", which fails every comparison and
    // would slip past v < 0.0. "inf" is caught by the upper bound.
    if (errno != 0 || *end != '\0' || !(v >= 0.0) || v > 1e7) return false;
    out = v;
    return true;
}

// A name must not hold the separators used around it (':' in NAME:PASSWORD, ',' in lists), blanks
// or control characters. The cast keeps bytes above 127 from turning negative where char is
// signed, so UTF-8 names pass.
bool valid_name(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c == ':' || c == ',' || static_cast<unsigned char>(c) <= ' ') return false;
    return true;
}

// Splits at the first colon, so a password may itself contain colons: "ann:a:b" gives the name
// "ann" and the password "a:b".
bool parse_user(const std::string& text, UserEntry& out) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    out.name = text.substr(0, colon);
    out.password = text.substr(colon + 1);
    return valid_name(out.name);
}

// Appends the non-empty pieces between commas. For "A,,B" the start moves from 0 to 2, 3 and 5:
// "A" is taken, the empty piece at 2 is skipped, "B" is taken, and 5 is past the size of 4.
void split_list(const std::string& text, std::vector<std::string>& out) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

}  // namespace

// The defaults quoted in this text are plain words; they have to be changed together with the
// initialisers in Options and the "QUV1" fallback in parse_options.
const char* usage_text() {
    return "Usage: quvrt-dataserver [options]\n"
           "A market-data server for tests, demos and benchmarks.\n"
           "\n"
           "  --listen ADDR          address to listen on (default 127.0.0.1)\n"
           "  --port N               TCP port (default 6681; 0 picks a free one)\n"
           "  --user NAME:PASSWORD   accept this user (repeatable)\n"
           "  --users-file PATH      accept the users of a file of NAME:PASSWORD lines\n"
           "  --token TEXT           accept a token login whose blob is TEXT (repeatable)\n"
           "  --tokens-file PATH     accept the token logins of a file, one token a line\n"
           "  --auth-host HOST       name HOST as the token service in the init message\n"
           "  --service NAME         serve this service (repeatable; default QUV1)\n"
           "  --default-service NAME default service of the login reply (default: the first)\n"
           "  --symbols A,B,...      serve these symbols in every service\n"
           "  --symbol-count N       also serve SYM0 .. SYM<N-1> (default 100)\n"
           "  --rate R               updates per second per subscribed record (default 1; 0: none)\n"
           "  --compress             send zlib-compressed blocks\n"
           "  --stamp                updates carry TSTAMP (4): wall-clock nanoseconds when made\n"
           "  --dh-bits N            Diffie-Hellman modulus size: 1024, 1536 or 2048 (default)\n"
           "  --keepalive SECONDS    send KA_REQ to every client this often (default 0: never)\n"
           "  --control PATH         accept control commands on a local socket at PATH\n"
           "  --control-stdin        accept control commands on standard input\n"
           "  --log FILE             write the log to FILE instead of standard error\n"
           "  --record FILE          write every message sent to FILE in the replay format\n"
           "  --verbose              log every request\n"
           "  --help                 print this text\n"
           "\n"
           "Once listening it prints \"LISTENING <port>\" on standard output.\n"
           "The control commands are described in README.md.\n";
}

// Appends to `users`, which may already hold entries from --user or another file. Reading stops at
// the first malformed line, and the entries read before it stay in the vector.
bool load_users_file(const std::string& path, std::vector<UserEntry>& users, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot open users file " + path + ": " + strerror(errno);
        return false;
    }
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        // getline removes only the '\n', so a file with CRLF line ends would otherwise leave a
        // '\r' at the end of each password.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        UserEntry u;
        if (!parse_user(line, u)) {
            // The line may hold a password: only its number is reported.
            error = "users file " + path + ": line " + std::to_string(lineno) + " is not NAME:PASSWORD";
            return false;
        }
        users.push_back(u);
    }
    return true;
}

// Each non-empty line is taken whole as a token. Unlike in the users file, '#' starts no comment
// here and blanks are part of the token.
bool load_tokens_file(const std::string& path, std::vector<std::string>& tokens, std::string& error) {
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) {
        error = "cannot read tokens file " + path;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) tokens.push_back(line);
    }
    return true;
}

// Later single-valued options replace earlier ones, while users, tokens, services and symbols add
// up. On FAIL, opts keeps whatever was read before the bad argument.
ParseResult parse_options(int argc, char** argv, Options& opts, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the current one and advances i past it, so the loop does not
        // read it again as an option. It is taken as it stands, even if it starts with "--".
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = "missing value after " + arg;
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        long n = 0;
        // Returns at once, so help works without any user being configured and later arguments are
        // not checked.
        if (arg == "--help" || arg == "-h") {
            return ParseResult::HELP;
        } else if (arg == "--listen") {
            if (!value(opts.listen_address)) return ParseResult::FAIL;
        } else if (arg == "--port") {
            if (!value(v)) return ParseResult::FAIL;
            if (!parse_int(v, 0, 65535, n)) {
                error = "bad port: " + v;
                return ParseResult::FAIL;
            }
            opts.port = static_cast<int>(n);
        } else if (arg == "--user") {
            if (!value(v)) return ParseResult::FAIL;
            UserEntry u;
            if (!parse_user(v, u)) {
                error = "--user expects NAME:PASSWORD";
                return ParseResult::FAIL;
            }
            opts.users.push_back(u);
        } else if (arg == "--users-file") {
            if (!value(v)) return ParseResult::FAIL;
            if (!load_users_file(v, opts.users, error)) return ParseResult::FAIL;
        } else if (arg == "--token") {
            if (!value(v)) return ParseResult::FAIL;
            if (v.empty()) {
                error = "--token expects a non-empty text";
                return ParseResult::FAIL;
            }
            opts.tokens.push_back(v);
        } else if (arg == "--tokens-file") {
            if (!value(v)) return ParseResult::FAIL;
            if (!load_tokens_file(v, opts.tokens, error)) return ParseResult::FAIL;
        } else if (arg == "--auth-host") {
            if (!value(opts.auth_host)) return ParseResult::FAIL;
        } else if (arg == "--service") {
            if (!value(v)) return ParseResult::FAIL;
            if (!valid_name(v)) {
                error = "bad service name: " + v;
                return ParseResult::FAIL;
            }
            opts.services.push_back(v);
        } else if (arg == "--default-service") {
            if (!value(opts.default_service)) return ParseResult::FAIL;
        } else if (arg == "--symbols") {
            if (!value(v)) return ParseResult::FAIL;
            split_list(v, opts.symbols);
        } else if (arg == "--symbol-count") {
            if (!value(v)) return ParseResult::FAIL;
            if (!parse_int(v, 0, 100000000, n)) {
                error = "bad symbol count: " + v;
                return ParseResult::FAIL;
            }
            opts.symbol_count = static_cast<unsigned>(n);
        } else if (arg == "--rate") {
            if (!value(v)) return ParseResult::FAIL;
            if (!parse_rate(v, opts.rate)) {
                error = "bad rate: " + v;
                return ParseResult::FAIL;
            }
        } else if (arg == "--compress") {
            opts.compress = true;
        } else if (arg == "--stamp") {
            opts.stamp = true;
        } else if (arg == "--dh-bits") {
            if (!value(v)) return ParseResult::FAIL;
            // The range given to parse_int only bounds the conversion; the comparisons after it
            // admit the three sizes.
            if (!parse_int(v, 0, 4096, n) || (n != 1024 && n != 1536 && n != 2048)) {
                error = "--dh-bits must be 1024, 1536 or 2048";
                return ParseResult::FAIL;
            }
            opts.dh_bits = static_cast<int>(n);
        } else if (arg == "--keepalive") {
            if (!value(v)) return ParseResult::FAIL;
            if (!parse_int(v, 0, 86400, n)) {
                error = "bad keepalive interval: " + v;
                return ParseResult::FAIL;
            }
            opts.keepalive_seconds = static_cast<int>(n);
        } else if (arg == "--control") {
            if (!value(opts.control_path)) return ParseResult::FAIL;
        } else if (arg == "--control-stdin") {
            opts.control_stdin = true;
        } else if (arg == "--log") {
            if (!value(opts.log_file)) return ParseResult::FAIL;
        } else if (arg == "--record") {
            if (!value(opts.record_file)) return ParseResult::FAIL;
        } else if (arg == "--verbose") {
            opts.verbose = true;
        } else {
            error = "unknown option: " + arg;
            return ParseResult::FAIL;
        }
    }
    // Has to come before the default service is chosen, since front() on an empty vector is
    // undefined.
    if (opts.services.empty()) opts.services.push_back("QUV1");
    if (opts.default_service.empty()) opts.default_service = opts.services.front();
    // Checked after the loop because users and tokens may come from any of four options, in any
    // order. Empty files count as none, so a server nobody could log in to does not start.
    if (opts.users.empty() && opts.tokens.empty()) {
        error = "no users: give --user, --users-file, --token or --tokens-file";
        return ParseResult::FAIL;
    }
    return ParseResult::RUN;
}

}  // namespace dataserver
