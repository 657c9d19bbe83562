/*
 * Appends length-prefixed messages to a binary file through stdio, from open() until the first
 * failed write or the destructor.
 */
#include "recorder.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "zelk/private/log_macros.h"

namespace dataserver {

namespace {

const char* const kSrc = "tools/quvrt-dataserver";

}  // namespace

Recorder::~Recorder() {
    if (m_file) fclose(m_file);
}

bool Recorder::open(const std::string& path, std::string& error) {
    // Opening again ends the earlier recording first, so its handle does not leak.
    if (m_file) fclose(m_file);
    m_file = fopen(path.c_str(), "wb");
    if (!m_file) {
        error = "cannot open record file " + path + ": " + strerror(errno);
        return false;
    }
    m_path = path;
    return true;
}

void Recorder::write(const unsigned char* wire, size_t size) {
    if (!m_file) return;
    const uint32_t len = static_cast<uint32_t>(size);
    // Flushed per message, so that a recording read while the server runs ends on a record.
    if (size > UINT32_MAX || fwrite(&len, sizeof len, 1, m_file) != 1 || fwrite(wire, 1, size, m_file) != size ||
        fflush(m_file) != 0) {
        ZELK_LOG_P(QUV::ZELK_LOG_ERROR, kSrc, "recording to " << m_path << " stopped: " << strerror(errno) << "\n");
        // Clearing the handle makes is_open() false, so the server stops calling and later writes
        // return at once instead of failing again.
        fclose(m_file);
        m_file = nullptr;
    }
}

}  // namespace dataserver
