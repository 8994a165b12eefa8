#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "liblodrin/devicecounters.h"
#include "liblodrin/point.h"
#include "liblodrin/pointvalue.h"
#include "liblodrin/queuelockfreeautodel.h"
#include "liblodrin/queuethreadsafe.h"

namespace Lodrin {

using InputQueue = queue_lockfree_autodel<TimedPointValue>;
using PointQueue = queue_threadsafe<PointPtr>;

// t when it is a multiple of m, else the next multiple of m above t; m must be positive.
uint64_t roundUp(uint64_t t, uint64_t m);

// Counts what was dropped and reports it at notice: the first drop at once, later ones summed up at
// most once per report interval (a minute), so a consumer that stays away cannot flood the log. The
// owner polls it regularly and the sum is reported once the interval has passed even when no drop
// follows; what is still pending is reported when the reporter ends. Times are the steady clock's.
class DropReporter {
public:
    // Formats the line from the drops since the last report and those in all.
    using Formatter = std::function<std::string(uint64_t pending, uint64_t total)>;

    // what names a queue: "WHAT full, dropped the oldest N entries (M in all)".
    explicit DropReporter(const std::string& what);
    explicit DropReporter(Formatter format) : format_(std::move(format)) {}
    DropReporter(const DropReporter&) = delete;
    DropReporter& operator=(const DropReporter&) = delete;
    ~DropReporter() { flush(); }

    // Every drop from now on is counted into the device's counters under the reason as well.
    void countInto(DeviceCountersPtr counters, Fenlo::DropReason reason) {
        counters_ = std::move(counters);
        reason_ = reason;
    }
    void dropped(uint64_t count = 1);
    // Reports what is pending once the interval since the last report has passed.
    void poll();
    // Reports what is pending now.
    void flush();
    uint64_t pending() const { return pending_; }
    uint64_t total() const { return total_; }

    static constexpr uint64_t kReportInterval = 60000;
    // Process-wide, in milliseconds (0 restores the default); tests shorten it.
    static void setReportInterval(uint64_t milliseconds);
    static uint64_t reportInterval();

private:
    void report_(uint64_t now);

    Formatter format_;
    DeviceCountersPtr counters_;
    Fenlo::DropReason reason_ = Fenlo::DropReason::FULL_QUEUE;
    uint64_t pending_ = 0;
    uint64_t total_ = 0;
    uint64_t lastReport_ = 0;
    bool reported_ = false;
};

// One processing step of a device chain, fed through its own input queue and run every registry round.
class ProcessorBase {
public:
    ProcessorBase();
    virtual ~ProcessorBase();
    ProcessorBase(const ProcessorBase&) = delete;
    ProcessorBase& operator=(const ProcessorBase&) = delete;

    // Drains the input queue; now is the engine time of the round (0 skips the end-of-round work).
    virtual void process(uint64_t now, bool enabled) = 0;

    const std::shared_ptr<InputQueue>& input() const { return input_; }
    // Nothing to do until a value comes: the input is empty and nothing waits for time to pass (an
    // open point or interval, a deadline, a drop not reported yet). The registry leaves an idle chain
    // out of its rounds until its input takes a value.
    virtual bool idle() const { return false; }

    // Values an input queue holds at most for its producers (and as many again its processor took
    // and has not come to): more than a round takes at full speed, few enough that a flood of pushed
    // values while a round is held up costs megabytes, not all memory.
    static constexpr size_t kInputMax = 65536;

protected:
    std::shared_ptr<InputQueue> input_;
};

// A processor that gathers values into points and hands them on through its output queue.
class ProcessorPointBase : public ProcessorBase {
public:
    // what names the output in the line that reports dropped points.
    explicit ProcessorPointBase(const std::string& what);

    const std::shared_ptr<PointQueue>& output() const { return output_; }
    // Length limit of the output queue; a push beyond it drops the oldest point (0 = unlimited).
    void setOutputLimit(size_t limit) { output_->setMaxSize(limit); }
    // Hands on the point being gathered, whatever its time: the chain ends, and a value stamped
    // ahead of the clock would otherwise never see its point leave.
    void finish() { flushBefore_(UINT64_MAX); }
    // Whether a point went out since the last call: the registry tells the transmission from it.
    // Drops of the output count as the device's full-queue drops.
    void countDropsInto(DeviceCountersPtr counters) {
        drops_.countInto(std::move(counters), Fenlo::DropReason::FULL_QUEUE);
    }
    bool idle() const override { return input_->empty() && !current_ && drops_.pending() == 0; }
    bool takePushed() {
        const bool pushed = pushed_;
        pushed_ = false;
        return pushed;
    }

protected:
    // Pushes the current point when it is older than t.
    void flushBefore_(uint64_t t);
    // Adds a value to the current point, starting a new one at the value's time when needed.
    void addToPoint_(const TimedPointValue& value);
    // Starts the current point, with room for as many values as the last one had.
    void startPoint_(uint64_t time);
    // Adds a value to the current point or replaces the one of its ID there.
    void putValue_(const PointValue& value) { current_->values.insertOrAssign(value, hint_); }
    void pushOutput_(PointPtr point, uint64_t now);

    std::shared_ptr<PointQueue> output_;
    PointPtr current_;
    DropReporter drops_;

private:
    bool pushed_ = false;
    size_t hint_ = 0;
    size_t lastSize_ = 0;
};

}  // namespace Lodrin
