// The engine's own types that the other consumer tests reach only through requests and dispatch.
#include <gtest/gtest.h>

#include <string>

#include "zelk/private/RT_ConsumerImpl.h"

using QUV::SrvKey;
using QUV::SubscriptionMap;

namespace {

// srv_sub_map names a record by service and key as one text: no two different pairs may share it.
TEST(SrvKey, DifferentPairsNeverShareAName) {
    const std::string long_service(200, 's');
    struct Case {
        std::string service_a, key_a, service_b, key_b;
        bool same;
    };
    const Case cases[] = {
        {"QUV1", "IBM", "QUV1", "IBM", true},
        {"", "", "", "", true},
        {long_service, "K", long_service, "K", true},
        {"QUV1", "IBM", "QUV2", "IBM", false},
        {"AB", "C", "A", "BC", false},
        {"", "X", "X", "", false},
        {std::string("A\0", 2), "B", "A", std::string("\0B", 2), false},
        {long_service, "K", long_service.substr(1), "sK", false},
        {std::string(127, 'a'), "b", std::string(128, 'a'), "", false},
    };
    for (const Case& c : cases) {
        const SrvKey a(c.service_a, c.key_a), b(c.service_b, c.key_b);
        const std::string what =
            c.service_a.substr(0, 8) + "/" + c.key_a + " vs " + c.service_b.substr(0, 8) + "/" + c.key_b;
        EXPECT_EQ(a == b, c.same) << what;
        SubscriptionMap map;
        map.insert(std::make_pair(a, 1));
        map.insert(std::make_pair(b, 2));
        EXPECT_EQ(map.size(), c.same ? 1u : 2u) << what;
        EXPECT_EQ(map.find(SrvKey(c.service_b, c.key_b))->second, c.same ? 1 : 2) << what;
    }
}

}  // namespace
