/*
 * Turns one line of command text into calls on the server and one reply string. execute() splits
 * the line into words and looks the first one up in a table of per-client commands. For a match,
 * targets() resolves the second word to clients and the command's function runs once for each of
 * them. A word outside the table falls through to the server-wide commands at the end. Helpers and
 * per-client functions report failure as a string starting with "ERR", which becomes the reply; an
 * empty string means success with nothing to add.
 */
#include "control.h"

#include <errno.h>
#include <stdlib.h>

#include <functional>
#include <sstream>

#include "server.h"
#include "zelk/RT_Message.h"
#include "zelk/rt_fields.h"

namespace dataserver {

namespace {

// Accepts a decimal number only if it fills the whole string and lies in lo..hi, so "12x" and ""
// both fail. On failure `out` keeps its old value.
bool to_long(const std::string& s, long lo, long hi, long& out) {
    if (s.empty()) return false;
    // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
    // look like a failure here.
    errno = 0;
    char* end = nullptr;
    const long v = strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Pairs up digits across blanks, so "0a1B ff" gives three bytes and "0 a" gives the single byte
// 0x0a. Empty text succeeds with no bytes. On false, `out` may already hold the bytes decoded
// before the bad character.
bool parse_hex(const std::string& text, std::string& out) {
    out.clear();
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t') continue;
        const int v = hex_value(c);
        if (v < 0) return false;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    // A high digit still waiting for its partner means the digit count was odd.
    return high < 0;
}

// The words of a command line, with the rest of the line from any word on for free texts.
struct Control::Args {
    // `words` and `starts` grow together: starts[i] is the offset of words[i] in the line. For
    // "close 2 5 0 bye now" the word "bye" is number 4 and starts at 12, so rest(4) gives "bye
    // now".
    explicit Args(const std::string& l) : line(l) {
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            if (i >= line.size()) break;
            size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
            words.push_back(line.substr(i, j - i));
            starts.push_back(i);
            i = j;
        }
    }
    size_t size() const { return words.size(); }
    const std::string& operator[](size_t i) const { return words[i]; }
    // Keeps the blanks between words as typed and drops those at the end. An index past the last
    // word gives an empty string, so callers can ask for an optional text without checking size().
    std::string rest(size_t i) const {
        if (i >= words.size()) return std::string();
        std::string r = line.substr(starts[i]);
        while (!r.empty() && (r.back() == ' ' || r.back() == '\t')) r.pop_back();
        return r;
    }
    std::string line;
    std::vector<std::string> words;
    std::vector<size_t> starts;
};

// Returns an empty string when `out` holds at least one client, otherwise the finished error
// reply. `which` is "all", "last" or a client number; the range starts at 1 and ends at the
// largest int, so the cast loses nothing.
std::string Control::targets(const std::string& which, std::vector<Client*>& out) {
    out.clear();
    if (which == "all") {
        out = m_server.clients(true);
        return out.empty() ? "ERR no logged-in client" : "";
    }
    Client* c = nullptr;
    long id = 0;
    if (which == "last")
        c = m_server.last_client();
    else if (to_long(which, 1, 0x7FFFFFFF, id))
        c = m_server.client(static_cast<int>(id));
    else
        return "ERR bad client: " + which;
    if (c == nullptr) return "ERR no such client: " + which;
    out.push_back(c);
    return "";
}

std::string Control::execute(const std::string& line) {
    const Args a(line);
    if (a.size() == 0) return "ERR empty command";
    const std::string& cmd = a[0];

    struct Command {
        const char* name;
        size_t min_args;  // words after the command
        bool per_client;  // the first argument names the clients
        const char* usage;
        std::function<std::string(Client*)> run;  // for per-client commands, once per client
    };

    // Builds the function for a table row. `key` is copied because this outer call has ended by
    // the time the row runs, while `a` may be held by reference as it lives until execute()
    // returns.
    auto control_message = [&](const char* key, size_t first_service) {
        return [this, key, first_service, &a](Client* c) {
            QUV::RT_Message m;
            m.set_key(key);
            for (size_t i = first_service; i < a.size(); ++i) m.append(QUV::FIDS::SERVICE_NAME, a[i].c_str());
            // One message names all the services; the state is then changed service by service.
            // Enable passes (true, false), disable (false, false) and disconnect (false, true).
            m_server.send_message(*c, TYPE_RESPONSE, m);
            const bool enable = std::string(key) == "SERVICE_ENABLE";
            const bool drop = std::string(key) == "SERVICE_DISCONNECT";
            for (size_t i = first_service; i < a.size(); ++i) m_server.service_state(*c, a[i], enable, drop);
            return std::string();
        };
    };
    // CODE and TEXT after the client for TERMINATE and KILL; both optional.
    auto with_error = [&](const char* key, MessageType type) {
        // "kill 2 -5 too slow" sends code -5 with the text "too slow"; without a code the message
        // carries no error at all. A bad code is found before anything is sent, so with "all" no
        // client gets the message.
        return [this, key, type, &a](Client* c) {
            QUV::RT_Message m;
            m.set_key(key);
            if (a.size() > 2) {
                long code = 0;
                if (!to_long(a[2], -32768, 32767, code)) return std::string("ERR bad code: ") + a[2];
                const std::string text = a.rest(3);
                m.set_error(static_cast<QUV::rt_errno>(code), text.c_str(), static_cast<int>(text.size()));
            }
            m_server.send_message(*c, type, m);
            return std::string();
        };
    };
    // Only a request fills in default permissions, for example "dataserver:3" for client 3, and
    // stores what it sent in ka_perms. A response sends just what was typed, possibly nothing, and
    // leaves ka_perms alone.
    auto keepalive = [&](const char* key) {
        return [this, key, &a](Client* c) {
            QUV::RT_Message m;
            m.set_key(key);
            std::string perms = a.size() > 2 ? a.rest(2) : std::string();
            if (std::string(key) == "KA_REQ") {
                if (perms.empty()) perms = "dataserver:" + std::to_string(c->id);
                c->ka_perms = perms;
            }
            m.set_permissions(perms.c_str(), static_cast<int>(perms.size()));
            m_server.send_message(*c, TYPE_CONTROL, m);
            return std::string();
        };
    };
    // The hex is everything after the client word, so it may contain blanks. It is decoded before
    // the first client is touched.
    auto bytes_to = [&](bool raw) {
        return [this, raw, &a](Client* c) {
            std::string bytes;
            if (!parse_hex(a.rest(2), bytes)) return std::string("ERR bad hex");
            if (raw)
                m_server.send_raw(*c, bytes);
            else
                m_server.inject(*c, bytes);
            return std::string();
        };
    };

    // The table is built anew for each line because its functions refer to that line's words.
    // min_args counts the client word too, and it is what lets a row read a[2] without a check of
    // its own.
    const Command commands[] = {
        {"service-enable", 2, true, "service-enable CLIENT SERVICE...", control_message("SERVICE_ENABLE", 2)},
        {"service-disable", 2, true, "service-disable CLIENT SERVICE...", control_message("SERVICE_DISABLE", 2)},
        {"service-disconnect", 2, true, "service-disconnect CLIENT SERVICE...",
         control_message("SERVICE_DISCONNECT", 2)},
        {"terminate", 1, true, "terminate CLIENT [CODE [TEXT]]", with_error("TERMINATE", TYPE_RESPONSE)},
        {"kill", 1, true, "kill CLIENT [CODE [TEXT]]", with_error("KILL", TYPE_CONTROL)},
        {"ka-req", 1, true, "ka-req CLIENT [PERMISSIONS]", keepalive("KA_REQ")},
        {"ka-resp", 1, true, "ka-resp CLIENT [PERMISSIONS]", keepalive("KA_RESP")},
        {"reconnect", 2, true, "reconnect CLIENT SECONDS",
         [this, &a](Client* c) {
             long secs = 0;
             if (!to_long(a[2], -32768, 32767, secs)) return std::string("ERR bad delay: ") + a[2];
             QUV::RT_Message m;
             m.set_key("RECONNECT");
             // The delay travels as the message's error code, hence the same 16-bit range as the
             // codes above.
             m.set_error(static_cast<QUV::rt_errno>(secs), "Reconnect");
             m_server.send_message(*c, TYPE_CONTROL, m);
             return std::string();
         }},
        {"close", 2, true, "close CLIENT TAG [CODE [TEXT]]",
         [this, &a](Client* c) {
             long tag = 0, code = 0;
             if (!to_long(a[2], 1, 0x7FFFFFFF, tag)) return std::string("ERR bad tag: ") + a[2];
             if (a.size() > 3 && !to_long(a[3], -32768, 32767, code)) return std::string("ERR bad code: ") + a[3];
             // A code left out is sent as 0 and a text left out as an empty string. With "all",
             // the first client without this tag ends the command, though streams of clients
             // before it are already closed.
             if (!m_server.close_stream(*c, static_cast<int>(tag), static_cast<int>(code), a.rest(4)))
                 return std::string("ERR no stream with tag ") + a[2];
             return std::string();
         }},
        {"drop", 1, true, "drop CLIENT",
         [this](Client* c) {
             m_server.drop(*c, "on command");
             return std::string();
         }},
        {"stall", 1, true, "stall CLIENT",
         [this](Client* c) {
             m_server.set_stalled(*c, true);
             return std::string();
         }},
        {"resume", 1, true, "resume CLIENT",
         [this](Client* c) {
             m_server.set_stalled(*c, false);
             return std::string();
         }},
        {"split", 2, true, "split CLIENT BYTES|off",
         [this, &a](Client* c) {
             // "off" leaves n at 0, which no accepted number can be, so 0 reaches the server only
             // for "off". flood uses 0 for "stop" in the same way.
             long n = 0;
             if (a[2] != "off" && !to_long(a[2], 1, MAX_BLOCK_PAYLOAD, n))
                 return std::string("ERR bad size: ") + a[2];
             m_server.set_split(*c, static_cast<size_t>(n));
             return std::string();
         }},
        {"flood", 2, true, "flood CLIENT COUNT|stop",
         [this, &a](Client* c) {
             long n = 0;
             if (a[2] != "stop" && !to_long(a[2], 1, 0x7FFFFFFFL, n)) return std::string("ERR bad count: ") + a[2];
             if (!m_server.start_flood(*c, static_cast<uint64_t>(n)))
                 return "ERR client " + std::to_string(c->id) + " has no open stream";
             return std::string();
         }},
        {"raw", 2, true, "raw CLIENT HEX", bytes_to(true)},
        {"inject", 2, true, "inject CLIENT HEX", bytes_to(false)},
        {"stats", 1, true, "stats CLIENT", [this](Client* c) { return " " + m_server.stats(*c); }},
    };

    for (const Command& k : commands) {
        if (cmd != k.name) continue;
        if (a.size() < 1 + k.min_args) return std::string("ERR usage: ") + k.usage;
        std::vector<Client*> cs;
        const std::string err = targets(a[1], cs);
        if (!err.empty()) return err;
        std::string out;
        for (Client* c : cs) {
            const std::string r = k.run(c);
            // The first error becomes the whole reply, and clients handled before it stay changed.
            if (r.compare(0, 3, "ERR") == 0) return r;
            // Results bring their own leading blank, so stats for two clients reads "OK first |
            // second".
            if (!r.empty()) out += (out.empty() ? "" : " |") + r;
        }
        return "OK" + out;
    }

    long n = 0;
    if (cmd == "clients") {
        std::ostringstream os;
        os << "OK";
        // Includes clients that have not logged in. Each entry is id:state:user:streams, such as
        // "1:ready:demo:3", or "2:login:-:0" before a user is known.
        for (Client* c : m_server.clients(false))
            os << ' ' << c->id << ':' << (c->state == Client::READY ? "ready" : c->state == Client::CLOSING ? "closing" : "login")
               << ':' << (c->user.empty() ? "-" : c->user) << ':' << c->streams.size();
        return os.str();
    }
    if (cmd == "stale" || cmd == "unstale" || cmd == "update") {
        if (a.size() < 3) return "ERR usage: " + cmd + " SERVICE KEY" + (cmd == "stale" ? " [REASON]" : cmd == "update" ? " [COUNT]" : "");
        Record* r = m_server.market().find(a[1], a[2]);
        if (r == nullptr) return "ERR no record " + a[1] + " " + a[2];
        if (cmd == "update") {
            if (a.size() > 3 && !to_long(a[3], 1, 1000000, n)) return "ERR bad count: " + a[3];
            // n is still 0 when no count was typed, so that case publishes one update.
            for (long i = 0; i < (a.size() > 3 ? n : 1); ++i) m_server.publish_update(*r);
        } else if (cmd == "stale") {
            // The reason is the rest of the line: "stale QUV1 SYM5 feed halted" gives "feed
            // halted".
            const std::string reason = a.size() > 3 ? a.rest(3) : std::string("Stale");
            m_server.mark_stale(*r, true, reason);
        } else {
            m_server.mark_stale(*r, false, std::string());
        }
        // The number is the record's subscriptions after the command ran; 0 still counts as
        // success.
        return "OK " + std::to_string(r->subs.size());
    }
    if (cmd == "stall-new") {
        if (a.size() < 2 || (a[1] != "on" && a[1] != "off")) return "ERR usage: stall-new on|off";
        m_server.set_stall_new(a[1] == "on");
        return "OK";
    }
    if (cmd == "quit") {
        m_server.quit();
        return "OK";
    }
    if (cmd == "help") {
        // Table commands are added by the loop, but a command handled outside the table shows up
        // only if it is written into this string.
        std::string out = "OK clients stats stale unstale update stall-new quit help";
        for (const Command& k : commands) out += std::string(" ") + k.name;
        return out;
    }
    return "ERR unknown command: " + cmd;
}

}  // namespace dataserver
