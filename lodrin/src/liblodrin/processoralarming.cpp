/*
 * Turns timed variable values into alarm transitions. process() first ends delays whose deadline
 * lies before a value's timestamp, then handleValue_ offers the value to the alarms whose formula
 * names the variable, and evaluate_ runs the formula. A boolean alarm passes the outcome to
 * processEvent_, which moves a stack of at most three sub-states: NORMAL or ALARM at the bottom,
 * DELAY above it, RESET_DELAY on top. toggle_ swaps the bottom state and emits a transition; other
 * alarm types emit an occurrence per evaluated value. Each push or pop calls stackChanged_, which
 * keeps the two deadline sets in step with the stacks.
 */
#include "liblodrin/processoralarming.h"

#include <cryptopp/osrng.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "liblodrin/evaluatorexpression.h"
#include "liblodrin/evaluatorvaluecompat.h"
#include "logger.h"

namespace Lodrin {

using Evaluator::Value;

// UNKNOWN marks a free stack slot. NORMAL and ALARM live at level 0, DELAY at level 1 and
// RESET_DELAY at level 2; push() enforces this.
enum SubStateType : int { UNKNOWN = 0, NORMAL = 1, ALARM = 2, DELAY = 3, RESET_DELAY = 4 };
enum AlarmEvent : int {
    RECEIVED_NORMAL_VALUE = 1,
    RECEIVED_ALARM_VALUE = 2,
    RECEIVED_DELAY_END = 3,
    RECEIVED_RESET_DELAY_END = 4
};

namespace {

const char* subStateName(int type) {
    switch (type) {
        case UNKNOWN:
            return "UNKNOWN";
        case NORMAL:
            return "NORMAL";
        case ALARM:
            return "ALARM";
        case DELAY:
            return "DELAY";
        case RESET_DELAY:
            return "RESET_DELAY";
    }
    return "NOT_IMPLEMENTED_STATE";
}

const char* eventName(int event) {
    switch (event) {
        case RECEIVED_NORMAL_VALUE:
            return "RECEIVED_NORMAL_VALUE";
        case RECEIVED_ALARM_VALUE:
            return "RECEIVED_ALARM_VALUE";
        case RECEIVED_DELAY_END:
            return "RECEIVED_DELAY_END";
        case RECEIVED_RESET_DELAY_END:
            return "RECEIVED_RESET_DELAY_END";
    }
    return "NOT_IMPLEMENTED_EVENT";
}

// Broken stack invariants are programming errors; they end the value's processing with a log line
// instead of taking the process down.
void check(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(std::string("Alarm state invariant failed: ") + what);
    }
}

}  // namespace

// At most a number of occurrences per aligned window of engine time.
struct RateLimiter {
    void update(uint64_t t) {
        // Most values fall into the window of the one before: no division then.
        if (t <= windowEnd && windowEnd - t < ProcessorAlarming::kRateLimitPeriod) {
            return;
        }
        // A window is named by its end and includes it: times 300001 to 600000 all round up to
        // 600000, and 600001 opens the next window with a count of zero.
        const uint64_t w = roundUp(t, ProcessorAlarming::kRateLimitPeriod);
        if (w != windowEnd) {
            windowEnd = w;
            count = 0;
        }
    }
    bool limited() const { return armed && count >= ProcessorAlarming::kRateLimitMax; }

    // Cleared by toggle_ when a boolean alarm starts and set again when it ends. While the alarm
    // stands its values must get through even with the count at the limit, or its return to normal
    // would be missed. Alarms of other types leave it set.
    bool armed = true;
    uint64_t windowEnd = 0;
    uint32_t count = 0;
};

// The watch over one alarm: the values its formula saw and its sub-state stack.
class ProcessorAlarmingState {
public:
    // start is the engine time of the push, deadline that time plus the duration, or 0 when the
    // sub-state has no duration.
    struct SubState {
        int type = UNKNOWN;
        uint64_t start = 0;
        uint64_t deadline = 0;
    };
    static constexpr uint8_t kEmpty = 255;

    // The members are initialised in declaration order, and each needs the one before: the formula
    // reads the tokens through this->alarm, as the parameter has been moved from by then, and
    // slots and entries take their size from the formula.
    ProcessorAlarmingState(std::shared_ptr<DeviceAlarm> alarm,
                           std::function<void(ProcessorAlarmingState&)> onChange)
        : alarm(std::move(alarm)),
          stackChanged(std::move(onChange)),
          formula(this->alarm->tokens),
          slots(formula.variableIds().size(), nullptr),
          entries(slots.size(), nullptr) {}

