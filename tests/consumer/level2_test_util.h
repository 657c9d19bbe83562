#ifndef ZELK_TESTS_LEVEL2_TEST_UTIL_H
#define ZELK_TESTS_LEVEL2_TEST_UTIL_H

// What the level-2 tests share: the filter's names and its book read back as order codes.

#include <string>
#include <vector>

#include "Level2Feature.h"
#include "consumer_test_util.h"
#include "zelk/private/Level2Filter.h"

namespace l2_test {

using namespace cons_test;
using quv::kelvane::Level2Filter;
using QUV::RT_Message;
using QUV::RT_Request;
namespace F = QUV::FIDS;

// Order codes of one side, top row first; checks the participants map agrees with the rows.
inline std::vector<std::string> side_codes(const Level2Filter::L2Cache& c, quv::kelvane::BidAsk side) {
    const Level2Filter::Rows& rows = side == quv::kelvane::L2_BID ? *c.m_bids : *c.m_asks;
    const Level2Filter::Participants& parts =
        side == quv::kelvane::L2_BID ? *c.m_bid_participants : *c.m_ask_participants;
    std::vector<std::string> out;
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string code = rows[i].entry->first;
        out.push_back(code);
        auto it = parts.find(code);
        if (it == parts.end() || it->second != i) out.back() += "(index mismatch)";
    }
    if (parts.size() != rows.size()) out.push_back("(participants size mismatch)");
    return out;
}

}  // namespace l2_test

#endif
