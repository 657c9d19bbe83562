// The receive path over arbitrary server bytes: unframing, inflate, splitting and decoding, in
// the login phase and the data phase, fed in chunks straight into the framing core. No read past
// any buffer, and after every successful walk no whole message, nor a header longer than any
// message, is left waiting.
//
// Byte 0 chooses the phase (bit 0: login first) and the chunk size (bits 1 to 7); the rest is
// the server's byte stream.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <list>

#include "zelk/Logger.h"
#include "zelk/RT_Message.h"
#include "zelk/buffers.h"
#include "zelk/private/FrameReader.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// Keeps every response and control line; never refuses one.
class Collect : public QUV::detail::MessageSink {
public:
    QUV::RT_Message* response_slot() override {
        responses.emplace_back();
        return &responses.back();
    }
    void response_done(bool decoded) override {
        if (!decoded) responses.pop_back();
    }
    bool control_line(const QUV::RT_Message& line) override {
        check(line.get_msg_time() == kStamp);
        ++lines;
        return true;
    }
    void bad_payload(const char*, int code, const unsigned char*, unsigned) override { check(code != 0); }
    void unknown_type(unsigned char type, const unsigned char*, unsigned, bool) override {
        check(type != 'R' && type != 'C');
    }
    void oversized(unsigned char, unsigned len, const unsigned char*, size_t) override {
        check(len > QUV::detail::MAX_MESSAGE_WIRE_SIZE);
    }

    static const uint64_t kStamp = 0x1234567800000042ULL;
    std::list<QUV::RT_Message> responses;
    size_t lines = 0;
};

// After a successful walk every whole message has been taken, and no header that claims more
// than any message can hold waits for its payload.
void nothing_whole_left(const QUV::DynBuffer& b) {
    QUV::detail::WireMessage m;
    check(!QUV::detail::next_message(b.data(), b.size(), &m));
    check(!QUV::detail::oversized_header(b.data(), b.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (QUV::Logger::log_level(QUV::ZELK_LOG_NONE), true);
    (void)quiet;
    if (size < 1 || size > 16384) return 0;
    const bool login_first = data[0] & 1;
    const size_t chunk = 1 + static_cast<size_t>(data[0] >> 1) * 32;
    ++data;
    --size;

    QUV::detail::FrameReader reader;
    check(reader.begin_inflate() == 0);
    QUV::DynBuffer raw;
    QUV::DynBuffer stream;
    Collect sink;
    bool login = login_first;
    QUV::RT_Message login_msg;
    for (size_t off = 0; off < size; off += chunk) {
        const size_t n = size - off < chunk ? size - off : chunk;
        raw.append(data + off, n);
        const char* text = nullptr;
        int rc = reader.unframe(raw, stream, &text);
        if (rc != 0) {
            check(text != nullptr);
            break;
        }
        // What is left is less than one whole block.
        if (raw.size() >= QUV::detail::kBlockHeaderSize)
            check(raw.size() - QUV::detail::kBlockHeaderSize <
                  ((static_cast<size_t>(raw[0]) << 8 | raw[1]) & QUV::detail::kBlockLengthMask));
        if (login) {
            bool complete = false;
            rc = QUV::detail::walk_login_messages(stream, Collect::kStamp, &login_msg, &complete, sink);
            if (rc == 0 && complete) {
                check(login_msg.get_msg_time() == Collect::kStamp);
                login = false;
            }
            if (rc == 0 && !complete) nothing_whole_left(stream);
        } else {
            rc = QUV::detail::walk_data_messages(stream, Collect::kStamp, sink);
            if (rc == 0) nothing_whole_left(stream);
        }
        if (rc != 0) break;
    }
    for (const QUV::RT_Message& m : sink.responses) check(m.get_msg_time() == Collect::kStamp);
    return 0;
}
