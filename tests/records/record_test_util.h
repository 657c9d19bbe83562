#ifndef ZELK_TESTS_RECORDS_RECORD_TEST_UTIL_H
#define ZELK_TESTS_RECORDS_RECORD_TEST_UTIL_H

// Helpers of the record and cache tests: messages built from (id, value) lists, a record's
// fields read back through its iterator or one by one, and a look at the cache's mutex from
// another thread.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "zelk/RT_FidCache.h"
#include "zelk/RT_Message.h"
#include "zelk/RT_Record.h"
#include "zelk/private/RT_FidCacheImpl.h"

namespace rec_test {

typedef std::vector<std::pair<int, std::string>> Fields;

inline QUV::RT_Message make_msg(const std::string& key, const Fields& fields) {
    QUV::RT_Message m;
    m.set_key(key.data(), static_cast<int>(key.size()));
    for (const auto& f : fields)
        EXPECT_EQ(m.append(f.first, f.second.data(), static_cast<int>(f.second.size())), QUV::RT_NO_ERROR);
    return m;
}

// `n` bytes of `c`.
inline std::string text(size_t n, char c) { return std::string(n, c); }

inline Fields fields_of(const QUV::RT_Record& r) {
    Fields out;
    for (QUV::RT_Record::const_iterator it = r.begin(); it != r.end(); ++it)
        out.push_back({it->fid, it->data.to_string()});
    return out;
}

// A field's value, or "<absent>", from storage, a record or a message alike. Whether the field
// exists and whether it can be read must agree.
template <typename R>
std::string value_or_absent(const R& r, int fid) {
    int size = 0;
    const char* p = r.get(fid, &size);
    if (!r.exists(fid)) return p ? "<read, yet absent>" : "<absent>";
    return p ? std::string(p, static_cast<size_t>(size)) : "<present, yet unread>";
}

// True when another thread can take the cache's mutex right now.
inline bool cache_is_free(const QUV::RT_FidCache& c) { return zelk_test::trylock_elsewhere(&c.impl->mtx) == 0; }

}  // namespace rec_test

#endif
