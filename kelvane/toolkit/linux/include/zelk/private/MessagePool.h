#ifndef ZELK_PRIVATE_MESSAGEPOOL_H
#define ZELK_PRIVATE_MESSAGEPOOL_H

// The recycled messages of one connection: dispatch gives back the entries it has finished
// with, the communication thread decodes into them again instead of allocating new ones, and
// what exceeds a modest reserve is freed on a clock.

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <vector>

#include "zelk/ConsumerConnection.h"
#include "zelk/clock.h"
#include "zelk/lock.h"

namespace QUV {
namespace detail {

class MessagePool {
public:
    MessagePool();

    // On the communication thread: appends to `batch` an entry with a message to decode into,
    // stamped `now`; a recycled one when there is one. The lists given back are taken one whole
    // list at a time, so the lock is taken once per list, not once per message.
    QueuedMsg* take(QueuedMsgs_t& batch, clock_type now);

    // On any thread: takes back every entry of `spent`, which ends empty. True when the
    // communication thread, on a line, should wake up to free the surplus soon.
    bool give_back(QueuedMsgs_t& spent);

    // True when there is memory to give back: more entries held than the reserve, or freed
    // entries whose pages the system has not had back yet.
    bool surplus() const;
    // On the communication thread, on its clock: frees what exceeds the reserve, or `queued`
    // while a backlog of that many messages waits for dispatch.
    void trim(size_t queued);

    // The communication thread reads a server: entries given back wait for it.
    void line_up();
    // The line is gone: the reserve shrinks to what starting the next one needs, and entries
    // given back meanwhile beyond that are freed at once, since nothing decodes into them.
    void line_gone();

    // Entries freed so far, and held for reuse now; for tests and measurements.
    uint64_t freed_count() const { return m_freed_total.load(std::memory_order_relaxed); }
    size_t held_count() const {
        return m_shared_count.load(std::memory_order_acquire) + m_local_count.load(std::memory_order_relaxed);
    }

private:
    MessagePool(const MessagePool&) = delete;
    MessagePool& operator=(const MessagePool&) = delete;

    // Frees held entries down to `keep`; on the thread that owns the local share.
    void trim_to(size_t keep);
    // Frees the most recently given lists until at most `keep` entries are left in them; the
    // number freed.
    size_t free_shared_lists(size_t keep);
    void return_freed_memory();

    Lock m_lock;                          // guards m_shared and m_shared_count
    std::vector<QueuedMsgs_t> m_shared;   // entries as dispatch gave them back, list by list
    std::atomic<size_t> m_shared_count;   // entries in m_shared
    QueuedMsgs_t m_local;                 // the communication thread's share, taken in one go
    std::atomic<size_t> m_local_count;    // its size, for readers on other threads
    std::atomic<size_t> m_freed_unreturned;  // entries freed since memory last went back to the system
    std::atomic<uint64_t> m_freed_total;
    std::atomic<long long> m_returned_ms;  // when it last went back, on the monotonic clock
    // The communication thread reads a server: entries given back wait for it. Otherwise whoever
    // gives back frees what exceeds the small reserve.
    std::atomic<bool> m_line_up;
};

}  // namespace detail
}  // namespace QUV

#endif
