#include "liblodrin/processorhistorical.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "liblodrin/evaluatoraggregator.h"
#include "liblodrin/evaluatorexpression.h"
#include "liblodrin/evaluatorvaluecompat.h"
#include "logger.h"

namespace Lodrin {

using Evaluator::Value;

namespace {

// Values a rate-limited tag logged in its current window.
struct WindowCount {
    uint64_t end = 0;
    uint32_t count = 0;
};

// Whether roundUp(t, m) is end, a multiple of m known from an earlier time: no division.
bool inSlotEnding(uint64_t t, uint64_t m, uint64_t end) {
    return t <= end && end - t < m;
}

// Whether a change or trigger tag may log one more value at time t, counting it when so. The window
// is the hour holding maxValuesPerHour values; an interval above an hour has no whole value per hour,
// so its window is the interval itself, holding one value.
bool takeFromLimit(const DeviceTag& tag, WindowCount& window, uint64_t t) {
    if (tag.maxValuesPerHour < 0) {
        return true;
    }
    const bool longInterval =
        static_cast<uint64_t>(std::max<int32_t>(tag.interval, 0)) > ProcessorHistorical::kHour;
    const uint64_t length = longInterval ? static_cast<uint64_t>(tag.interval) : ProcessorHistorical::kHour;
    const uint32_t limit = longInterval ? 1 : static_cast<uint32_t>(tag.maxValuesPerHour);
    if (!inSlotEnding(t, length, window.end)) {
        const uint64_t end = roundUp(t, length);
        if (end != window.end) {
            window.end = end;
            window.count = 0;
        }
    }
    if (window.count >= limit) {
        return false;
    }
    ++window.count;
    return true;
}

}  // namespace

class ProcessorHistoricalPriv {
public:
    // Collects one value per tag from the moment its formula becomes true.
    struct Trigger {
        enum State : int { INITIAL = 0, IDLE = 1, COLLECTING = 2, DONE = 3 };

        explicit Trigger(Evaluator::Formula tokens)
            : formula(std::move(tokens)),
              values(formula.variableIds().size()),
              slots(formula.variableIds().size(), nullptr),
              collecting(std::make_shared<Point>()) {}

        int state = INITIAL;
        Evaluator::CompiledFormula formula;
        // The variable map by the formula's slots; a slot is null until its variable had a value.
        std::vector<Value> values;
        std::vector<const Value*> slots;
        PointPtr collecting;
        std::vector<std::shared_ptr<DeviceTag>> tags;
        std::map<uint16_t, bool> logged;
        std::map<uint16_t, WindowCount> counts;
    };
    using TriggerPtr = std::shared_ptr<Trigger>;

    // What the processor keeps of one interval or change tag.
    struct TagState {
        // The tag and the type of its variable, for the values its intervals close with.
        std::shared_ptr<DeviceTag> tag;
        uint32_t variableType = PVT_UNK;
        // The aggregator of the interval the tag's last value went to, in the bucket ending at openEnd;
        // null once that bucket closed. Values of the same interval reach it without a lookup.
        Evaluator::Aggregator* open = nullptr;
        uint64_t openEnd = 0;
        // The last value logged (change tags compare with it) and the window of the hourly limit.
        bool hasLast = false;
        TimedPointValue last;
        WindowCount count;
        // Whether last came after the last takeNewTagValues.
        bool unsampled = false;
    };

    // What one variable's value feeds, resolved once at construction.
    struct Route {
        std::vector<std::pair<TriggerPtr, int>> triggers;  // trigger and the variable's slot in it
        std::vector<std::shared_ptr<DeviceTag>> tags;      // in configuration order
        std::vector<Trigger*> tagTriggers;                 // per tag: the trigger it belongs to, or null
        std::vector<TagState*> tagStates;                  // per tag: its state
    };

    ProcessorHistoricalPriv(ProcessorHistorical& q, DevicePtr device)
        : q_(q),
          device(std::move(device)),
          limited([id = this->device->id](uint64_t pending, uint64_t total) {
              return "ProcessorHistorical: Change tags of device " + id + " at their hourly limit, dropped " +
                     std::to_string(pending) + (pending == 1 ? " value" : " values") + " (" +
                     std::to_string(total) + " in all)";
          }) {}

