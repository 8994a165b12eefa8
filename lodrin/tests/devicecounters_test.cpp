#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include <prometheus/text_serializer.h>

#include <gtest/gtest.h>

#include "enginetestutil.h"
#include "liblodrin/deviceregistry.h"
#include "liblodrin/pushinterface.priv.h"
#include "metrics.h"

using namespace Lodrin;
using namespace EngineTest;

namespace {

// Variable 1 feeds a change tag allowed two values an hour; variable 2 is a string of at most 3.
const char* const kConfig = R"({"config":"c","devices":[
 {"id":"d1","protocol":"custom","key":"custkey1","variables":[
   {"id":1,"address":"a","typeDesc":"int32"},{"id":2,"address":"s","typeDesc":"str","maxStringLength":3}],
  "tags":[{"id":1,"variable":1,"interval":1800000,"stableValue":true}]},
 {"id":"d2","protocol":"custom","key":"custkey2","variables":[{"id":1,"address":"a","typeDesc":"int32"}]}]})";

// The sum of the counts N in every "<marker>N" of the text.
uint64_t noticed(const std::string& text, const std::string& marker) {
    uint64_t sum = 0;
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        sum += std::stoull(text.substr(at + marker.size()));
    }
    return sum;
}

const Fenlo::DeviceCounterSnapshot& of(const std::vector<Fenlo::DeviceCounterSnapshot>& all,
                                       const std::string& id) {
    for (const auto& snapshot : all) {
        if (snapshot.device == id) {
            return snapshot;
        }
    }
    throw std::runtime_error("no counters for " + id);
}

class DeviceCountersTest : public testing::Test {
protected:
    void SetUp() override {
        registry_ = std::make_shared<DeviceRegistry>(5, 100, [this] { return clock_; });
        registry_->loadConfig(kConfig);
        context_.registry = registry_.get();
        // Every value a millisecond of its own, so none waits for the clock.
        context_.clock = [this] { return ++clock_; };
        ASSERT_EQ(handlePushLine(context_, session_, "DEVC d1 custkey1"), PushLineOutcome::KEEP);
    }

    // One line per read, as a client that sends one and waits.
    void push(const std::string& line) {
        handlePushLine(context_, session_, line);
        session_.flushValues();
    }

    uint64_t clock_ = 1000;
    std::shared_ptr<DeviceRegistry> registry_;
    PushLineContext context_;
    PushSession session_;
};

}  // namespace

// What the input queues drop is what their notices sum up; refused values are not taken.
TEST_F(DeviceCountersTest, CountTakenRefusedAndDroppedValuesAsTheNoticesDo) {
    const uint64_t over = 25;
    LogCapture log;
    for (uint64_t i = 0; i < ProcessorBase::kInputMax + over; ++i) {
        push("1=" + std::to_string(i));
    }
    push("1=x");
    push("2=long");
    push("9=1");
    session_.drops->flush();
    const auto counters = of(registry_->counterSnapshot(), "d1");
    EXPECT_EQ(counters.accepted, ProcessorBase::kInputMax + over);
    EXPECT_EQ(counters.refused, 3u);
    EXPECT_EQ(noticed(log.text(), "input of device d1 full, dropped the oldest "), over);
    EXPECT_EQ(counters.dropped[static_cast<size_t>(Fenlo::DropReason::FULL_QUEUE)], over);
    EXPECT_EQ(counters.droppedTotal(), over);
    EXPECT_EQ(counters.inputQueueDepth, 3 * ProcessorBase::kInputMax);
    EXPECT_EQ(of(registry_->counterSnapshot(), "d2").accepted, 0u);

    Fenlo::MetricsSources sources;
    sources.engine.devices = registry_->counterSnapshot();
    std::ostringstream text;
    prometheus::TextSerializer().Serialize(text, Fenlo::MetricFamilies(sources));
    EXPECT_NE(text.str().find("\nfenlo_values_dropped_total{device=\"d1\",reason=\"full_queue\"} 25\n"),
              std::string::npos)
        << text.str();
}

// The hourly limit's drops too; and the counts go on over a new configuration with the device.
TEST_F(DeviceCountersTest, CountHourlyLimitDropsAndKeepThemOverAReload) {
    LogCapture log;
    for (int i = 0; i < 7; ++i) {
        push("1=" + std::to_string(i % 2));
    }
    registry_->processRound(clock_);
    registry_->loadConfig(kConfig);
    const auto counters = of(registry_->counterSnapshot(), "d1");
    // 0 and 1 are taken; after them every 0 is refused and every 1 repeats the last value taken.
    EXPECT_EQ(noticed(log.text(), "at their hourly limit, dropped "), 3u);
    EXPECT_EQ(counters.dropped[static_cast<size_t>(Fenlo::DropReason::HOURLY_LIMIT)], 3u);
    EXPECT_EQ(counters.accepted, 7u);
    EXPECT_EQ(counters.inputQueueDepth, 0u);
}

// The totals grow by what came within the last minute; a device gone takes its counts along.
TEST(RateWindow, SaysWhatTheTotalsGrewByOverTheLastMinute) {
    RateWindow window;
    uint64_t accepted = 0;
    uint64_t delivered = 0;
    window.sample(0, 100, 50);
    EXPECT_FALSE(window.lastMinute(accepted, delivered));
    window.sample(500, 200, 50);  // within the sampling interval: skipped
    window.sample(30000, 400, 350);
    ASSERT_TRUE(window.lastMinute(accepted, delivered));
    EXPECT_EQ(accepted, 300u);
    EXPECT_EQ(delivered, 300u);
    for (uint64_t t = 31000; t <= 100000; t += 1000) {
        window.sample(t, 400 + (t - 30000) / 100, 350);
    }
    ASSERT_TRUE(window.lastMinute(accepted, delivered));
    EXPECT_EQ(accepted, 600u);
    EXPECT_EQ(delivered, 0u);
    window.sample(101000, 10, 0);
    ASSERT_TRUE(window.lastMinute(accepted, delivered));
    EXPECT_EQ(accepted, 0u);
}
