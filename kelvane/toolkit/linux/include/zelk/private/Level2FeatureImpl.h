#ifndef ZELK_PRIVATE_LEVEL2FEATUREIMPL_H
#define ZELK_PRIVATE_LEVEL2FEATUREIMPL_H

#include "zelk/RT_Feature.h"
#include "zelk/export.h"

namespace quv {
namespace kelvane {

// The level-2 feature's side of the framework: makes the filter and switches it on a consumer.
class ZELK_API Level2FeatureImpl : public QUV::RT_FeatureImpl {
public:
    ~Level2FeatureImpl() override;
    QUV::filter_ptr_type create_filter(QUV::RT_ConsumerImpl& consumer) override;
    const std::type_info& feature_type() const override;
    bool enable(QUV::RT_ConsumerImpl& consumer) override;
    bool disable(QUV::RT_ConsumerImpl& consumer) override;
    bool is_active(const QUV::RT_ConsumerImpl& consumer) const override;
};

}  // namespace kelvane
}  // namespace quv

#endif
