#ifndef ZELK_PRIVATE_RT_SUBSCRIPTIONTAGS_H
#define ZELK_PRIVATE_RT_SUBSCRIPTIONTAGS_H

// The tag sets that subscriptions keep of each other. There is one of each per subscription,
// so they are laid out for the common case: one client on a server subscription, and bulk
// children whose tags were handed out in a row.

#include <stddef.h>
#include <stdint.h>

#include <iterator>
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

}  // namespace detail
}  // namespace QUV

#endif
