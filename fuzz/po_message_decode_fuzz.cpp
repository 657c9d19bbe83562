// Bus datagram decoding over arbitrary bytes: no read past the input, nothing over the size
// limit accepted, an accepted datagram encodes back to exactly its own bytes once the
// receiver's case rules are applied to them, and its texts as a record repeats them keep to one
// line.
#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "zelk/Logger.h"
#include "zelk/private/PostOfficeMessage.h"
#include "zelk/private/logger_internal.h"

using QUV::detail::postoffice::Message;

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// Escaped outside text has no control character left, and a cut one is no longer than its cap
// allows (each byte written as at most four, and the note of what was left out).
void check_escaped(const std::string& text) {
    const std::string all = QUV::detail::escape_for_log(text);
    const std::string cut = QUV::detail::escape_for_log(text, QUV::detail::kEchoBytes);
    for (const std::string* s : {&all, &cut})
        for (char c : *s) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    check(cut.size() <= 4 * QUV::detail::kEchoBytes + 32);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Refusals log a dump of the whole input; the fuzzer needs none of them.
    QUV::Logger::log_level(QUV::ZELK_LOG_NONE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A heap block of exactly the input's size, so that a read past it is reported.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if (size) memcpy(copy.get(), data, size);
    Message m;
    int n = size > 70000 ? 70000 : static_cast<int>(size);
    if (m.decode(copy.get(), n) != 0) return 0;
    check(n <= Message::MAX_SIZE);

    char out[Message::MAX_SIZE];
    int written = 0;
    check(m.encode(out, sizeof out, &written) == 0);
    check(written == n);
    // Only the subject's and the destination application's letters may differ from the input.
    Message again;
    check(again.decode(out, written) == 0);
    check(again.dest_app == m.dest_app && again.dest_pid == m.dest_pid && again.src_app == m.src_app &&
          again.src_pid == m.src_pid && again.subject == m.subject && again.body == m.body);
    for (int i = 0; i < n; ++i)
        check(out[i] == static_cast<char>(copy[i]) ||
              tolower(static_cast<unsigned char>(out[i])) == tolower(static_cast<unsigned char>(copy[i])));
    QUV::detail::postoffice::is_addressed_to(m, 1234, "app");
    for (const std::string* text : {&m.dest_app, &m.dest_pid, &m.src_app, &m.src_pid, &m.subject, &m.body})
        check_escaped(*text);
    return 0;
}
