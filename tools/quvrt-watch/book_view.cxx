/*
 * Keeps the two sides of an order book as plain row lists and prints them side by side. apply()
 * takes each message: a stale one empties both sides, a delete removes a row by order code, and
 * other typed messages go through place(), which puts the row where the message's index says. No
 * sorting happens here, so row order rests on those indices and on messages being applied in
 * arrival order. render() reads the lists and clears the changed flag.
 */
#include "book_view.h"

#include <stdio.h>
#include <stdlib.h>

#include "zelk/RT_Message.h"
#include "zelk/rt_fields.h"

namespace F = QUV::FIDS;

namespace {

std::string text(const QUV::RT_Message& m, int fid) {
    int len = 0;
    const char* p = m.get(fid, &len);
    return p ? std::string(p, static_cast<size_t>(len)) : std::string();
}

// Values shown in columns: anything a terminal could take as a control becomes '?'.
std::string printable(std::string s) {
    for (char& c : s)
        if (static_cast<unsigned char>(c) < ' ' || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    return s;
}

// The row index the library wrote, or -1.
long index_of(const QUV::RT_Message& m, int fid) {
    // The whole text must be a number: "12" gives 12, while "12x", "-1" and a missing field give
    // -1.
    const std::string t = text(m, fid);
    if (t.empty()) return -1;
    char* end = nullptr;
    const long v = strtol(t.c_str(), &end, 10);
    return *end == '\0' && v >= 0 ? v : -1;
}

}  // namespace

void BookView::erase_code(std::vector<Row>& side, const std::string& code) {
    for (size_t i = 0; i < side.size(); ++i) {
        if (side[i].code == code) {
            side.erase(side.begin() + static_cast<long>(i));
            return;
        }
    }
}

void BookView::place(std::vector<Row>& side, const QUV::RT_Message& msg, int index_fid, int price_fid, int size_fid) {
    const long index = index_of(msg, index_fid);
    // apply() calls this for both sides; a side the message has no index for stays as it is.
    if (index < 0) return;
    const std::string code = text(msg, F::ORDER_CODE);
    // A re-priced order names only its new row: its old one goes by code.
    erase_code(side, code);
    // An index past the end appends: with 3 rows left after the erase, index 5 becomes 3.
    const size_t at = static_cast<size_t>(index) > side.size() ? side.size() : static_cast<size_t>(index);
    side.insert(side.begin() + static_cast<long>(at),
                Row{code, printable(text(msg, price_fid)), printable(text(msg, size_fid)),
                    printable(text(msg, F::MARKET_MAKER_ID))});
}

void BookView::apply(const QUV::RT_Message& msg) {
    m_changed = true;
    if (msg.is_stale()) {
        m_bids.clear();
        m_asks.clear();
        return;
    }
    const std::string type = text(msg, F::MSG_TYPE);
    if (type.empty()) return;  // the image names the book; orders follow
    ++m_updates;
    if (type[0] == 'D') {
        const std::string code = text(msg, F::ORDER_CODE);
        // The index field's presence picks the side; its value is not read.
        if (msg.exists(F::BID_INDEX_1)) erase_code(m_bids, code);
        if (msg.exists(F::ASK_INDEX_1)) erase_code(m_asks, code);
        return;
    }
    place(m_bids, msg, F::BID_INDEX_1, F::BID_1, F::BID_VOL_1);
    place(m_asks, msg, F::ASK_INDEX_1, F::ASK_1, F::ASK_VOL_1);
}

std::string BookView::render(size_t rows) {
    m_changed = false;
    std::string out = m_key + "  book: " + std::to_string(m_bids.size()) + " bids, " +
                      std::to_string(m_asks.size()) + " asks, " + std::to_string(m_updates) + " orders seen\n";
    char line[160];
    snprintf(line, sizeof line, "  %-6s %8s %10s   | %-10s %8s %-6s\n", "MAKER", "SIZE", "BID", "ASK", "SIZE", "MAKER");
    out += line;
    // Runs to the longer side, up to the row limit; the shorter side prints blanks.
    for (size_t i = 0; i < rows && (i < m_bids.size() || i < m_asks.size()); ++i) {
        const Row* b = i < m_bids.size() ? &m_bids[i] : nullptr;
        const Row* a = i < m_asks.size() ? &m_asks[i] : nullptr;
        snprintf(line, sizeof line, "  %-6.6s %8.8s %10.10s   | %-10.10s %8.8s %-6.6s\n", b ? b->maker.c_str() : "",
                 b ? b->size.c_str() : "", b ? b->price.c_str() : "", a ? a->price.c_str() : "",
                 a ? a->size.c_str() : "", a ? a->maker.c_str() : "");
        out += line;
    }
    return out;
}
