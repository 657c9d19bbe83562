#ifndef ZELK_PRIVATE_RT_SUBSCRIPTIONTAGS_H
#define ZELK_PRIVATE_RT_SUBSCRIPTIONTAGS_H

// The tag sets that subscriptions keep of each other. There is one of each per subscription,
// so they are laid out for the common case: one client on a server subscription, and bulk
// children whose tags were handed out in a row. Also the engine's own: its subscriptions by
// tag, and the tags whose callbacks a running pass still owes.

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "zelk/export.h"
#include "zelk/lock.h"

namespace QUV {
namespace detail {

// The client tags of one server subscription, oldest first. The first tag is held in place and
// only later ones take a node. As with a list, an iterator or position stays valid until its
// own tag is erased; a held tag that is erased is not replaced by a later one, which would
// move it.
class ZELK_API ClientTags {
    // The tag comes first: an iterator holds its address and gets back to the node from it.
    struct Node {
        int tag;
        Node* prev;
        Node* next;
    };

public:
    class iterator {
    public:
        typedef std::bidirectional_iterator_tag iterator_category;
        typedef int value_type;
        typedef ptrdiff_t difference_type;
        typedef const int* pointer;
        typedef const int& reference;

        iterator() : m_owner(nullptr), m_pos(nullptr) {}

        reference operator*() const { return *m_pos; }
        pointer operator->() const { return m_pos; }
        iterator& operator++() {
            m_pos = m_owner->after(m_pos);
            return *this;
        }
        iterator operator++(int) {
            iterator old(*this);
            ++*this;
            return old;
        }
        iterator& operator--() {
            m_pos = m_owner->before(m_pos);
            return *this;
        }
        iterator operator--(int) {
            iterator old(*this);
            --*this;
            return old;
        }
        bool operator==(const iterator& o) const { return m_pos == o.m_pos && m_owner == o.m_owner; }
        bool operator!=(const iterator& o) const { return !(*this == o); }

    private:
        friend class ClientTags;
        iterator(const ClientTags* owner, const int* pos) : m_owner(owner), m_pos(pos) {}

        const ClientTags* m_owner;
        const int* m_pos;  // null at the end
    };
    typedef iterator const_iterator;

    // Where one tag sits, without the container: what a client keeps to erase its tag, half the
    // size of an iterator. An iterator converts to it.
    class position {
    public:
        position() : m_pos(nullptr) {}
        position(const iterator& it) : m_pos(it.m_pos) {}

    private:
        friend class ClientTags;
        const int* m_pos;
    };

    ClientTags() : m_first(0), m_rest(0), m_held(0), m_head(nullptr) {}
    ~ClientTags() { clear(); }

    bool empty() const { return !m_held && !m_head; }
    size_t size() const { return m_held + m_rest; }
    int front() const { return m_held ? m_first : m_head->tag; }
    iterator begin() const { return iterator(this, m_held ? &m_first : first_node()); }
    iterator end() const { return iterator(this, nullptr); }

    void push_back(int tag);
    // The iterator after the erased tag.
    iterator erase(position p);
    void clear();

private:
    ClientTags(const ClientTags&);
    ClientTags& operator=(const ClientTags&);

    static Node* node_of(const int* pos) { return reinterpret_cast<Node*>(const_cast<int*>(pos)); }
    const int* first_node() const { return m_head ? &m_head->tag : nullptr; }
    const int* after(const int* pos) const {
        if (pos == &m_first) return first_node();
        const Node* n = node_of(pos)->next;
        return n == m_head ? nullptr : &n->tag;
    }
    const int* before(const int* pos) const {
        if (pos == nullptr) return m_head ? &m_head->prev->tag : &m_first;
        const Node* n = node_of(pos);
        return n == m_head ? &m_first : &n->prev->tag;
    }

    int m_first;
    uint32_t m_rest : 31;  // tags in nodes
    uint32_t m_held : 1;   // m_first holds a tag
    Node* m_head;          // a ring: the last node is the head's prev
};

// The children of a bulk request not cancelled yet, under their own lock. Child tags are handed
// out in rising order, so a sorted array with a live bit each holds them; a tag out of order is
// still placed where it sorts.
class ZELK_API BulkChildren : public Lockable {
public:
    class const_iterator {
    public:
        typedef std::forward_iterator_tag iterator_category;
        typedef int value_type;
        typedef ptrdiff_t difference_type;
        typedef const int* pointer;
        typedef const int& reference;

        const_iterator() : m_set(nullptr), m_i(0) {}

