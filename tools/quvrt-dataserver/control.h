#ifndef QUVRT_DATASERVER_CONTROL_H
#define QUVRT_DATASERVER_CONTROL_H

// The text command interface through which tests and scripts steer the server. One command
// per line; one reply line, "OK ..." or "ERR ...".

#include <string>
#include <vector>

namespace dataserver {

class Server;
struct Client;

class Control {
public:
    explicit Control(Server& server) : m_server(server) {}
    std::string execute(const std::string& line);

private:
    struct Args;
    std::string targets(const std::string& which, std::vector<Client*>& out);
    Server& m_server;
};

// "0a1B ff" -> bytes; false on an odd count or a non-hex character.
bool parse_hex(const std::string& text, std::string& out);

}  // namespace dataserver

#endif