    bool empty() const { return stateStackIdx_ == kEmpty; }
    // Must not be called on an empty stack: the index is then 255, far outside the three slots.
    const SubState& top() const { return stateStack_[stateStackIdx_]; }
    // Works for levels above the top too: pop() resets the slot it leaves, so such a level reads
    // as UNKNOWN and callers can test entry(1) for a pending delay without looking at the index.
    const SubState& entry(int i) const { return stateStack_[i]; }

    void push(int type, int64_t duration) {
        const int idx = empty() ? 0 : stateStackIdx_ + 1;
        check(idx <= 2, "stack index above 2");
        // Each level takes its own types only, so the level tells the role of a sub-state and the
        // two deadline sets can be derived from levels 1 and 2.
        check((idx == 0 && (type == NORMAL || type == ALARM)) || (idx == 1 && type == DELAY) ||
                  (idx == 2 && type == RESET_DELAY),
              "sub-state pushed at the wrong level");
        uint64_t deadline = 0;
        if (duration != 0) {
            deadline = static_cast<uint64_t>(static_cast<int64_t>(time) + duration);
        }
        stateStack_[idx] = SubState{type, time, deadline};
        stateStackIdx_ = static_cast<uint8_t>(idx);
        // Called last, when slot and index agree again, because the callback reads the stack to
        // update the deadline sets.
        stackChanged(*this);
    }

    void pop() {
        check(!empty() && stateStack_[stateStackIdx_].type != UNKNOWN, "pop of an empty stack");
        stateStack_[stateStackIdx_] = SubState{};
        stateStackIdx_ = stateStackIdx_ == 0 ? kEmpty : static_cast<uint8_t>(stateStackIdx_ - 1);
        stackChanged(*this);
    }

    std::string dump(const std::string& prefix) const {
        std::string text = prefix + "; alarm=" + alarm->id + "; stackIndex=" + std::to_string(stateStackIdx_);
        for (int i = 0; i < 3; ++i) {
            if (stateStack_[i].type != UNKNOWN) {
                text += "; stack[" + std::to_string(i) + "] := type=" + subStateName(stateStack_[i].type) +
                        ", start=" + std::to_string(stateStack_[i].start) +
                        ", deadline=" + std::to_string(stateStack_[i].deadline);
            }
        }
        return text;
    }

    // Slots and entries point into this map. Its nodes do not move when others are inserted, and
    // nothing is erased from it, so the pointers hold as long as the state does.
    std::map<uint16_t, Value> context;
    std::shared_ptr<DeviceAlarm> alarm;
    // Drawn when a boolean alarm starts and kept until the next start, so the return to normal
    // carries the same ID as its occurrence.
    std::string occurrence;
    // Timestamp of the last value that went to evaluation. Deadline events do not advance it, so a
    // bottom state pushed at the end of a delay starts at that value's time, not at the deadline.
    uint64_t time = 0;
    std::function<void(ProcessorAlarmingState&)> stackChanged;
    // The deadlines this alarm has in the delay and reset-delay sets, so a sub-state that goes takes
    // its entry along instead of leaving it until it comes due.
    std::optional<uint64_t> delayEntry;
    std::optional<uint64_t> resetDelayEntry;
    RateLimiter rateLimiter;
    // The formula with its variables resolved to context entries (null until seen).
    Evaluator::CompiledFormula formula;
    std::vector<const Value*> slots;
    // The same entries, to update them.
    std::vector<Value*> entries;

private:
    uint8_t stateStackIdx_ = kEmpty;
    SubState stateStack_[3];
};

// Holds the alarm states, the deadline sets ordered by time, and the routes from a variable to its
// alarms. The alarm ID in a deadline's key lets two alarms fall due at the same moment.
class ProcessorAlarmingPriv {
public:
    using StatePtr = std::shared_ptr<ProcessorAlarmingState>;
    using Deadlines = std::set<std::pair<uint64_t, std::string>>;

    ProcessorAlarmingPriv(AlarmQueue& output, const std::string& deviceId)
        : output(output), drops("ProcessorAlarming: Output queue of device " + deviceId) {}