    void processValue_(TimedPointValue& value, bool chattr);
    void tagStep_(const DeviceTag& tag, TagState& state, const TimedPointValue& value);
    void closeIntervals_(uint64_t t);
    void changeStep_(const DeviceTag& tag, TagState& state, const TimedPointValue& value);
    TagState& stateOf(uint16_t tagId);
    void triggerVariableStep_(Trigger& trigger, int slot, const TimedPointValue& value);
    void triggerTagStep_(Trigger& trigger, const DeviceTag& tag, const TimedPointValue& value);
    void finish_(Trigger& trigger, int state, uint64_t now);

    ProcessorHistorical& q_;
    std::unordered_map<uint16_t, Route> routes;
    // routes by variable ID, null for those without one: a lookup per value without hashing, at
    // eight bytes per ID up to the highest routed one.
    std::vector<const Route*> routeOf;
    std::map<uint16_t, TriggerPtr> triggerOfTag;
    // Aggregators of the open intervals by the interval's end, then by tag; a node stays where it is
    // until its bucket closes, so a tag's state may point at its aggregator.
    std::map<uint64_t, std::map<uint16_t, Evaluator::Aggregator>> buckets;
    std::map<uint16_t, TagState> tagStates;
    DevicePtr device;
    // Values of change tags refused by their hourly limit.
    DropReporter limited;
};

void ProcessorHistorical::countDropsInto(const DeviceCountersPtr& counters) {
    ProcessorPointBase::countDropsInto(counters);
    d_->limited.countInto(counters, Fenlo::DropReason::HOURLY_LIMIT);
}

ProcessorHistorical::ProcessorHistorical(DevicePtr device)
    : ProcessorPointBase("ProcessorHistorical: Output queue of device " + device->id),
      d_(std::make_unique<ProcessorHistoricalPriv>(*this, device)) {
    std::map<std::string, ProcessorHistoricalPriv::TriggerPtr> byFormula;
    for (const auto& entry : device->tags()) {
        const auto& tag = entry.second;
        if (tag->logEvent != DeviceTag::LOG_EVENT_TRIGGER) {
            continue;
        }
        auto& trigger = byFormula[tag->trigger];
        if (!trigger) {
            try {
                trigger =
                    std::make_shared<ProcessorHistoricalPriv::Trigger>(Evaluator::tokenize(tag->trigger));
            } catch (const Evaluator::RuntimeError& e) {
                // The registry refuses such tags; one built by hand is logged and left out.
                Fenlo::LogErr("Error while calculating value for trigger of tag " + std::to_string(tag->id) +
                              ": " + e.what());
                byFormula.erase(tag->trigger);
                continue;
            }
            const auto& ids = trigger->formula.variableIds();
            for (size_t slot = 0; slot < ids.size(); ++slot) {
                d_->routes[ids[slot]].triggers.emplace_back(trigger, static_cast<int>(slot));
            }
        }
        d_->triggerOfTag[tag->id] = trigger;
        trigger->tags.push_back(tag);
    }
    for (const auto& entry : device->variables()) {
        auto range = device->tagsOf(entry.first);
        for (auto it = range.first; it != range.second; ++it) {
            auto& route = d_->routes[entry.first];
            route.tags.push_back(it->second);
            auto& state = d_->tagStates[it->second->id];
            state.tag = it->second;
            state.variableType = entry.second->type;
            route.tagStates.push_back(&state);
            // Resolved here, as a lookup per value and tag would be.
            auto trigger = d_->triggerOfTag.find(it->second->id);
            route.tagTriggers.push_back(trigger != d_->triggerOfTag.end() ? trigger->second.get() : nullptr);
        }
    }
    for (const auto& entry : d_->routes) {
        if (entry.first >= d_->routeOf.size()) {
            d_->routeOf.resize(size_t(entry.first) + 1, nullptr);
        }
        d_->routeOf[entry.first] = &entry.second;
    }
}

ProcessorHistorical::~ProcessorHistorical() = default;

bool ProcessorHistorical::idle() const {
    if (!ProcessorPointBase::idle() || !d_->buckets.empty() || d_->limited.pending() != 0) {
        return false;
    }
    for (const auto& entry : d_->triggerOfTag) {
        if (entry.second->state == ProcessorHistoricalPriv::Trigger::COLLECTING) {
            return false;
        }
    }
    return true;
}

void ProcessorHistorical::process(uint64_t now, bool enabled) {
    const bool chattr = Fenlo::IsLogLevelEnabled(9);
    TimedPointValue value;
    // A value makes at most one point, give or take the few that closing an interval or a trigger
    // adds: taking no more values than half the free room of the output keeps its limit from dropping
    // points while the storage holds back. The values left wait in the input, whose fill stops the
    // pushing clients.
    size_t budget = SIZE_MAX;
    if (const size_t limit = output_->maxSize()) {
        const size_t used = output_->size();
        budget = used < limit / 2 ? limit / 2 - used : 0;
    }
    bool left = false;
    for (;; --budget) {
        if (budget == 0) {
            left = !input_->empty();
            break;
        }
        if (!input_->pop(value)) {
            break;
        }
        if (chattr) {
            Fenlo::LogChattr("ProcessorHistorical: Popped value for variable #" + std::to_string(value.id) +
                             ": " + value.toText() + " @" + std::to_string(value.timestamp));
        }
        if (!enabled) {
            if (chattr) {
                Fenlo::LogChattr("ProcessorHistorical: HT disabled, dropped");
            }
            continue;
        }
        try {
            d_->processValue_(value, chattr);
        } catch (const std::exception& e) {
            Fenlo::LogErr("ProcessorHistorical: Cannot process value for variable #" +
                          std::to_string(value.id) + ": " + e.what());
        }
    }
    // With values left the round's end would close intervals and triggers before values stamped
    // earlier were seen; it waits for the round that takes the rest.
    if (now != 0 && !left) {
        try {
            for (auto& entry : d_->triggerOfTag) {
                auto& trigger = *entry.second;
                if (trigger.state == ProcessorHistoricalPriv::Trigger::COLLECTING &&
                    trigger.collecting->time + kTriggerTimeout < now) {
                    d_->finish_(trigger, ProcessorHistoricalPriv::Trigger::DONE, now);
                }
            }
            d_->closeIntervals_(now);
            flushBefore_(now);
        } catch (const std::exception& e) {
            Fenlo::LogErr(std::string("ProcessorHistorical: Cannot end round: ") + e.what());
        }
    }
    drops_.poll();
    d_->limited.poll();
    if (chattr) {
        Fenlo::LogChattr("ProcessorHistorical: Buffer empty");
    }
}

void ProcessorHistoricalPriv::processValue_(TimedPointValue& value, bool chattr) {
    const Route* route = value.id < routeOf.size() ? routeOf[value.id] : nullptr;
    if (!route) {
        return;
    }
    for (auto& trigger : route->triggers) {
        triggerVariableStep_(*trigger.first, trigger.second, value);
    }
    const auto& tags = route->tags;
    for (size_t i = 0; i < tags.size(); ++i) {
        const auto& tag = tags[i];
        value.id = tag->id;
        if (chattr) {
            Fenlo::LogChattr("ProcessorHistorical: Popped value for tag #" + std::to_string(tag->id) + ": " +
                             value.toText() + " @" + std::to_string(value.timestamp));
        }
        if (Trigger* trigger = route->tagTriggers[i]) {
            triggerTagStep_(*trigger, *tag, value);
        } else {
            tagStep_(*tag, *route->tagStates[i], value);
        }
    }
}

void ProcessorHistorical::takeNewTagValues(const std::function<void(const TimedPointValue&)>& take) {
    for (auto& entry : d_->tagStates) {
        auto& state = entry.second;
        if (state.unsampled) {
            state.unsampled = false;
            take(state.last);
        }
    }
}

ProcessorHistoricalPriv::TagState& ProcessorHistoricalPriv::stateOf(uint16_t tagId) {
    return tagStates[tagId];
}

void ProcessorHistoricalPriv::tagStep_(const DeviceTag& tag, TagState& state, const TimedPointValue& value) {
    closeIntervals_(value.timestamp);
    if (tag.stableValue) {
        changeStep_(tag, state, value);
        return;
    }
    const uint64_t interval = static_cast<uint64_t>(tag.interval);
    if (!state.open || !inSlotEnding(value.timestamp, interval, state.openEnd)) {
        const uint64_t bucket = roundUp(value.timestamp, interval);
        auto& aggregators = buckets[bucket];
        auto it = aggregators.find(tag.id);
        if (it == aggregators.end()) {
            it = aggregators.emplace(tag.id, Evaluator::Aggregator(tag.aggregator, tag.aggregatorArgument))
                     .first;
        }
        state.open = &it->second;
        state.openEnd = bucket;
    }
    state.open->add(Evaluator::toValue(value));
}

void ProcessorHistoricalPriv::closeIntervals_(uint64_t t) {
    while (!buckets.empty() && buckets.begin()->first < t) {
        const uint64_t end = buckets.begin()->first;
        auto aggregators = std::move(buckets.begin()->second);
        buckets.erase(buckets.begin());
        for (const auto& entry : aggregators) {
            const uint16_t tagId = entry.first;
            TagState& state = stateOf(tagId);
            if (state.open == &entry.second) {
                state.open = nullptr;
            }
            Value result;
            try {
                result = entry.second.result();
            } catch (const std::exception& e) {
                Fenlo::LogErr("Aggregator failed for tag #" + std::to_string(tagId) + ": " + e.what());
                continue;
            }
            if (result.getType() == Evaluator::Type::UNKNOWN) {
                Fenlo::LogDebug(__FILE__, __LINE__, "preProcessUnstableValue_",
                                "Aggregator returned UNKNOWN for tag #" + std::to_string(tagId));
                continue;
            }
            // Set for every tag a variable's values reach, so for every tag with an interval.
            const DeviceTag* tag = state.tag.get();
            if (!tag) {
                Fenlo::LogDebug(__FILE__, __LINE__, "preProcessUnstableValue_",
                                "Dropping value for unregistered tag #" + std::to_string(tagId));
                continue;
            }
            if (result.getType() != Evaluator::toValueType(state.variableType)) {
                Fenlo::LogDebug(
                    __FILE__, __LINE__, "preProcessUnstableValue_",
                    "Aggregator returned invalid type for variable #" + std::to_string(tag->variable));
                continue;
            }
            changeStep_(*tag, state,
                        Evaluator::toPointValue(result, Evaluator::bitWidth(state.variableType), tagId, end));
        }
    }
}

void ProcessorHistoricalPriv::changeStep_(const DeviceTag& tag, TagState& state,
                                          const TimedPointValue& value) {
    if (!tag.stableValue) {
        q_.addToPoint_(value);
        // Once per interval, not per value.
        state.last = value;
        state.hasLast = true;
        state.unsampled = true;
        return;
    }
    if (state.hasLast && state.last == value) {
        return;
    }
    if (!takeFromLimit(tag, state.count, value.timestamp)) {
        limited.dropped();
        return;
    }
    q_.addToPoint_(value);
    state.last = value;
    state.hasLast = true;
    state.unsampled = true;
}

void ProcessorHistoricalPriv::triggerVariableStep_(Trigger& trigger, int slot, const TimedPointValue& value) {
    trigger.values[slot] = Evaluator::toValue(value);
    trigger.slots[slot] = &trigger.values[slot];
    bool result = false;
    try {
        // Null while a variable it comes to has no value yet: the trigger waits, silently.
        const Value* value = trigger.formula.tryEvaluate(trigger.slots.data());
        if (value == nullptr) {
            return;
        }
        result = value->getType() == Evaluator::Type::BOOL ? value->rawBool() : value->asBool();
    } catch (const Evaluator::RuntimeError& e) {
        Fenlo::LogErr("Error while calculating value for trigger " + std::to_string(value.id) + ": " +
                      e.what());
        return;
    }
    if (result) {
        if (trigger.state == Trigger::INITIAL || trigger.state == Trigger::IDLE) {
            trigger.state = Trigger::COLLECTING;
            trigger.collecting->time = value.timestamp;
        }
    } else if (trigger.state == Trigger::COLLECTING) {
        finish_(trigger, Trigger::IDLE, value.timestamp);
    } else if (trigger.state == Trigger::DONE) {
        trigger.state = Trigger::IDLE;
    }
}

void ProcessorHistoricalPriv::triggerTagStep_(Trigger& trigger, const DeviceTag& tag,
                                              const TimedPointValue& value) {
    if (trigger.state != Trigger::COLLECTING) {
        return;
    }
    bool& logged = trigger.logged.emplace(tag.id, false).first->second;
    if (logged) {
        return;
    }
    // Taken or refused, the tag has had its one value of this activation, so a refused tag is
    // reported once per activation rather than for every value that follows.
    logged = true;
    if (takeFromLimit(tag, trigger.counts[tag.id], value.timestamp)) {
        trigger.collecting->addValue(value, false);
        TagState& state = stateOf(tag.id);
        state.last = value;
        state.hasLast = true;
        state.unsampled = true;
        if (trigger.logged.size() == trigger.tags.size()) {
            finish_(trigger, Trigger::DONE, value.timestamp);
        }
    } else {
        Fenlo::LogInfo("Too many values logged already.");
    }
}

void ProcessorHistoricalPriv::finish_(Trigger& trigger, int state, uint64_t now) {
    if (!trigger.collecting->values.empty()) {
        q_.pushOutput_(std::move(trigger.collecting), now);
    }
    trigger.state = state;
    trigger.logged.clear();
    trigger.collecting = std::make_shared<Point>();
}

}  // namespace Lodrin
