#ifndef ZELK_LEVEL2FEATURE_H
#define ZELK_LEVEL2FEATURE_H

// The level-2 market-depth feature: once enabled on a consumer, every subscription whose key
// ends in ":L2" or ":TV" keeps a bid and an ask book, and each order message carries the row
// it now holds (BID_INDEX_1, ASK_INDEX_1) or, for a removal, the row it had.

#include "zelk/RT_Feature.h"
#include "zelk/export.h"

namespace QUV {

class ZELK_API Level2Feature : public RT_Feature {
public:
    Level2Feature();
    ~Level2Feature() override;
};

}  // namespace QUV

#endif