    // Whether a deadline before t is waiting; most values find none.
    bool deadlinesDue_(uint64_t t) const {
        return (!delayDeadlines.empty() && delayDeadlines.begin()->first < t) ||
               (!resetDelayDeadlines.empty() && resetDelayDeadlines.begin()->first < t);
    }
    void handleDeadlines_(uint64_t t);
    void handleValue_(const TimedPointValue& value);
    void evaluate_(ProcessorAlarmingState& state);
    void processEvent_(ProcessorAlarmingState& state, int event);
    void toggle_(ProcessorAlarmingState& state);
    void stackChanged_(ProcessorAlarmingState& state);
    void emit_(AlarmStateTransitionPtr transition);
    std::string newOccurrence_();

    AlarmQueue& output;
    bool pushed = false;
    DropReporter drops;
    std::map<std::string, StatePtr> states;
    Deadlines delayDeadlines;
    Deadlines resetDelayDeadlines;
    // Per variable: every alarm whose formula names it, with the variable's slot in that formula.
    std::unordered_map<uint16_t, std::vector<std::pair<StatePtr, int>>> alarmsByVariable;
    // The same by variable ID, null for variables no alarm names: a lookup per value without hashing.
    std::vector<const std::vector<std::pair<StatePtr, int>>*> alarmsOf;
    // Seeded once, on the first occurrence: seeding from the system for every occurrence cost more
    // than everything else an alarm does.
    std::unique_ptr<CryptoPP::AutoSeededRandomPool> random;
};

ProcessorAlarming::ProcessorAlarming(DevicePtr device)
    : output_(std::make_shared<AlarmQueue>(kOutputMaxBytes)),
      d_(std::make_unique<ProcessorAlarmingPriv>(*output_, device->id)) {
    // The callbacks capture the plain pointer: the states holding them belong to this very object,
    // and its address stays the same behind the unique_ptr.
    ProcessorAlarmingPriv* d = d_.get();
    for (const auto& entry : device->alarms()) {
        auto state = std::make_shared<ProcessorAlarmingState>(
            entry.second, [d](ProcessorAlarmingState& s) { d->stackChanged_(s); });
        d_->states.emplace(entry.first, state);
        const auto& ids = state->formula.variableIds();
        for (size_t slot = 0; slot < ids.size(); ++slot) {
            d_->alarmsByVariable[ids[slot]].emplace_back(state, static_cast<int>(slot));
        }
    }
    // Runs once the map is complete, as it stores pointers to the map's vectors. With variables 3
    // and 7 in use the table gets eight slots, six of them null.
    for (const auto& entry : d_->alarmsByVariable) {
        if (entry.first >= d_->alarmsOf.size()) {
            d_->alarmsOf.resize(size_t(entry.first) + 1, nullptr);
        }
        d_->alarmsOf[entry.first] = &entry.second;
    }
}

ProcessorAlarming::~ProcessorAlarming() = default;

size_t ProcessorAlarming::pendingDeadlines() const {
    return d_->delayDeadlines.size() + d_->resetDelayDeadlines.size();
}

bool ProcessorAlarming::takePushed() {
    const bool pushed = d_->pushed;
    d_->pushed = false;
    return pushed;
}

// A rate-limit window needs no round to end it, since the next value's update() opens the new one;
// so the limiters are not asked here.
bool ProcessorAlarming::idle() const {
    return input_->empty() && pendingDeadlines() == 0 && d_->drops.pending() == 0;
}

void ProcessorAlarming::process(uint64_t now, bool enabled) {
    const bool chattr = Fenlo::IsLogLevelEnabled(9);
    TimedPointValue value;
    while (input_->pop(value)) {
        if (chattr) {
            Fenlo::LogChattr("ProcessorAlarming: Popped value for variable #" + std::to_string(value.id) +
                             ": " + value.toText() + " @" + std::to_string(value.timestamp));
        }
        // Disabled values are still taken off the queue, so the input cannot fill up. Deadlines
        // set earlier continue to end below, whatever enabled says.
        if (!enabled) {
            if (chattr) {
                Fenlo::LogChattr("ProcessorAlarming: AL disabled, dropped");
            }
            continue;
        }
        try {
            // A delay that ran out before this value must take effect first. With a deadline of
            // 6000 and a value at 7000 the alarm toggles, and the value then meets the new state
            // instead of cancelling the delay.
            if (d_->deadlinesDue_(value.timestamp)) {
                d_->handleDeadlines_(value.timestamp);
            }
            d_->handleValue_(value);
        } catch (const std::exception& e) {
            Fenlo::LogErr("ProcessorAlarming: Cannot process value for variable #" +
                          std::to_string(value.id) + ": " + e.what());
        }
    }
    // Without this a delay would end only when another value arrives, and a quiet variable could
    // hold its alarm back for long.
    if (now != 0) {
        try {
            d_->handleDeadlines_(now);
        } catch (const std::exception& e) {
            Fenlo::LogErr(std::string("ProcessorAlarming: Cannot handle deadlines: ") + e.what());
        }
    }
    d_->drops.poll();
    if (chattr) {
        Fenlo::LogChattr("ProcessorAlarming: Buffer empty");
    }
}

