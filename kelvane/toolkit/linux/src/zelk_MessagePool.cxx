// The recycled messages of one connection, between dispatch and the communication thread.
#include "zelk/private/MessagePool.h"

#include <malloc.h>

#include <algorithm>

#include "zelk/private/connection_internal.h"

namespace QUV {
namespace detail {

namespace {

// Entries kept beyond any backlog: plenty for the messages of many reads, and little memory for
// a quiet consumer.
const size_t kReserve = 1024;
// Kept while there is no line to a server: enough to start the next one with, about 150 KB.
const size_t kReserveOffline = 64;

}  // namespace

MessagePool::MessagePool()
    : m_shared_count(0),
      m_local_count(0),
      m_freed_unreturned(0),
      m_freed_total(0),
      m_returned_ms(0),
      m_line_up(false) {}

QueuedMsg* MessagePool::take(QueuedMsgs_t& batch, clock_type now) {
    if (m_local.empty() && m_shared_count.load(std::memory_order_acquire) != 0) {
        ScopedLock<Lock> guard(m_lock);
        if (!m_shared.empty()) {
            m_local.swap(m_shared.back());
            m_shared.pop_back();
            m_shared_count.store(m_shared_count.load(std::memory_order_relaxed) - m_local.size(),
                                 std::memory_order_release);
        }
    }
    if (m_local.empty()) {
        batch.push_back(QueuedMsg(new RT_Message(), now));
    } else {
        batch.splice(batch.end(), m_local, m_local.begin());
        m_local_count.store(m_local.size(), std::memory_order_relaxed);
        QueuedMsg& e = batch.back();
        if (!e.m_msg) e.m_msg = new RT_Message();
        e.m_enqueue_time = now;
    }
    return &batch.back();
}

bool MessagePool::give_back(QueuedMsgs_t& spent) {
    if (spent.empty()) return false;
    // Taken back whole, without a walk over its entries: an entry whose message was kept by the
    // application's side gets a new one when it is used. Everything comes back: were this thread
    // to free while the communication thread allocates, both would fight over the allocator.
    // That thread frees the surplus itself at its next trim.
    const size_t n = spent.size();
    size_t before, held;
    {
        ScopedLock<Lock> guard(m_lock);
        before = m_shared_count.load(std::memory_order_relaxed);
        held = before + n;
        m_shared.emplace_back();
        m_shared.back().swap(spent);
        m_shared_count.store(held, std::memory_order_release);
    }
    if (!m_line_up.load(std::memory_order_acquire)) {
        // Without a line nothing is decoded, and no trim runs: the surplus goes at once.
        if (held > kReserveOffline) {
            m_freed_unreturned.fetch_add(free_shared_lists(kReserveOffline), std::memory_order_relaxed);
            return_freed_memory();
        }
        return false;
    }
    // A thread already waiting on a quiet line learns that it has something to free soon.
    return before <= kReserve && held > kReserve;
}

size_t MessagePool::free_shared_lists(size_t keep) {
    std::vector<QueuedMsgs_t> doomed;  // freed after the lock is released
    {
        ScopedLock<Lock> guard(m_lock);
        size_t held = m_shared_count.load(std::memory_order_relaxed);
        while (held > keep && !m_shared.empty()) {
            held -= m_shared.back().size();
            doomed.push_back(std::move(m_shared.back()));
            m_shared.pop_back();
        }
        m_shared_count.store(held, std::memory_order_release);
    }
    size_t freed = 0;
    for (const QueuedMsgs_t& l : doomed) freed += l.size();
    doomed.clear();
    m_freed_total.fetch_add(freed, std::memory_order_relaxed);
    return freed;
}

bool MessagePool::surplus() const {
    return m_shared_count.load(std::memory_order_acquire) + m_local.size() > kReserve ||
           m_freed_unreturned.load(std::memory_order_relaxed) >= kReserve;
}

void MessagePool::trim(size_t queued) {
    trim_to(std::max(kReserve, queued));
}

void MessagePool::trim_to(size_t keep) {
    size_t local = m_local.size();
    if (m_shared_count.load(std::memory_order_acquire) + local > keep) {
        const size_t shared = free_shared_lists(keep > local ? keep - local : 0);
        // This thread's own share is trimmed last: it is the next to be used.
        const size_t floor = std::min(kReserve, keep);
        size_t own = 0;
        while (local > floor && m_shared_count.load(std::memory_order_relaxed) + local > keep) {
            m_local.pop_back();
            --local;
            ++own;
        }
        m_local_count.store(local, std::memory_order_relaxed);
        m_freed_total.fetch_add(own, std::memory_order_relaxed);
        m_freed_unreturned.fetch_add(shared + own, std::memory_order_relaxed);
    }
    return_freed_memory();
}

void MessagePool::line_up() {
    m_line_up.store(true, std::memory_order_release);
}

void MessagePool::line_gone() {
    m_line_up.store(false, std::memory_order_release);
    trim_to(kReserveOffline);
}

void MessagePool::return_freed_memory() {
    // Freed messages stay in the allocator's free lists; a drained backlog gives its pages back.
    // Not more than once a second: the walk over the heap is not free.
    if (m_freed_unreturned.load(std::memory_order_relaxed) < kReserve) return;
    const long long now_ms = monotonic_ms();
    long long last = m_returned_ms.load(std::memory_order_relaxed);
    if (now_ms - last < 1000 || !m_returned_ms.compare_exchange_strong(last, now_ms)) return;
    m_freed_unreturned.store(0, std::memory_order_relaxed);
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace detail
}  // namespace QUV
