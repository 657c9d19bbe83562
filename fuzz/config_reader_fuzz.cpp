// The configuration reader and the expansion of references over arbitrary text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <sstream>
#include <string>

#include "zelk/ConfigFile.h"
#include "zelk/Logger.h"

namespace {

struct Quiet {
    Quiet() { QUV::Logger::log_level(QUV::ZELK_LOG_NONE); }
} quiet;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    QUV::ConfigFile cfg;
    if (cfg.read(in, false, true) != 0) abort();
    size_t names = 0;
    for (QUV::ConfigFile::key_iterator it = cfg.keys_begin(); it != cfg.keys_end(); ++it, ++names) {
        // After a read every parameter has a value, and every name is a key.
        if (cfg.params.at(*it).empty()) abort();
    }
    if (names != cfg.params.size()) abort();
    std::ostringstream dump;
    dump << cfg;
    QUV::ConfigFile copy;
    copy.append(cfg, true);
    return 0;
}
