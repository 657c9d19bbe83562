// The public level-2 feature handle.

#include "Level2Feature.h"

#include "zelk/private/Level2FeatureImpl.h"

namespace QUV {

Level2Feature::Level2Feature() : RT_Feature(new quv::kelvane::Level2FeatureImpl) {}

Level2Feature::~Level2Feature() {}

}  // namespace QUV
