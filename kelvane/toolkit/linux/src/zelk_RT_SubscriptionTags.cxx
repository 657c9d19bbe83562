// The tag sets of subscriptions: a server subscription's clients and a bulk request's children.

#include <algorithm>

#include "zelk/private/RT_SubscriptionTags.h"

namespace QUV {
namespace detail {

void ClientTags::push_back(int tag) {
    if (empty()) {
        m_first = tag;
        m_held = 1;
        return;
    }
    Node* n = new Node;
    n->tag = tag;
    if (m_head) {
        n->prev = m_head->prev;
        n->next = m_head;
        m_head->prev->next = n;
        m_head->prev = n;
    } else {
        n->prev = n;
        n->next = n;
        m_head = n;
    }
    ++m_rest;
}

ClientTags::iterator ClientTags::erase(position p) {
    const int* pos = p.m_pos;
    if (pos == &m_first) {
        m_held = 0;
        return iterator(this, first_node());
    }
    Node* n = node_of(pos);
    const int* next = after(pos);
    if (n->next == n) {
        m_head = nullptr;
    } else {
        n->prev->next = n->next;
        n->next->prev = n->prev;
        if (m_head == n) m_head = n->next;
    }
    delete n;
    --m_rest;
    return iterator(this, next);
}

void ClientTags::clear() {
    if (m_head) {
        Node* n = m_head;
        do {
            Node* next = n->next;
            delete n;
            n = next;
        } while (n != m_head);
    }
    m_head = nullptr;
    m_rest = 0;
    m_held = 0;
}

namespace {

// A bit in `above` for every word of `below` that has one set.
void summarise_level(const std::vector<uint64_t>& below, std::vector<uint64_t>& above) {
    std::fill(above.begin(), above.end(), 0);
    for (size_t j = 0; j < below.size(); ++j)
        if (below[j]) above[j >> 6] |= uint64_t(1) << (j & 63);
}

}  // namespace

size_t PositionBits::next(size_t i) const {
    if (i >= m_size) return m_size;
    // Up while the rest of a word is empty, asking the level above for the next word that is
    // not; then down through the first set bit of each word below.
    size_t pos = i;
    size_t level = 0;
    for (;;) {
        const std::vector<uint64_t>& words = m_levels[level];
        const size_t w = pos >> 6;
        if (w < words.size()) {
            const uint64_t bits = words[w] & (~uint64_t(0) << (pos & 63));
            if (bits) {
                pos = (w << 6) | static_cast<size_t>(__builtin_ctzll(bits));
                break;
            }
        }
        if (level + 1 == m_levels.size()) return m_size;
        pos = w + 1;
        ++level;
    }
    while (level > 0) {
        --level;
        pos = (pos << 6) | static_cast<size_t>(__builtin_ctzll(m_levels[level][pos]));
    }
    return pos;
}

void PositionBits::reserve(size_t n) {
    // Words each level needs, the first level's first; a size_t's bits take at most 11 levels.
    size_t words[12];
    size_t levels = 0;
    for (size_t bits = n;;) {
        words[levels++] = (bits + 63) / 64;
        if (words[levels - 1] <= 1) break;
        bits = words[levels - 1];
    }
    // Every allocation first, so that a failure leaves the bits as they were...
    m_levels.reserve(levels);
    for (size_t level = 0; level < levels && level < m_levels.size(); ++level) m_levels[level].reserve(words[level]);
    std::vector<std::vector<uint64_t> > added;
    if (levels > m_levels.size()) {
        added.reserve(levels - m_levels.size());
        for (size_t level = m_levels.size(); level < levels; ++level) added.emplace_back(words[level], 0);
    }
    // ...then what cannot fail.
    for (size_t level = 0; level < m_levels.size(); ++level)
        if (level < levels && m_levels[level].size() < words[level]) m_levels[level].resize(words[level], 0);
    for (std::vector<uint64_t>& level : added) {
        m_levels.push_back(std::move(level));
        summarise_level(m_levels[m_levels.size() - 2], m_levels.back());
    }
}

void PositionBits::summarise() {
    for (size_t level = 1; level < m_levels.size(); ++level) summarise_level(m_levels[level - 1], m_levels[level]);
}

size_t BulkChildren::find(int tag) const {
    const auto it = std::lower_bound(m_tags.begin(), m_tags.end(), tag);
    return (it != m_tags.end() && *it == tag) ? static_cast<size_t>(it - m_tags.begin()) : m_tags.size();
}

void BulkChildren::insert(int tag) {
    // Tags are handed out rising: a new one nearly always goes last.
    if (m_tags.empty() || m_tags.back() < tag) {
        m_tags.push_back(tag);
        m_live.push_back(true);
        ++m_num_live;
        return;
    }
    const auto it = std::lower_bound(m_tags.begin(), m_tags.end(), tag);
    const size_t i = static_cast<size_t>(it - m_tags.begin());
    if (it != m_tags.end() && *it == tag) {
        if (!m_live[i]) {
            m_live[i] = true;
            ++m_num_live;
        }
        return;
    }
    m_tags.insert(it, tag);
    m_live.insert(m_live.begin() + static_cast<ptrdiff_t>(i), true);
    ++m_num_live;
}

size_t BulkChildren::erase(int tag) {
    const size_t i = find(tag);
    if (i == m_tags.size() || !m_live[i]) return 0;
    m_live[i] = false;
    --m_num_live;
    return 1;
}

size_t BulkChildren::count(int tag) const {
    const size_t i = find(tag);
    return (i != m_tags.size() && m_live[i]) ? 1 : 0;
}

}  // namespace detail
}  // namespace QUV
