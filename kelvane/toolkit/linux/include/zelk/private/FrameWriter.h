#ifndef ZELK_PRIVATE_FRAMEWRITER_H
#define ZELK_PRIVATE_FRAMEWRITER_H

// The send side of the server stream over buffers only: encoded messages are cut into blocks,
// and the writer remembers which framed bytes a dump must not show. No socket and no logger: the
// owner writes the blocks and tells the writer how many went out.

#include <stddef.h>

#include <string>

#include "zelk/buffers.h"

namespace QUV {
namespace detail {

class FrameWriter {
public:
    // Bytes [begin, end) of the messages waiting to be framed carry a secret (the credentials of
    // a login request): dumps of the framed bytes show them masked.
    void hide(size_t begin, size_t end);

    // Appends every byte of `messages` to `blocks`, cut into blocks of at most
    // RT_MAX_BLOCK_PAYLOAD payload bytes, each behind its header, and empties `messages`.
    void frame(DynBuffer& messages, DynBuffer& blocks);

    // The first `n` framed bytes were written and dropped from the front of the blocks.
    void drop(size_t n);

    // The first `n` framed bytes, `data`, as a dump may show them: the secret's bytes masked.
    std::string shown(const unsigned char* data, size_t n) const;

    // Both buffers were emptied: there is no secret left.
    void clear();

private:
    struct Range {
        size_t begin = 0;
        size_t end = 0;
        bool empty() const { return end <= begin; }
    };
    Range m_pending;  // in the messages not yet framed
    Range m_framed;   // in the framed bytes not yet written
};

}  // namespace detail
}  // namespace QUV

#endif