namespace {

// Keeps one alarm's entry in a deadline set in step with its sub-state.
void trackDeadline(ProcessorAlarmingPriv::Deadlines& deadlines, std::optional<uint64_t>& entry, bool pending,
                   uint64_t deadline, const std::string& alarmId) {
    // The entry goes when its sub-state has gone or has another deadline. The old deadline is
    // needed to find the key in the set, which is why the state remembers it.
    if (entry && (!pending || *entry != deadline)) {
        deadlines.erase({*entry, alarmId});
        entry.reset();
    }
    if (pending && !entry) {
        deadlines.emplace(deadline, alarmId);
        entry = deadline;
    }
}

}  // namespace

// Checks both levels after each change, whichever one moved; for the level that did not,
// trackDeadline finds entry and stack in agreement and does nothing.
void ProcessorAlarmingPriv::stackChanged_(ProcessorAlarmingState& state) {
    const bool stacked = !state.empty();
    trackDeadline(delayDeadlines, state.delayEntry, stacked && state.entry(1).type == DELAY,
                  state.entry(1).deadline, state.alarm->id);
    trackDeadline(resetDelayDeadlines, state.resetDelayEntry, stacked && state.entry(2).type == RESET_DELAY,
                  state.entry(2).deadline, state.alarm->id);
}

void ProcessorAlarmingPriv::emit_(AlarmStateTransitionPtr transition) {
    pushed = true;
    // The result of push() is the number of transitions dropped to make room; with zero, dropped()
    // returns at once.
    drops.dropped(output.push(std::move(transition)));
}

void ProcessorAlarming::countDropsInto(const DeviceCountersPtr& counters) {
    d_->drops.countInto(counters, Fenlo::DropReason::FULL_QUEUE);
}

std::string ProcessorAlarmingPriv::newOccurrence_() {
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    if (!random) {
        random = std::make_unique<CryptoPP::AutoSeededRandomPool>();
    }
    uint8_t bytes[ProcessorAlarming::kOccurrenceLength];
    random->GenerateBlock(bytes, sizeof(bytes));
    std::string out(sizeof(bytes), '0');
    for (size_t i = 0; i < sizeof(bytes); ++i) {
        // The divisor must equal the number of characters in the alphabet, without its terminator.
        // A byte of 75 leaves 13, which picks 'd'.
        out[i] = alphabet[bytes[i] % 62];
    }
    return out;
}

// Ends the sub-states whose deadline lies strictly before t, so a value stamped exactly at the
// deadline is still seen by the pending delay. The loops finish because the events sent here set
// no new deadline: they pop sub-states or push a bottom state without duration.
void ProcessorAlarmingPriv::handleDeadlines_(uint64_t t) {
    struct Kind {
        Deadlines& deadlines;
        int level;
        int type;
        int event;
    };
    Kind kinds[] = {{delayDeadlines, 1, DELAY, RECEIVED_DELAY_END},
                    {resetDelayDeadlines, 2, RESET_DELAY, RECEIVED_RESET_DELAY_END}};
    for (Kind& kind : kinds) {
        while (!kind.deadlines.empty() && kind.deadlines.begin()->first < t) {
            // Copied and erased before the event runs: processEvent_ changes this set through
            // stackChanged_, and an entry left in place would come up again if it threw.
            const auto due = *kind.deadlines.begin();
            kind.deadlines.erase(kind.deadlines.begin());
            auto it = states.find(due.second);
            if (it == states.end()) {
                continue;
            }
            ProcessorAlarmingState& state = *it->second;
            std::optional<uint64_t>& entry = kind.level == 1 ? state.delayEntry : state.resetDelayEntry;
            // The set no longer holds this deadline, so the state's record of it has to go too, or
            // trackDeadline would take a later equal one for already entered.
            if (entry == due.first) {
                entry.reset();
            }
            // The event goes out only when the sub-state still stands with this very deadline; on
            // an empty stack processEvent_ would throw.
            if (!state.empty() && state.entry(kind.level).type == kind.type &&
                state.entry(kind.level).deadline == due.first) {
                processEvent_(state, kind.event);
            }
        }
    }
}

