// Base64 decoding and the URL readers over arbitrary bytes; encoding must round-trip.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "zelk/Logger.h"
#include "zelk/utils/url_base64.h"

// Checks base64 first, decoding the raw input and then encoding and decoding it in both line
// modes, and goes on to the URL splitters, unescapers and variable walkers. Functions that take a
// C string get the text up to its first NUL, the others the whole input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (QUV::Logger::log_level(QUV::ZELK_LOG_ERROR), true);
    (void)quiet;

    // Exactly the room the decoder asks for, on the heap, so that an overrun is caught.
    std::vector<unsigned char> dest(3 * ((size + 3) / 4));
    const size_t n = QUV::base64_decode(dest.data(), data, size);
    if (n > dest.size()) abort();

    for (bool lines : {false, true}) {
        std::vector<unsigned char> enc(QUV::base64_encode_size(size, lines));
        if (QUV::base64_encode(enc.data(), data, size, lines) != enc.size()) abort();
        std::vector<unsigned char> back(3 * ((enc.size() + 3) / 4));
        if (QUV::base64_decode(back.data(), enc.data(), enc.size()) != size) abort();
        if (size && memcmp(back.data(), data, size) != 0) abort();
    }

    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string url = text.substr(0, text.find('\0'));
    std::string a, b, c, d, e, f, g;
    QUV::split_url(url.c_str(), &a, &b, &c, &d, &e, &f, &g);
    QUV::split_uri(url.c_str(), &a, &b, &c, &d, &e);

    std::string s = text;
    QUV::unescape_url(s);
    s = text;
    QUV::unescape_url(s, true);
    // This overload works in place, so it needs a writable, terminated copy.
    std::vector<char> buf(url.begin(), url.end());
    buf.push_back('\0');
    QUV::unescape_url(buf.data());
    s = text;
    QUV::escape_url(s);
    QUV::unescape_url(s);
    if (s != text) abort();

    for (const char* p = url.c_str(); p; p = QUV::parse_path_variable(p, &a)) {
    }
    // The query walk is bounded by `end` instead of a terminator, so it can also cover bytes after
    // a NUL; like the path walk it stops when the parser returns null.
    const char* end = text.data() + text.size();
    const char *nb, *ne, *vb, *ve;
    for (const char* p = text.data(); p; p = QUV::parse_query_variable(p, end, &nb, &ne, &vb, &ve)) {
    }
    return 0;
}
