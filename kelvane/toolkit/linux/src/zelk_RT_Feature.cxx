// Features and their filters.

#include <stdexcept>
#include <string>

#include "zelk/RT_Consumer.h"
#include "zelk/RT_Feature.h"
#include "zelk/private/RT_ConsumerImpl.h"

namespace QUV {

// Connects features to consumers by forwarding to an implementation object, and gives filters
// default hooks together with a way to queue messages of their own on the consumer.
RT_FeatureImpl::~RT_FeatureImpl() {}

// Takes ownership of impl, which the destructor deletes. A null one throws here, so the other
// methods use the pointer unchecked.
RT_Feature::RT_Feature(RT_FeatureImpl* impl) : m_feature_impl(impl) {
    if (!impl) throw std::runtime_error("NULL impl ctor parameter");
}

RT_Feature::~RT_Feature() { delete m_feature_impl; }

const std::type_info& RT_Feature::feature_type() const { return m_feature_impl->feature_type(); }

bool RT_Feature::enable(RT_Consumer& consumer) {
    return consumer.impl ? m_feature_impl->enable(*consumer.impl) : false;
}

bool RT_Feature::disable(RT_Consumer& consumer) {
    return consumer.impl ? m_feature_impl->disable(*consumer.impl) : false;
}

bool RT_Feature::is_active(const RT_Consumer& consumer) const {
    return consumer.impl ? m_feature_impl->is_active(*consumer.impl) : false;
}

RT_FilterBase::~RT_FilterBase() {}

bool RT_FilterBase::on_request(int, const RT_RequestRep&) { return true; }

bool RT_FilterBase::filter_off(int, const RT_Message&) { return true; }

void RT_FilterBase::on_control(bool, RT_Message&) {}

bool RT_FilterBase::start() {
    m_on_off = true;
    return true;
}

bool RT_FilterBase::stop() {
    m_on_off = false;
    return true;
}

// Stamps the filter's type name on the caller's message, then queues a heap copy, so the caller
// may reuse msg at once. m_consumer must be set by then.
void RT_FilterBase::produce_msg(RT_Message& msg) {
    std::string name = feature_type().name();
    // A leading '*' is not part of the type's name: "*3Foo" is recorded as "3Foo".
    if (!name.empty() && name[0] == '*') name.erase(0, 1);
    msg.mb_rep->m_originator_id = name;
    ScopedLock<RT_ConsumerImpl> guard(*m_consumer);
    m_consumer->m_produced_messages.push_back(QueuedMsg(new RT_Message(msg)));
}

}  // namespace QUV
