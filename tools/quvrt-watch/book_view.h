#ifndef QUVRT_WATCH_BOOK_VIEW_H
#define QUVRT_WATCH_BOOK_VIEW_H

// A level-2 book as the application sees it: rebuilt from the row indices the library writes
// into each order message (BID_INDEX_1, ASK_INDEX_1), and printed as its top rows.

#include <stddef.h>

#include <string>
#include <vector>

namespace QUV {
class RT_Message;
}

class BookView {
public:
    explicit BookView(const std::string& key) : m_key(key) {}

    // Applies one order message; a stale one empties the book.
    void apply(const QUV::RT_Message& msg);
    bool changed() const { return m_changed; }
    // The top `rows` of each side, bids left and asks right; clears changed().
    std::string render(size_t rows);

private:
    struct Row {
        std::string code;
        std::string price;
        std::string size;
        std::string maker;
    };
    void place(std::vector<Row>& side, const QUV::RT_Message& msg, int index_fid, int price_fid, int size_fid);
    static void erase_code(std::vector<Row>& side, const std::string& code);

    std::string m_key;
    std::vector<Row> m_bids;
    std::vector<Row> m_asks;
    unsigned long m_updates = 0;
    bool m_changed = false;
};

#endif
