#ifndef ZELK_RT_FEATURE_H
#define ZELK_RT_FEATURE_H

#include <memory>
#include <typeinfo>

#include "zelk/export.h"

namespace QUV {

class RT_Consumer;
class RT_ConsumerImpl;
class RT_FilterBase;
class RT_Message;
class RT_Record;
struct RT_RequestRep;

typedef std::unique_ptr<RT_FilterBase> filter_ptr_type;

// What a concrete feature supplies: its filter and the switches on one consumer.
class ZELK_API RT_FeatureImpl {
public:
    virtual ~RT_FeatureImpl();
    virtual filter_ptr_type create_filter(RT_ConsumerImpl& consumer) = 0;
    virtual const std::type_info& feature_type() const = 0;
    virtual bool enable(RT_ConsumerImpl& consumer) = 0;
    virtual bool disable(RT_ConsumerImpl& consumer) = 0;
    virtual bool is_active(const RT_ConsumerImpl& consumer) const = 0;
};

// A light handle over a feature implementation, built for a call and dropped after it.
class ZELK_API RT_Feature {
public:
    // Takes ownership; a null implementation throws std::runtime_error.
    explicit RT_Feature(RT_FeatureImpl* impl);
    virtual ~RT_Feature();

    const std::type_info& feature_type() const;
    bool enable(RT_Consumer& consumer);
    bool disable(RT_Consumer& consumer);
    bool is_active(const RT_Consumer& consumer) const;

    RT_FeatureImpl* m_feature_impl;

private:
    RT_Feature(const RT_Feature&);
    RT_Feature& operator=(const RT_Feature&);
};

// A filter sees a consumer's requests, messages and cancels under the consumer's lock, by
// server tag, and may change messages or inject its own.
class ZELK_API RT_FilterBase {
public:
    explicit RT_FilterBase(RT_ConsumerImpl* consumer) : m_consumer(consumer), m_on_off(true) {}
    virtual ~RT_FilterBase();

    virtual bool on_request(int srv_tag, const RT_RequestRep& req);
    // True when the message is not for this filter.
    virtual bool filter_off(int srv_tag, const RT_Message& msg);
    virtual void on_control(bool connected, RT_Message& msg);
    // True when the filter handled the message (the record is then updated from it).
    virtual bool on_message(int srv_tag, RT_Message& msg, RT_Record& rec) = 0;
    virtual void on_cancel(int srv_tag) = 0;
    virtual bool start();
    virtual bool stop();
    virtual const std::type_info& feature_type() const = 0;
    // Queues a copy of `msg` for delivery by the consumer's next dispatch.
    virtual void produce_msg(RT_Message& msg);

    RT_ConsumerImpl* m_consumer;
    bool m_on_off;

private:
    RT_FilterBase(const RT_FilterBase&);
    RT_FilterBase& operator=(const RT_FilterBase&);
};

}  // namespace QUV

#endif
