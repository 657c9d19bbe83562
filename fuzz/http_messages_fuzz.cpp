// HTTP header, request and response readers over arbitrary bytes, whole and in pieces. The first
// byte picks the piece size; a message read whole and read in pieces must end the same way.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "zelk/HttpHeader2.h"
#include "zelk/HttpRequest2.h"
#include "zelk/HttpResponse2.h"
#include "zelk/Logger.h"

namespace {

// Runs each input through three readers: the header reader once over the whole text, the response
// reader through feed() in one piece and again in small ones, and the request reader in small
// ones. feed() acts as a receive buffer, so bytes a parser did not consume are offered again with
// the next piece. What was read is then serialized to check the sizes the classes announce.
struct Quiet {
    Quiet() { QUV::Logger::log_level(QUV::ZELK_LOG_NONE); }
} quiet;

// A parse result above 0 asks for more, 0 ends the message and a negative one stops at once.
// `left` receives what was not consumed; the pos == 0 test lets an empty text reach the parser
// once.
template <typename Parse>
int feed(const std::string& all, size_t step, std::string* left, Parse parse) {
    std::string pending;
    int rc = 1;
    for (size_t pos = 0; pos < all.size() || pos == 0; pos += step) {
        pending += all.substr(pos, step);
        size_t consumed = 0;
        rc = parse(pending, &consumed);
        if (consumed > pending.size()) abort();
        if (rc < 0) break;
        pending.erase(0, consumed);
        if (rc == 0) {
            // Adds the pieces not yet fed, so that the leftover does not depend on the step; the
            // clamp keeps substr from throwing past the end.
            pending += all.substr(pos + step < all.size() ? pos + step : all.size());
            break;
        }
    }
    *left = pending;
    return rc;
}

std::string body(const QUV::HttpResponse2& r) {
    return std::string(reinterpret_cast<const char*>(r.content()), r.content_size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t step = 1 + data[0] % 16;
    std::string all(reinterpret_cast<const char*>(data) + 1, size - 1);

    QUV::HttpHeader2 header;
    size_t consumed = 0;
    if (header.deserialize(all.c_str(), &consumed) >= 0 && consumed > all.size()) abort();
    std::string text(header.serialize_size(), '\0');
    size_t n = 0;
    // serialize_size() counts one byte more than the length serialize() reports.
    if (header.serialize(&text[0], &n) == 0 && n + 1 != header.serialize_size()) abort();

    QUV::HttpResponse2 whole, pieces;
    std::string left_whole, left_pieces;
    auto parse_whole = [&whole](const std::string& s, size_t* c) { return whole.deserialize(s.c_str(), s.size(), c, true); };
    auto parse_pieces = [&pieces](const std::string& s, size_t* c) { return pieces.deserialize(s.c_str(), s.size(), c, true); };
    // A step one longer than the text feeds it in one call and is not 0 even for an empty text.
    int rw = feed(all, all.size() + 1, &left_whole, parse_whole);
    int rp = feed(all, step, &left_pieces, parse_pieces);
    if (rw == 0 && (rp != 0 || body(whole) != body(pieces) || left_whole != left_pieces)) abort();
    if (rw == 0 && !whole.reason().empty()) {
        std::string out(whole.approx_serialize_size(), '\0');
        if (whole.serialize(&out[0], &n) == 0 && n >= out.size()) abort();
    }

    QUV::HttpRequest2 request;
    request.max_header_len(512);
    std::string left;
    auto parse_request = [&request](const std::string& s, size_t* c) { return request.deserialize(s.c_str(), s.size(), c); };
    if (feed(all, step, &left, parse_request) == 0 && request.method() != QUV::HTTPMETHOD_UNDEFINED) {
        std::string out(request.approx_serialize_size(), '\0');
        if (request.serialize(&out[0], &n, false) == 0 && n >= out.size()) abort();
    }
    return 0;
}