void ProcessorAlarmingPriv::handleValue_(const TimedPointValue& value) {
    const auto* route = value.id < alarmsOf.size() ? alarmsOf[value.id] : nullptr;
    if (!route) {
        return;
    }
    Value converted = Evaluator::toValue(value);
    for (auto& entry : *route) {
        ProcessorAlarmingState& state = *entry.first;
        // Comes before the test, so that the first value of a new window finds the count back at
        // zero. A limited value is skipped whole: it reaches neither the context nor the formula.
        state.rateLimiter.update(value.timestamp);
        if (state.rateLimiter.limited()) {
            continue;
        }
        // The slot's entry is the variable's in the context once it had a value.
        Value* known = state.entries[entry.second];
        if (known && state.alarm->ignoreDuplicates) {
            // Values that cannot be compared count as different, so they are evaluated rather than
            // skipped.
            bool equal = false;
            try {
                equal = *known == converted;
            } catch (const Evaluator::RuntimeError&) {
            }
            if (equal) {
                continue;
            }
        }
        // The first value creates the context entry and fills both pointer tables: slots for the
        // formula to read, entries for later values to overwrite in place.
        if (!known) {
            known = &state.context.emplace(value.id, converted).first->second;
            state.entries[entry.second] = known;
            state.slots[entry.second] = known;
        } else {
            *known = converted;
        }
        // Set before the evaluation because push(), toggle_ and the transition read the time from
        // the state.
        state.time = value.timestamp;
        evaluate_(state);
    }
}

void ProcessorAlarmingPriv::evaluate_(ProcessorAlarmingState& state) {
    const DeviceAlarm& alarm = *state.alarm;
    int event = 0;
    try {
        // Null while a variable it comes to has no value yet: the alarm waits, silently.
        const Value* value = state.formula.tryEvaluate(state.slots.data());
        if (value == nullptr) {
            return;
        }
        const Value& result = *value;
        if (alarm.type == DeviceAlarm::BOOL) {
            const bool normal = static_cast<const DeviceAlarmBoolean&>(alarm).normalValue;
            // A result of another type is compared as a Value; a RuntimeError from that is logged
            // below like one from the formula, and the sub-states stay as they were.
            const bool isNormal = result.getType() == Evaluator::Type::BOOL ? result.rawBool() == normal
                                                                            : result == Value(normal);
            event = isNormal ? RECEIVED_NORMAL_VALUE : RECEIVED_ALARM_VALUE;
        }
    } catch (const Evaluator::RuntimeError& e) {
        Fenlo::LogErr("Error while calculating value for alarm " + alarm.id + ": " + e.what());
        return;
    }
    if (alarm.type == DeviceAlarm::BOOL) {
        processEvent_(state, event);
        return;
    }
    // Alarms of other types have no sub-states and no return to normal: each evaluation that
    // yields a value is an occurrence of its own with a fresh ID, whatever the result was.
    auto transition = std::make_shared<AlarmStateTransition>();
    transition->alarm = alarm.id;
    transition->occurrence = newOccurrence_();
    transition->time = state.time;
    transition->type = AlarmStateTransition::TYPE_OCC;
    transition->context = state.context;
    state.rateLimiter.update(state.time);
    ++state.rateLimiter.count;
    // True from the tenth occurrence in the window on. At time 420000 the window ends at 600000,
    // so the transition announces a pause of 180000 milliseconds.
    if (state.rateLimiter.limited()) {
        transition->rateLimitDelay = static_cast<uint32_t>(state.rateLimiter.windowEnd - state.time);
    }
    emit_(std::move(transition));
}

