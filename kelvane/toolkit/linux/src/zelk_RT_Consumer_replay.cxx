// Replay of recorded-message files into a data callback.

#include <errno.h>
#include <string.h>

#include <memory>
#include <vector>

#include "zelk/RT_Consumer.h"
#include "zelk/os_utils.h"
#include "zelk/private/RT_ConsumerImpl.h"
#include "zelk/private/log_macros.h"
#include "zelk/private/replay.h"

namespace QUV {

namespace {

// Replays a file of recorded messages, in file order, into a callback. dispatch_from_file checks
// its arguments, locks the consumer and opens the file; replay_records then loops over records
// made of a 4-byte length and that many bytes of wire message. A record is read, checked,
// deserialized and delivered before the next one is read. The first bad record ends the replay
// with an error, and messages already delivered are not taken back.
const char* const kSrc = "src/zelk_RT_Consumer_replay";
const int kReplayTag = -2;
// A refused record is dumped up to this much: its head shows what went wrong, and a dump of the
// largest record would be megabytes of log.
const size_t kMaxDump = 4096;

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};

rt_errno read_failed(FILE* in) {
    ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "RT: Replay read failed: " << strerror(errno) << "\n");
    clearerr(in);
    return RT_E_RESOURCE;
}

}  // namespace

namespace detail {

rt_errno replay_records(FILE* in, RT_Consumer::MesgCB cb, void* closure) {
    if (!in || !cb) return RT_E_INVAL;
    // Grows to the longest record met; the length is checked before it is trusted.
    std::vector<unsigned char> window;
    for (uint64_t record = 0;; ++record) {
        unsigned char head[4];
        size_t got = fread(head, 1, sizeof head, in);
        // No bytes at a record boundary is the normal end of the file; one to three bytes is a
        // cut-off length and an error.
        if (got == 0) return ferror(in) ? read_failed(in) : RT_NO_ERROR;
        if (got < sizeof head) {
            if (ferror(in)) return read_failed(in);
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                       "RT: Replay record " << record << " truncated: " << got << " of 4 length bytes\n");
            return RT_E_PROTOCOL;
        }
        uint32_t len = 0;
        // The length is in the host's byte order: on a little-endian machine 05 00 00 00 announces
        // 5 bytes.
        memcpy(&len, head, sizeof len);
        if (len > MAX_MESSAGE_WIRE_SIZE) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                       "RT: Replay record " << record << " too long: " << len << " bytes, at most "
                                            << MAX_MESSAGE_WIRE_SIZE << "\n");
            return RT_E_PROTOCOL;
        }
        if (window.size() < len) window.resize(len);
        // A zero length skips the read; deserialize then refuses the record, since it needs at
        // least 8 bytes.
        got = len ? fread(window.data(), 1, len, in) : 0;
        if (got < len) {
            if (ferror(in)) return read_failed(in);
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                       "RT: Replay record " << record << " truncated: " << got << " of " << len << " bytes\n");
            return RT_E_PROTOCOL;
        }
        RT_Message msg;
        const rt_errno rc = msg.deserialize(window.data(), len);
        if (rc != RT_NO_ERROR) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                       "RT: Msg Deserialization e:" << rc << " Sz: " << len << " Msg->"
                                                    << hex_dump(window.data(), len, 0, kMaxDump) << "\n");
            return RT_E_PROTOCOL;
        }
        msg.set_tag(kReplayTag);
        // msg lives for this one turn of the loop, so a callback that wants to keep it must copy
        // it.
        cb(kReplayTag, &msg, nullptr, closure);
    }
}

}  // namespace detail

rt_errno RT_Consumer::dispatch_from_file(const char* filename, MesgCB cb, void* closure) {
    if (!impl || !filename || !cb) return RT_E_INVAL;
    // The lock is held for the whole replay, callbacks included. The file is declared after it and
    // therefore closes before the lock is released.
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    std::unique_ptr<FILE, FileCloser> in(fopen(filename, "rb"));
    if (!in) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "RT: Cannot open replay file " << filename << ": " << strerror(errno) << "\n");
        return RT_E_RESOURCE;
    }
    return detail::replay_records(in.get(), cb, closure);
}

}  // namespace QUV