        reference operator*() const { return m_set->m_tags[m_i]; }
        pointer operator->() const { return &m_set->m_tags[m_i]; }
        const_iterator& operator++() {
            m_i = m_set->next_live(m_i + 1);
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old(*this);
            ++*this;
            return old;
        }
        bool operator==(const const_iterator& o) const { return m_i == o.m_i && m_set == o.m_set; }
        bool operator!=(const const_iterator& o) const { return !(*this == o); }

    private:
        friend class BulkChildren;
        const_iterator(const BulkChildren* set, size_t i) : m_set(set), m_i(i) {}

        const BulkChildren* m_set;
        size_t m_i;
    };

    BulkChildren() : m_num_live(0) {}

    void reserve(size_t n) {
        m_tags.reserve(n);
        m_live.reserve(n);
    }
    void insert(int tag);
    size_t erase(int tag);
    size_t count(int tag) const;
    bool empty() const { return m_num_live == 0; }
    size_t size() const { return m_num_live; }
    const_iterator begin() const { return const_iterator(this, next_live(0)); }
    const_iterator end() const { return const_iterator(this, m_tags.size()); }

private:
    // The index of `tag`, or the size when it was never inserted.
    size_t find(int tag) const;
    size_t next_live(size_t i) const {
        while (i < m_tags.size() && !m_live[i]) ++i;
        return i;
    }

    std::vector<int> m_tags;  // ascending, cancelled ones included
    std::vector<bool> m_live;
    size_t m_num_live;
};

// The client tags whose callbacks a running pass (a fan-out, a stale pass) still owes, taken
// from the end. A cancel forgets a tag in constant time: the tag stays where it is and is passed
// over when its turn comes. A pass that runs inside a callback of another puts that one's tags
// aside until it ends; forgotten tags are kept until no pass, running or put aside, owes any.
// A clear ends every pass, those put aside too: they get nothing back.
class ZELK_API DueCallbacks {
public:
    DueCallbacks() : m_taken(0), m_set_aside(0), m_cleared_aside(0) {}

    bool empty() const { return m_tags.empty(); }
    void push_back(int tag) { m_tags.push_back(tag); }
    // The next tag still due, false when none is.
    bool take(int* tag) {
        while (!m_tags.empty()) {
            const int t = m_tags.back();
            m_tags.pop_back();
            const bool forgotten = !m_forgotten.empty() && m_forgotten.count(t) != 0;
            if (m_tags.empty() && m_set_aside == 0 && !m_forgotten.empty()) m_forgotten.clear();
            if (forgotten) continue;
            *tag = m_taken = t;
            return true;
        }
        m_taken = 0;
        return false;
    }
    // The tag's callback is not to be made, by this pass or by one put aside. The tag just taken
    // is owed nothing more, which spares the common cancel, a client's of itself, any record.
    // Never fails: out of memory, the pass finds no client for the tag when its turn comes and
    // says so in an error record.
    void forget(int tag) noexcept {
        if (m_set_aside == 0 && (m_tags.empty() || tag == m_taken)) return;
        try {
            m_forgotten.insert(tag);
        } catch (const std::bad_alloc&) {
        }
    }
    void clear() {
        m_tags.clear();
        m_forgotten.clear();
        m_taken = 0;
        m_cleared_aside = m_set_aside;
    }
    // The running pass's tags, put aside for a pass inside one of its callbacks; restore() gives
    // them back when that one has ended, dropping what it left.
    std::vector<int> set_aside() {
        ++m_set_aside;
        m_taken = 0;
        std::vector<int> tags;
        tags.swap(m_tags);
        return tags;
    }
    void restore(std::vector<int>& tags) {
        --m_set_aside;
        m_taken = 0;
        m_tags.swap(tags);
        if (m_cleared_aside > m_set_aside) {
            m_tags.clear();
            m_cleared_aside = m_set_aside;
        }
    }

private:
    std::vector<int> m_tags;
    std::unordered_set<int> m_forgotten;
    int m_taken;  // the tag whose callback runs now; 0, never a client's, for none
    int m_set_aside;
    int m_cleared_aside;  // passes put aside when the last clear came, and not restored since
};

// Which positions of a sequence are taken, a bit each, with a summary level above every level
// (a bit per word of the level below that has a bit set) up to a single word. The next taken
// position from any position is found in a few word reads, however many free ones lie between.
class ZELK_API PositionBits {
public:
    PositionBits() : m_levels(1), m_size(0) {}

