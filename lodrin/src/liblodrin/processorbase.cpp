#include "liblodrin/processorbase.h"

#include <stdexcept>

#include "logger.h"

namespace Lodrin {

uint64_t roundUp(uint64_t t, uint64_t m) {
    if (m == 0) {
        throw std::invalid_argument("0 < mod");
    }
    const uint64_t r = t % m;
    return r == 0 ? t : t + (m - r);
}

void DropReporter::dropped(uint64_t now) {
    ++pending_;
    ++total_;
    if (total_ != 1 && now < lastReport_ + kReportInterval) {
        return;
    }
    Fenlo::LogNotice(what_ + " full, dropped the oldest " + std::to_string(pending_) +
                     (pending_ == 1 ? " entry" : " entries") + " (" + std::to_string(total_) + " in all)");
    pending_ = 0;
    lastReport_ = now;
}

ProcessorBase::ProcessorBase() : input_(std::make_shared<InputQueue>(kInputMax)) {}

ProcessorBase::~ProcessorBase() = default;

ProcessorPointBase::ProcessorPointBase(const std::string& what)
    : output_(std::make_shared<PointQueue>()), drops_(what) {}

void ProcessorPointBase::pushOutput_(PointPtr point, uint64_t now) {
    if (output_->push(std::move(point))) {
        drops_.dropped(now);
    }
}

void ProcessorPointBase::flushBefore_(uint64_t t) {
    if (current_ && current_->time < t) {
        const uint64_t time = current_->time;
        pushOutput_(std::move(current_), time);
        current_.reset();
    }
}

void ProcessorPointBase::addToPoint_(const TimedPointValue& value) {
    flushBefore_(value.timestamp);
    if (!current_) {
        current_ = std::make_shared<Point>(value.timestamp);
    }
    current_->addValue(value, true);
}

}  // namespace Lodrin
