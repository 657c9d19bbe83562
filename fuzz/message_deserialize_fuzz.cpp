// Message decoding over arbitrary bytes: no read past the input, and whatever the decoder
// accepts or keeps must encode and decode back to the same message.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "zelk/Logger.h"
#include "zelk/RT_Message.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

std::vector<unsigned char> encode(const QUV::RT_Message& m) {
    std::vector<unsigned char> out(m.size() + 1);
    unsigned n = 0;
    check(m.serialize(out.data(), &n) == QUV::RT_NO_ERROR);
    check(n == m.size());
    out.resize(n);
    return out;
}

void same_content(const QUV::RT_Message& a, const QUV::RT_Message& b) {
    check(a.get_tag() == b.get_tag() && a.flags == b.flags && a.count() == b.count());
    check(strcmp(a.get_key(), b.get_key()) == 0);
    for (int i = 0; i < a.count(); ++i) {
        QUV::RT_FidField fa = a.get_by_idx(i), fb = b.get_by_idx(i);
        check(fa.fid == fb.fid && fa.data.size == fb.data.size);
        check(memcmp(fa.data.ptr, fb.data.ptr, static_cast<size_t>(fa.data.size)) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (QUV::Logger::log_level(QUV::ZELK_LOG_NONE), true);
    (void)quiet;
    // An exact-size copy, so that a read one byte past the input is caught.
    unsigned char* in = static_cast<unsigned char*>(malloc(size ? size : 1));
    if (size) memcpy(in, data, size);

    QUV::RT_Message m;
    m.set_key("OLD").set_permissions("p");
    m.append(5, "old");
    const QUV::rt_errno rc = m.deserialize(in, static_cast<unsigned>(size));
    check(rc == QUV::RT_NO_ERROR || rc == QUV::RT_E_PROTOCOL);
    if (rc == QUV::RT_NO_ERROR) {
        check(m.size() == size);
        check(m.get_msg_time() != 0);
    } else {
        check(m.get_msg_time() == 0);
    }

    // Every field is found under its id, and the encoding decodes back.
    for (int i = 0; i < m.count(); ++i) check(m.exists(m.get_by_idx(i).fid));
    const std::vector<unsigned char> bytes = encode(m);
    if (rc == QUV::RT_NO_ERROR) {
        // Only the constant byte may differ from the input.
        check(bytes.size() == size && memcmp(bytes.data(), in, 5) == 0 &&
              memcmp(bytes.data() + 6, in + 6, size - 6) == 0);
    }
    QUV::RT_Message back;
    check(back.deserialize(bytes.data(), static_cast<unsigned>(bytes.size())) == QUV::RT_NO_ERROR);
    same_content(m, back);

    QUV::RT_Message copy(m);
    same_content(m, copy);
    if (m.count() > 0) {
        // Values taken from the message itself, in place and moved.
        const QUV::RT_FidField first = copy.get_by_idx(0);
        copy.set(first.fid + 1, copy.get(first.fid));
        copy.set(first.fid, copy.get_by_idx(copy.count() - 1).data);
        copy.erase(first.fid + 1);
        same_content(copy, QUV::RT_Message(copy));
        QUV::RT_Message again;
        const std::vector<unsigned char> b2 = encode(copy);
        check(again.deserialize(b2.data(), static_cast<unsigned>(b2.size())) == QUV::RT_NO_ERROR);
        same_content(copy, again);
    }
    std::ostringstream os;
    os << m;
    free(in);
    return 0;
}
