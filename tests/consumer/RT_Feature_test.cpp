// Features and filters: enabling, disabling, the message pass and produced messages.
#include <gtest/gtest.h>

#include <stdexcept>

#include "consumer_test_util.h"

using namespace cons_test;
using QUV::RT_Feature;
using QUV::RT_Message;
using QUV::RT_Request;

namespace {

TEST(ConsumerFeature, EnableDisableAndReuse) {
    // A null implementation is refused at construction, before any consumer is involved.
    EXPECT_THROW(RT_Feature(nullptr), std::runtime_error);
    OfflineConsumer oc;
    RT_Feature feature(new TestFeatureImpl);
    // The counter is static and shared with the other tests, so only the difference from this
    // starting value is checked.
    const int before = TestFeatureImpl::created;
    EXPECT_TRUE(feature.disable(oc.consumer)) << "never enabled";
    EXPECT_FALSE(feature.is_active(oc.consumer));
    EXPECT_TRUE(feature.enable(oc.consumer));
    EXPECT_TRUE(oc.consumer.enable(feature));
    EXPECT_EQ(TestFeatureImpl::created, before + 1);
    ASSERT_EQ(oc.engine.m_filters.size(), 1u);
    TestFilter* filter = TestFeatureImpl::last;
    EXPECT_TRUE(oc.consumer.is_active(feature));
    EXPECT_TRUE(oc.consumer.disable(feature));
    EXPECT_FALSE(feature.is_active(oc.consumer));
    // Disabling a stopped feature succeeds again but does not stop the filter a second time, so
    // stops stays at 1.
    EXPECT_TRUE(oc.consumer.disable(feature));
    EXPECT_EQ(filter->stops, 1);
    EXPECT_TRUE(oc.consumer.enable(feature));
    EXPECT_EQ(TestFeatureImpl::created, before + 1) << "the same filter starts again";
    EXPECT_EQ(oc.engine.m_filters.front(), filter);
}

TEST(ConsumerFeature, MessagePass) {
    struct Case {
        const char* name;
        bool off;
        bool handled;
        unsigned flags;
        bool record_changed;
    };
    const Case cases[] = {
        {"not for the filter", true, true, 0, false},
        {"not handled", false, false, 0, false},
        {"handled", false, true, 0, true},
        {"handled but stale", false, true, kStale, false},
    };
    for (const Case& k : cases) {
        OfflineConsumer oc;
        TestFilter* filter = enable_test_filter(oc.consumer);
        filter->off = k.off;
        filter->handled = k.handled;
        Recorder rec;
        int tag = 0;
        oc.consumer.request(watch("A"), &Recorder::data_cb, &rec, &tag);
        oc.push(response(1, kComplete, "A", {{1, "image"}}));
        oc.dispatch();
        // The change is set after the image has been dispatched, so field 7 in the record or the
        // callback can come from the update alone.
        filter->change = [](RT_Message& m) { m.set(7, "filtered"); };
        oc.push(response(1, k.flags, "", {{1, "update"}}));
        oc.dispatch();
        // A filter that is not off sees both the image and the update, hence 2, whether or not it
        // reports them handled.
        EXPECT_EQ(filter->messages.size(), k.off ? 0u : 2u) << k.name;
        const auto& record = rec.calls.back().record;
        // The filter's change reaches the stored record only if the message was handled and not
        // stale. The callback's own fields carry it in all three cases where the filter ran.
        EXPECT_EQ(record.count(7) == 1, k.record_changed) << k.name;
        if (!k.off) {
            EXPECT_EQ(rec.calls.back().fields.at(7), "filtered") << k.name;
        }
    }
}

TEST(ConsumerFeature, StoppedFiltersSeeNothingButTheFinalCancels) {
    OfflineConsumer* oc = new OfflineConsumer();
    TestFilter* filter = enable_test_filter(oc->consumer);
    // This handle is not the one the helper enabled the filter with, yet disabling through it has
    // to stop that same filter.
    RT_Feature feature(new TestFeatureImpl);
    oc->consumer.disable(feature);
    int tag = 0;
    oc->consumer.request(watch("A"), nullptr, nullptr, &tag);
    oc->push(response(1, kComplete, "A"));
    oc->dispatch();
    EXPECT_TRUE(filter->requests.empty());
    EXPECT_TRUE(filter->messages.empty());
    // Points into the filter, which must therefore outlive the disconnect. The consumer is deleted
    // only after the list has been read.
    std::vector<int>* cancels = &filter->cancels;
    oc->consumer.disconnect(false);
    EXPECT_EQ(*cancels, std::vector<int>{1}) << "clearing tells every filter";
    delete oc;
}

// Connection news goes to the control callback alone: no filter hears of it, and a filter that
// keeps the default on_control leaves a message as it was.
TEST(ConsumerFeature, ControlMessagesPassTheFiltersBy) {
    OfflineConsumer oc;
    TestFilter* filter = enable_test_filter(oc.consumer);
    Recorder ctl;
    oc.consumer.set_connection_ctrl_cb(&Recorder::ctrl_cb, &ctl, nullptr);
    oc.push(control("SERVICE_DISABLE", {"QUV1"}));
    oc.push(control("DISCONNECTED"));
    oc.dispatch();
    ASSERT_EQ(ctl.controls.size(), 2u);
    EXPECT_EQ(filter->controls, 0);

    RT_Message m;
    m.set_key("CONNECTED");
    m.append(QUV::FIDS::SERVICE_NAME, "QUV1");
    const RT_Message before(m);
    // The qualified call goes past any override in TestFilter and runs the default itself; the
    // copy taken before it is the reference.
    filter->RT_FilterBase::on_control(true, m);
    EXPECT_EQ(fields_of(m), fields_of(before));
    EXPECT_STREQ(m.get_key(), "CONNECTED");
}

TEST(ConsumerFeature, ProducedMessageCarriesTheFilterName) {
    OfflineConsumer oc;
    TestFilter* filter = enable_test_filter(oc.consumer);
    RT_Message m;
    m.set_tag(5);
    filter->produce_msg(m);
    ASSERT_EQ(oc.engine.m_produced_messages.size(), 1u);
    const std::string name = oc.engine.m_produced_messages.front().get()->mb_rep->m_originator_id;
    EXPECT_EQ(name, typeid(TestFilter).name());
    // In libstdc++ the raw name held by a type_info may begin with '*', which name() skips, so the
    // stored filter name must not show it.
    EXPECT_NE(name[0], '*');
}

}  // namespace
