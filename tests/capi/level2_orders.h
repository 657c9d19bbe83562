#ifndef QUVRT_TESTS_LEVEL2_ORDERS_H
#define QUVRT_TESTS_LEVEL2_ORDERS_H

// A C message callback that counts the order messages of a level-2 key and how many of them
// carry a row index (field 150 for a bid, 250 for an ask).

#include "quvrt_c.h"

namespace capi_test {

struct Orders {
    int orders = 0;
    int indexed = 0;
    static void cb(int, RTMessage* msg, RTRecord*, void* closure) {
        Orders* o = static_cast<Orders*>(closure);
        bool order = false, bid = false, ask = false;
        RT_Message_exists(msg, 520, &order);  // the order code
        if (!order) return;
        ++o->orders;
        RT_Message_exists(msg, 150, &bid);
        RT_Message_exists(msg, 250, &ask);
        if (bid || ask) ++o->indexed;
    }
};

}  // namespace capi_test

#endif
