// The level-2 feature's implementation: its filter and the switches on one consumer.

#include "zelk/private/Level2FeatureImpl.h"

#include "Level2Feature.h"
#include "zelk/private/Level2Filter.h"
#include "zelk/private/RT_ConsumerImpl.h"

namespace quv {
namespace kelvane {

Level2FeatureImpl::~Level2FeatureImpl() {}

QUV::filter_ptr_type Level2FeatureImpl::create_filter(QUV::RT_ConsumerImpl& consumer) {
    return QUV::filter_ptr_type(new Level2Filter(&consumer));
}

const std::type_info& Level2FeatureImpl::feature_type() const { return typeid(Level2Filter); }

// The consumer matches filters by type identity, so a throw-away handle of this kind will do.
bool Level2FeatureImpl::enable(QUV::RT_ConsumerImpl& consumer) {
    QUV::Level2Feature feature;
    return consumer.enable(feature);
}

bool Level2FeatureImpl::disable(QUV::RT_ConsumerImpl& consumer) {
    QUV::Level2Feature feature;
    return consumer.disable(feature);
}

bool Level2FeatureImpl::is_active(const QUV::RT_ConsumerImpl& consumer) const {
    QUV::Level2Feature feature;
    return consumer.is_active(feature);
}

}  // namespace kelvane
}  // namespace quv
