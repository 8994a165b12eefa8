/*
 * Supplies what the processors share: rounding times up to a window, throttled reports of dropped
 * entries, and the gathering of values into points. addToPoint_ hands on an older open point,
 * starts a new one if none is open and puts the value in; pushOutput_ queues finished points and
 * passes overflow to the drop reporter.
 */
#include "liblodrin/processorbase.h"

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "logger.h"

namespace Lodrin {

uint64_t roundUp(uint64_t t, uint64_t m) {
    if (m == 0) {
        throw std::invalid_argument("0 < mod");
    }
    // With t 420000 and m 300000 the remainder is 120000, so 180000 is added to reach 600000.
    const uint64_t r = t % m;
    return r == 0 ? t : t + (m - r);
}

namespace {

// Shared by the reporters of the whole process, hence atomic.
std::atomic<uint64_t> g_reportInterval{DropReporter::kReportInterval};

uint64_t steadyMilliseconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

DropReporter::DropReporter(const std::string& what)
    : format_([what](uint64_t pending, uint64_t total) {
          return what + " full, dropped the oldest " + std::to_string(pending) +
                 (pending == 1 ? " entry" : " entries") + " (" + std::to_string(total) + " in all)";
      }) {}

void DropReporter::setReportInterval(uint64_t milliseconds) {
    g_reportInterval = milliseconds != 0 ? milliseconds : kReportInterval;
}

uint64_t DropReporter::reportInterval() {
    return g_reportInterval;
}

void DropReporter::dropped(uint64_t count) {
    if (count == 0) {
        return;
    }
    pending_ += count;
    total_ += count;
    // Counters are updated with each drop; only the log line is held back.
    if (counters_) {
        counters_->dropped(reason_, count);
    }
    const uint64_t now = steadyMilliseconds();
    // The flag lets the first drop through even when the steady clock still reads less than one
    // interval.
    if (!reported_ || now >= lastReport_ + g_reportInterval) {
        report_(now);
    }
}

void DropReporter::poll() {
    if (pending_ == 0) {
        return;
    }
    const uint64_t now = steadyMilliseconds();
    // Needs no such flag: the first drop was reported at once, so anything pending here follows an
    // earlier report.
    if (now >= lastReport_ + g_reportInterval) {
        report_(now);
    }
}

void DropReporter::flush() {
    if (pending_ != 0) {
        report_(steadyMilliseconds());
    }
}

void DropReporter::report_(uint64_t now) {
    Fenlo::LogNotice(format_(pending_, total_));
    pending_ = 0;
    lastReport_ = now;
    reported_ = true;
}

ProcessorBase::ProcessorBase() : input_(std::make_shared<InputQueue>(kInputMax)) {}

ProcessorBase::~ProcessorBase() = default;

ProcessorPointBase::ProcessorPointBase(const std::string& what)
    : output_(std::make_shared<PointQueue>()), drops_(what) {}

void ProcessorPointBase::pushOutput_(PointPtr point, uint64_t) {
    pushed_ = true;
    if (output_->push(std::move(point))) {
        drops_.dropped();
    }
}

void ProcessorPointBase::flushBefore_(uint64_t t) {
    // Values with the point's own time still join it, and so does one stamped earlier.
    if (current_ && current_->time < t) {
        const uint64_t time = current_->time;
        // Taken before the point is moved away; startPoint_ reserves this much for the next one.
        lastSize_ = current_->values.size();
        pushOutput_(std::move(current_), time);
        current_.reset();
    }
}

void ProcessorPointBase::startPoint_(uint64_t time) {
    current_ = std::make_shared<Point>(time);
    current_->values.reserve(lastSize_);
    hint_ = 0;
}

void ProcessorPointBase::addToPoint_(const TimedPointValue& value) {
    flushBefore_(value.timestamp);
    if (!current_) {
        startPoint_(value.timestamp);
    }
    putValue_(value);
}

}  // namespace Lodrin
