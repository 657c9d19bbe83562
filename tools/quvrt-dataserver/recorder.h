#ifndef QUVRT_DATASERVER_RECORDER_H
#define QUVRT_DATASERVER_RECORDER_H

// Writes every message the server sends to a file that the library's replay reads: per message
// a 4-byte length in host byte order, then the message's wire form.

#include <stddef.h>
#include <stdio.h>

#include <string>

namespace dataserver {

class Recorder {
public:
    Recorder() = default;
    ~Recorder();
    // Creates or truncates the file; false with `error`.
    bool open(const std::string& path, std::string& error);
    bool is_open() const { return m_file != nullptr; }
    // One message; after a write error the recording stops (logged once).
    void write(const unsigned char* wire, size_t size);

private:
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    FILE* m_file = nullptr;
    std::string m_path;
};

}  // namespace dataserver

#endif