    size_t size() const { return m_size; }
    bool test(size_t i) const { return (m_levels[0][i >> 6] >> (i & 63)) & 1; }
    void set(size_t i) {
        for (std::vector<uint64_t>& level : m_levels) {
            uint64_t& w = level[i >> 6];
            const bool was_empty = w == 0;
            w |= uint64_t(1) << (i & 63);
            if (!was_empty) return;
            i >>= 6;
        }
    }
    void reset(size_t i) {
        for (std::vector<uint64_t>& level : m_levels) {
            uint64_t& w = level[i >> 6];
            w &= ~(uint64_t(1) << (i & 63));
            if (w != 0) return;
            i >>= 6;
        }
    }
    // Does not fail when reserve() has made room for the new position.
    void push_back(bool taken) {
        if ((m_size & 63) == 0) reserve(m_size + 1);
        ++m_size;
        if (taken) set(m_size - 1);
    }
    // Room for `n` positions, with the levels above that they need. A failure to allocate
    // changes nothing.
    void reserve(size_t n);
    // The first taken position not before `i`, or size() when there is none.
    size_t next(size_t i) const;
    // Holds `n` positions, those for which `taken(position)` is true taken. A failure to
    // allocate changes nothing.
    template <class Taken>
    void assign(size_t n, Taken taken) {
        PositionBits fresh;
        fresh.reserve(n);
        fresh.m_size = n;
        std::vector<uint64_t>& bits = fresh.m_levels[0];
        for (size_t i = 0; i < n; ++i)
            if (taken(i)) bits[i >> 6] |= uint64_t(1) << (i & 63);
        fresh.summarise();
        swap(fresh);
    }
    void swap(PositionBits& o) noexcept {
        m_levels.swap(o.m_levels);
        std::swap(m_size, o.m_size);
    }
    void clear() {
        m_levels.resize(1);
        m_levels[0].clear();
        m_size = 0;
    }

private:
    // Sets every level above the first from the one below.
    void summarise();

    std::vector<std::vector<uint64_t> > m_levels;  // the positions first, then each summary
    size_t m_size;
};

// The engine's subscriptions by tag. Tags are handed out in increasing order and never reused,
// so the entries sit in one vector in tag order: a lookup among tags issued in a row is a
// single index, iteration is in ascending tag order, and an entry costs its tag and value.
// An erased entry stays as a hole until an insertion finds more holes than entries and
// closes them; the live entries are also marked in a PositionBits, so that the first entry and
// the one after any tag are found without walking the holes before them. An iterator is a
// position: it survives erasures and insertions that do not close holes, and skips holes.
template <class V>
class TagMap {
public:
    class value_type {
    public:
        int first;
        V second;

    private:
        friend class TagMap;
        value_type(int tag, const V& v) : first(tag), second(v), m_used(true) {}
        bool m_used;
    };

    template <class Map, class Entry>
    class basic_iterator {
    public:
        typedef std::forward_iterator_tag iterator_category;
        typedef Entry value_type;
        typedef ptrdiff_t difference_type;
        typedef Entry* pointer;
        typedef Entry& reference;

        basic_iterator() : m_map(nullptr), m_pos(0) {}
        // A mutable iterator converts to a constant one.
        template <class M, class E>
        basic_iterator(const basic_iterator<M, E>& o) : m_map(o.m_map), m_pos(o.m_pos) {}

        reference operator*() const { return m_map->m_items[m_pos]; }
        pointer operator->() const { return &m_map->m_items[m_pos]; }
        basic_iterator& operator++() {
            m_pos = m_map->next_used(m_pos + 1);
            return *this;
        }
        basic_iterator operator++(int) {
            basic_iterator old(*this);
            ++*this;
            return old;
        }
        bool operator==(const basic_iterator& o) const { return m_pos == o.m_pos; }
        bool operator!=(const basic_iterator& o) const { return m_pos != o.m_pos; }

    private:
        friend class TagMap;
        template <class M, class E>
        friend class basic_iterator;
        basic_iterator(Map* map, size_t pos) : m_map(map), m_pos(pos) {}

        Map* m_map;
        size_t m_pos;
    };
    typedef basic_iterator<TagMap, value_type> iterator;
    typedef basic_iterator<const TagMap, const value_type> const_iterator;

    TagMap() : m_live(0) {}

    size_t size() const { return m_live; }
    bool empty() const { return m_live == 0; }

    iterator begin() { return iterator(this, next_used(0)); }
    iterator end() { return iterator(this, m_items.size()); }
    const_iterator begin() const { return const_iterator(this, next_used(0)); }
    const_iterator end() const { return const_iterator(this, m_items.size()); }

