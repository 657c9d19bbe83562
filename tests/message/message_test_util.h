#ifndef ZELK_TESTS_MESSAGE_TEST_UTIL_H
#define ZELK_TESTS_MESSAGE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "zelk/RT_Message.h"

namespace zelk_test {

typedef std::vector<std::pair<int, std::string> > Fields;

// The fields of a message in iteration order.
inline Fields fields_of(const QUV::RT_Message& m) {
    Fields out;
    for (QUV::RT_Message::const_iterator it = m.begin(); it != m.end(); ++it)
        out.emplace_back(it->fid, it->data.to_string());
    return out;
}

// The wire form of a message; fails the test when serialize writes anything beyond size().
inline std::string encode(const QUV::RT_Message& m) {
    std::string out(m.size() + 16, '\xEE');
    unsigned written = 0;
    EXPECT_EQ(m.serialize(&out[0], &written), QUV::RT_NO_ERROR);
    EXPECT_EQ(written, m.size());
    EXPECT_EQ(out.substr(written), std::string(16, '\xEE'));
    out.resize(written);
    return out;
}

}  // namespace zelk_test

#endif