// Example with an onDelay of 5000 and an offResetDelay of 2000, starting in NORMAL: an alarm value
// at 1000 pushes DELAY until 6000, a normal value at 3000 pushes RESET_DELAY until 5000, and an
// alarm value at 4000 pops it again. The delay keeps its first deadline, and once time passes 6000
// toggle_ reports the alarm as of 1000.
void ProcessorAlarmingPriv::processEvent_(ProcessorAlarmingState& state, int event) {
    const bool chattr = Fenlo::IsLogLevelEnabled(9);
    if (chattr) {
        Fenlo::LogChattr(std::string("event=") + eventName(event));
        Fenlo::LogChattr(state.dump("Pre "));
    }
    const DeviceAlarm& alarm = *state.alarm;
    const bool isValue = event == RECEIVED_NORMAL_VALUE || event == RECEIVED_ALARM_VALUE;
    const bool isAlarm = event == RECEIVED_ALARM_VALUE;
    if (state.empty()) {
        check(isValue, "deadline on an empty stack");
        if (chattr) {
            Fenlo::LogChattr("Initializing new stack for alarm " + alarm.id);
        }
        // Starts from the opposite state so that toggle_ reaches the right one and emits a
        // transition: the first result is reported at once, without a delay, even when it is
        // normal.
        state.push(isAlarm ? NORMAL : ALARM, 0);
        toggle_(state);
    } else {
        const bool inAlarm = state.entry(0).type == ALARM;
        switch (state.top().type) {
            case NORMAL:
            case ALARM: {
                check(isValue, "deadline without a pending delay");
                // A value that agrees with the bottom state changes nothing.
                if (isAlarm != inAlarm) {
                    const int32_t d = isAlarm ? alarm.onDelay : alarm.offDelay;
                    if (d != 0) {
                        state.push(DELAY, d);
                    } else {
                        toggle_(state);
                    }
                }
                break;
            }
            case DELAY:
                if (event == RECEIVED_DELAY_END) {
                    toggle_(state);
                } else {
                    check(isValue, "reset-delay end while a delay is on top");
                    // The value is back at the bottom state, so the pending change is in doubt.
                    // The new value picks the duration: a normal value takes offResetDelay, an
                    // alarm value onResetDelay. With zero the delay is dropped immediately.
                    if (isAlarm == inAlarm) {
                        const int32_t r = isAlarm ? alarm.onResetDelay : alarm.offResetDelay;
                        if (r != 0) {
                            state.push(RESET_DELAY, r);
                        } else {
                            state.pop();
                        }
                    }
                }
                break;
            case RESET_DELAY:
                if (isValue) {
                    // The value turned again before the reset delay ran out: only the reset delay
                    // goes, and the delay below runs on unchanged.
                    if (isAlarm != inAlarm) {
                        state.pop();
                    }
                } else {
                    // Whichever of the two deadlines comes first while the reset delay is on top,
                    // both sub-states go, and the bottom state stands without a transition.
                    state.pop();
                    state.pop();
                }
                break;
            default:
                check(false, "unknown sub-state on top");
        }
    }
    if (chattr) {
        Fenlo::LogChattr(state.dump("Post"));
    }
}

// Expects a bottom state with at most a DELAY above it; with a RESET_DELAY on top the pops below
// would take the wrong levels.
void ProcessorAlarmingPriv::toggle_(ProcessorAlarmingState& state) {
    const int old = state.entry(0).type;
    check(old == NORMAL || old == ALARM, "toggle without a bottom state");
    const int next = old == NORMAL ? ALARM : NORMAL;
    if (next == ALARM) {
        state.occurrence = newOccurrence_();
    }
    auto transition = std::make_shared<AlarmStateTransition>();
    transition->alarm = state.alarm->id;
    transition->occurrence = state.occurrence;
    // Read before the pops, which clear the slot. A delayed change is dated to when the delay
    // began, not to when it ended.
    const bool delayed = state.entry(1).type == DELAY;
    transition->time = delayed ? state.entry(1).start : state.time;
    if (next == NORMAL) {
        transition->type = AlarmStateTransition::TYPE_RTN;
        state.rateLimiter.armed = true;
    } else {
        transition->type = AlarmStateTransition::TYPE_OCC;
        state.rateLimiter.update(state.time);
        ++state.rateLimiter.count;
        if (state.rateLimiter.limited()) {
            transition->rateLimitDelay = static_cast<uint32_t>(state.rateLimiter.windowEnd - state.time);
        }
        // Cleared after limited() was asked, since a disarmed limiter would never report the
        // limit.
        state.rateLimiter.armed = false;
    }
    if (delayed) {
        // Pops run from the top down, and the bottom has to be gone before the push, which would
        // otherwise land on level 1 and fail its check.
        state.pop();
    }
    state.pop();
    state.push(next, 0);
    transition->context = state.context;
    emit_(std::move(transition));
}

}  // namespace Lodrin