    iterator find(int tag) { return iterator(this, index_of(tag)); }
    const_iterator find(int tag) const { return const_iterator(this, index_of(tag)); }
    size_t count(int tag) const { return index_of(tag) == m_items.size() ? 0 : 1; }
    V& at(int tag) {
        const size_t i = index_of(tag);
        if (i == m_items.size()) throw std::out_of_range("TagMap::at");
        return m_items[i].second;
    }
    const V& at(int tag) const { return const_cast<TagMap*>(this)->at(tag); }

    // The first entry whose tag is greater than `tag`.
    const_iterator upper_bound(int tag) const {
        const size_t i = static_cast<size_t>(
            std::upper_bound(m_items.begin(), m_items.end(), tag,
                             [](int t, const value_type& e) { return t < e.first; }) -
            m_items.begin());
        return const_iterator(this, next_used(i));
    }

    V& operator[](int tag) {
        const size_t i = index_of(tag);
        if (i != m_items.size()) return m_items[i].second;
        return insert_new(tag);
    }

    size_t erase(int tag) {
        const size_t i = index_of(tag);
        if (i == m_items.size()) return 0;
        erase_at(i);
        return 1;
    }
    iterator erase(const_iterator it) {
        const size_t i = it.m_pos;
        erase_at(i);
        return iterator(this, next_used(i + 1));
    }

    void clear() {
        // The values go after the map is empty, as a map's nodes go after they are unlinked.
        std::vector<value_type> doomed;
        doomed.swap(m_items);
        m_live_at.clear();
        m_live = 0;
    }

private:
    // Position of a live entry, or the end.
    size_t index_of(int tag) const {
        const size_t n = m_items.size();
        if (n == 0) return n;
        // Tags issued in a row sit at their distance from the first.
        const uint64_t guess = static_cast<uint64_t>(static_cast<int64_t>(tag) - m_items[0].first);
        size_t i;
        if (guess < n && m_items[guess].first == tag) {
            i = static_cast<size_t>(guess);
        } else {
            i = lower_index(tag);
            if (i == n || m_items[i].first != tag) return n;
        }
        return m_items[i].m_used ? i : n;
    }

    // Position of the first entry, hole or not, whose tag is not less than `tag`.
    size_t lower_index(int tag) const {
        return static_cast<size_t>(std::lower_bound(m_items.begin(), m_items.end(), tag,
                                                    [](const value_type& e, int t) { return e.first < t; }) -
                                   m_items.begin());
    }

    size_t next_used(size_t i) const { return m_live_at.next(i); }

    void erase_at(size_t i) {
        V doomed;
        using std::swap;
        swap(doomed, m_items[i].second);
        m_items[i].m_used = false;
        m_live_at.reset(i);
        --m_live;
    }

    // What can fail to allocate comes before anything changes, so that a failure leaves the map
    // as it was.
    V& insert_new(int tag) {
        const size_t holes = m_items.size() - m_live;
        if (holes > m_live && holes >= kMinHoles) {
            PositionBits compacted;
            compacted.assign(m_live, [](size_t) { return true; });
            m_items.erase(std::remove_if(m_items.begin(), m_items.end(),
                                         [](const value_type& e) { return !e.m_used; }),
                          m_items.end());
            m_live_at.swap(compacted);
        }
        size_t i = m_items.size();
        if (i != 0 && m_items.back().first >= tag) {
            i = lower_index(tag);
            if (m_items[i].first == tag) {
                // A hole of the same tag comes back to life.
                m_items[i].m_used = true;
                m_live_at.set(i);
                ++m_live;
                return m_items[i].second;
            }
        }
        const size_t n = m_items.size();
        if (i == n) {
            m_live_at.reserve(n + 1);
            m_items.push_back(value_type(tag, V()));
            m_live_at.push_back(true);
        } else {
            PositionBits shifted;
            shifted.assign(n + 1, [this, i](size_t k) { return k == i || m_items[k < i ? k : k - 1].m_used; });
            m_items.insert(m_items.begin() + static_cast<ptrdiff_t>(i), value_type(tag, V()));
            m_live_at.swap(shifted);
        }
        ++m_live;
        return m_items[i].second;
    }

    // Fewer holes than this are not worth a pass over the entries.
    enum { kMinHoles = 64 };

    std::vector<value_type> m_items;
    PositionBits m_live_at;  // the positions of the live entries, as their m_used says
    size_t m_live;
};

}  // namespace detail
}  // namespace QUV

#endif
