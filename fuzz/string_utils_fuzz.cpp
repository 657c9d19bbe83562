// Number readers and subject matching over arbitrary bytes.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "zelk/utils/string.h"

// No result is checked, so a run shows only crashes and bad reads; the number readers get a
// length, the matchers terminated texts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* p = reinterpret_cast<const char*>(data);
    QUV::fast_atoui32(p, size);
    QUV::fast_atoui64(p, size);
    QUV::fast_atof(p, size);
    std::string s(p, size);
    size_t bar = s.find('\0');
    std::string subj = s.substr(0, bar);
    // "ab", NUL, "cd" gives subject ab and pattern cd; without a NUL the pattern is empty.
    std::string pat = bar == std::string::npos ? std::string() : s.substr(bar + 1);
    pat = pat.substr(0, pat.find('\0'));
    QUV::subjcmp(subj.c_str(), pat.c_str());
    QUV::multisubjcmp(subj.c_str(), pat.c_str());
    QUV::get_basename(subj.c_str());
    return 0;
}
