// Loading the steward configuration into the registry: every device, variable, tag and alarm is checked
// on its own, and a refused one is logged and left out while the rest of the document loads.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include <json/json.h>

#include "liblodrin/deviceregistry.h"
#include "liblodrin/deviceregistrypriv.h"
#include "liblodrin/evaluatorvaluecompat.h"
#include "logger.h"
#include "logmask.h"
#include "stringhelpers.h"

namespace Lodrin {

namespace {

using Evaluator::Value;

// Opens the log lines for refused entries; a document refused as a whole is logged with other
// words. It is a plain C string, so at least one neighbour in a "+" chain has to be a std::string.
const char* const kInvalid = "Partially invalid steward configuration: ";
// Passes a chain gets when it ends: each takes what its output has room for, and a full input holds
// more than one pass takes.
const int kLastPasses = 64;

// Looks a member up without creating it, which the non-const operator[] would do. The result is
// null for an absent member and for a value that is not an object; a member written as JSON null
// still gives a pointer, so callers can tell the two apart.
const Json::Value* member(const Json::Value& object, const char* name) {
    if (!object.isObject()) {
        return nullptr;
    }
    return object.find(name, name + std::strlen(name));
}

// An integral JSON number within [lo, hi].
bool integerIn(const Json::Value* value, int64_t lo, int64_t hi, int64_t& out) {
    // A real number without a fraction passes as well: 5.0 is taken as 5, while 5.5 is refused.
    if (value == nullptr || !value->isInt64()) {
        return false;
    }
    // Written before the range is checked, so after a false result the caller must not use it.
    out = value->asInt64();
    return out >= lo && out <= hi;
}

bool isString(const Json::Value* value) {
    return value != nullptr && value->isString();
}

// Absent, or present with the wanted kind.
bool absentOr(const Json::Value* value, bool (Json::Value::*is)() const) {
    // A member present as JSON null is not absent: isBool or isString is asked about it and says
    // no.
    return value == nullptr || (value->*is)();
}

// The evaluator value a variable of this type holds before any value arrived.
Value checkValue(uint32_t type) {
    // Formulas are tried out at load time, before real values exist. A zero, false or empty value
    // of the right type is enough for that, because the check looks at the type of the result and
    // at whether evaluation throws.
    switch (Evaluator::toValueType(type)) {
        case Evaluator::Type::BOOL:
            return Value(false);
        case Evaluator::Type::STR:
            return Value(std::string());
        case Evaluator::Type::FLOAT:
            return Value(0.0);
        case Evaluator::Type::INT:
            return Value(int64_t(0));
        case Evaluator::Type::UINT:
            return Value(uint64_t(0));
        default:
            return Value();
    }
}

// Moves the variable fields of the old form, where every tag was its own variable, into "variables".
// Devices before `first` are done already; a device that has "variables" is in the new form.
void convertLegacy(Json::Value& document, Json::ArrayIndex first) {
    // Works on the document in place, so the loader afterwards sees one form for old and new
    // devices. A tag with id 7 and an address becomes variable 7 with that address, plus a tag
    // with id 7 whose "variable" is 7.
    Json::Value& devices = document["devices"];
    for (Json::ArrayIndex i = first; i < devices.size(); ++i) {
        Json::Value& device = devices[i];
        if (!device.isObject() || device.isMember("variables")) {
            continue;
        }
        Json::Value variables(Json::arrayValue);
        const Json::Value* tags = member(device, "tags");
        if (tags != nullptr && tags->isArray()) {
            for (Json::Value& tag : device["tags"]) {
                if (!tag.isObject()) {
                    continue;
                }
                Json::Value variable(Json::objectValue);
                // The fields are copied before the loop below removes them from the tag. Nothing
                // is checked here: a missing id becomes null, which the range check in
                // loadVariable_ then refuses.
                variable["id"] = tag.get("id", Json::Value());
                variable["address"] = tag.get("address", Json::Value());
                variable["internalUse"] = tag.get("internalUse", Json::Value());
                variable["typeDesc"] = tag.get("typeDesc", Json::Value());
                // Copied only when present, since a null would count as a given length and fail
                // its range check.
                if (tag.isMember("maxStringLength")) {
                    variable["maxStringLength"] = tag["maxStringLength"];
                }
                variables.append(variable);
                for (const char* name :
                     {"address", "internalUse", "typeDesc", "maxStringLength", "realTimeInterval"}) {
                    tag.removeMember(name);
                }
                // Variable and tag share the number, which cannot clash because each kind is
                // registered in its own call on the device.
                tag["variable"] = tag.get("id", Json::Value());
            }
        }
        // Set even when there were no usable tags. The empty list then makes checkDevice_ refuse
        // the device.
        device["variables"] = variables;
    }
}

// Turns one JSON device after another into a Device and hands it to the registry. One loader
// serves the whole document: device_ and checkMap_ belong to the entry in work and are renewed by
// loadDevice, so the list loaders may run only from there. A fault in the device's own fields
// costs the device, a fault in a list entry costs that entry.
class ConfigLoader {
public:
    ConfigLoader(DeviceRegistry& registry, const std::string& text) : registry_(registry), text_(text) {}

    // Builds and adds the device at index i; refusals are logged.
    void loadDevice(const Json::Value& entry, Json::ArrayIndex i);

private:
    bool checkDevice_(const Json::Value& entry, Json::ArrayIndex i);
    // Names the device by its index, because this runs before device_ is set for the entry;
    // prefix_ would quote the previous device's ID or follow a null pointer.
    void refuseDevice_(Json::ArrayIndex i, const std::string& what) {
        Fenlo::LogNotice(kInvalid + std::string("devices[") + std::to_string(i) + "] does not have a valid " +
                         what + ": " + text_);
    }
    // Needs device_, so it is for entries inside a device that passed checkDevice_.
    std::string prefix_(const char* list, Json::ArrayIndex index) const {
        return kInvalid + std::string("devices(id=") + device_->id + ")." + list + "[" +
               std::to_string(index) + "]";
    }
    void refuse_(const char* list, Json::ArrayIndex index, const std::string& member) {
        Fenlo::LogNotice(prefix_(list, index) + " does not have a valid " + member + ": " + text_);
    }
    void loadVariable_(const Json::Value& entry, Json::ArrayIndex j);
    void loadTag_(const Json::Value& entry, Json::ArrayIndex k);
    void loadAlarm_(const Json::Value& entry, Json::ArrayIndex l);
    // Entries of an optional list; a list of the wrong kind is logged and skipped.
    template <typename Load>
    void forEach_(const Json::Value& device, const char* list, Load load);

    DeviceRegistry& registry_;
    // The masked and shortened document for log lines. It is held by reference, so the caller's
    // string must outlive the loader.
    const std::string& text_;
    DevicePtr device_;
    // Placeholder values by variable ID, against which triggers and alarm formulas of this device
    // are evaluated.
    Evaluator::VariableMap checkMap_;
};

template <typename Load>
void ConfigLoader::forEach_(const Json::Value& device, const char* list, Load load) {
    // An absent list is fine and loads nothing, while one written as null is logged, since null is
    // not an array.
    const Json::Value* entries = member(device, list);
    if (entries == nullptr) {
        return;
    }
    if (!entries->isArray()) {
        Fenlo::LogNotice(kInvalid + std::string("devices(id=") + device_->id + ") does not have a valid " +
                         list + ": " + text_);
        return;
    }
    // The index passed on is the position in the document, not a count of loaded entries, so log
    // lines still point at the right entry after some were skipped.
    for (Json::ArrayIndex n = 0; n < entries->size(); ++n) {
        const Json::Value& entry = (*entries)[n];
        if (!entry.isObject()) {
            Fenlo::LogNotice(prefix_(list, n) + " is not an object: " + text_);
            continue;
        }
        load(entry, n);
    }
}

// Checks the fields a device cannot do without, before any Device object exists. Stops at the
// first fault, so one log line appears per refused device. loadDevice relies on these checks when
// it converts values without testing them again.
bool ConfigLoader::checkDevice_(const Json::Value& entry, Json::ArrayIndex i) {
    int64_t n = 0;
    if (!isString(member(entry, "id"))) {
        refuseDevice_(i, "id");
        return false;
    }
    if (!isString(member(entry, "protocol"))) {
        refuseDevice_(i, "protocol");
        return false;
    }
    const Json::Value* key = member(entry, "key");
    if (entry["protocol"].asString() == "custom") {
        if (!isString(key) || key->asString().size() <= 5) {
            refuseDevice_(i, "key");
            return false;
        }
    } else {
        const Json::Value* ip = member(entry, "ipAddress");
        if (!isString(ip) || ip->asString().size() <= 6) {
            refuseDevice_(i, "ipAddress");
            return false;
        }
        if (!integerIn(member(entry, "port"), 1, 65535, n)) {
            refuseDevice_(i, "port");
            return false;
        }
        // Stored as text all the same; only a list or an object has none.
        if (key != nullptr && (key->isArray() || key->isObject())) {
            refuseDevice_(i, "key");
            return false;
        }
    }
    const Json::Value* options = member(entry, "protocolOptions");
    if (options != nullptr) {
        if (!options->isObject()) {
            refuseDevice_(i, "protocolOptions");
            return false;
        }
        for (const std::string& name : options->getMemberNames()) {
            const Json::Value& option = (*options)[name];
            // Both integer tests are needed: a number above the signed 64-bit maximum passes only
            // isUInt64. Null is let through here and simply left out by loadDevice; booleans,
            // fractions, lists and objects refuse the device.
            if (!option.isNull() && !option.isString() && !option.isInt64() && !option.isUInt64()) {
                Fenlo::LogNotice(kInvalid + std::string("devices[") + std::to_string(i) +
                                 "].protocolOptions[" + name + "] does not have a valid type: " + text_);
                return false;
            }
        }
    }
    const Json::Value* pullDelay = member(entry, "pullDelay");
    if (pullDelay != nullptr && !integerIn(pullDelay, 1, 65535, n)) {
        refuseDevice_(i, "pullDelay");
        return false;
    }
    const Json::Value* variables = member(entry, "variables");
    // Old-form devices have been converted by now, so they meet the same demand. Tags and alarms
    // are optional, but without a variable there is nothing to log.
    if (variables == nullptr || !variables->isArray() || variables->empty()) {
        refuseDevice_(i, "variables");
        return false;
    }
    return true;
}

void ConfigLoader::loadDevice(const Json::Value& entry, Json::ArrayIndex i) {
    if (!entry.isObject()) {
        Fenlo::LogNotice(kInvalid + std::string("devices[") + std::to_string(i) +
                         "] is not an object: " + text_);
        return;
    }
    if (!checkDevice_(entry, i)) {
        return;
    }
    // A fresh object for each entry: the registry is given the previous one, which must not change
    // under it.
    device_ = std::make_shared<Device>();
    device_->id = entry["id"].asString();
    const Json::Value* key = member(entry, "key");
    if (key != nullptr && !key->isNull()) {
        device_->key = key->asString();
    }
    device_->protocol = entry["protocol"].asString();
    const Json::Value* ip = member(entry, "ipAddress");
    // Tested again because a custom device may carry an address of another kind, which is then
    // ignored.
    if (isString(ip)) {
        device_->ipAddress = ip->asString();
    }
    int64_t n = 0;
    // The port of a custom device was not checked, so an unusable one leaves the default of Device
    // in place. For other protocols this succeeds, as checkDevice_ demanded 1 to 65535.
    if (integerIn(member(entry, "port"), 0, 65535, n)) {
        device_->port = static_cast<uint16_t>(n);
    }
    if (integerIn(member(entry, "pullDelay"), 0, 65535, n)) {
        device_->pullDelay = static_cast<uint16_t>(n);
    }
    // Drawn anew for each Device built here and not read from the document.
    device_->pullAppKey = Fenlo::RandomAlphanumeric(DeviceRegistry::kPullAppKeyLength);
    const Json::Value* options = member(entry, "protocolOptions");
    if (options != nullptr) {
        for (const std::string& name : options->getMemberNames()) {
            const Json::Value& option = (*options)[name];
            // Options are kept as text whatever their JSON kind: the number 5 and the string "5"
            // end up the same.
            if (option.isString()) {
                device_->protocolOptions[name] = option.asString();
            } else if (option.isInt64()) {
                device_->protocolOptions[name] = std::to_string(option.asInt64());
            } else if (option.isUInt64()) {
                device_->protocolOptions[name] = std::to_string(option.asUInt64());
            }
        }
    }
    // Without this, a formula could refer to a variable that only an earlier device has and still
    // pass the check.
    checkMap_.clear();
    // The order matters. Tags look their variable up in the device, and triggers and alarm
    // formulas are evaluated against checkMap_, so both need the variables loaded first.
    forEach_(entry, "variables", [this](const Json::Value& e, Json::ArrayIndex j) { loadVariable_(e, j); });
    forEach_(entry, "tags", [this](const Json::Value& e, Json::ArrayIndex k) { loadTag_(e, k); });
    forEach_(entry, "alarms", [this](const Json::Value& e, Json::ArrayIndex l) { loadAlarm_(e, l); });
    // Handed over once its lists are filled. Refused variables, tags or alarms do not hold the
    // device back, even if none of them was accepted.
    registry_.addDevice(device_);
}

void ConfigLoader::loadVariable_(const Json::Value& entry, Json::ArrayIndex j) {
    int64_t id = 0;
    int64_t maxLength = 0;
    if (!integerIn(member(entry, "id"), 1, 65535, id)) {
        return refuse_("variables", j, "id");
    }
    if (!isString(member(entry, "address"))) {
        return refuse_("variables", j, "address");
    }
    const Json::Value* typeDesc = member(entry, "typeDesc");
    // A missing type, one that is not a string and an unknown name all lead to PVT_UNK and so to
    // the same refusal.
    const uint32_t type = isString(typeDesc) ? pointValueTypeByName(typeDesc->asString()) : PVT_UNK;
    if (type == PVT_UNK) {
        return refuse_("variables", j, "typeDesc");
    }
    const Json::Value* maxStringLength = member(entry, "maxStringLength");
    // The length is checked for variables of other types too, though it is stored only for
    // strings, where 32 stands in for an absent one.
    if (maxStringLength != nullptr && !integerIn(maxStringLength, 1, 65535, maxLength)) {
        return refuse_("variables", j, "maxStringLength");
    }
    const Json::Value* internalUse = member(entry, "internalUse");
    if (!absentOr(internalUse, &Json::Value::isBool)) {
        return refuse_("variables", j, "internalUse");
    }
    auto variable = std::make_shared<DeviceVariable>();
    variable->id = static_cast<uint16_t>(id);
    variable->address = entry["address"].asString();
    variable->internalUse = internalUse != nullptr && internalUse->asBool();
    variable->type = type;
    if (type == PVT_STR) {
        variable->maxStringLength = maxStringLength != nullptr ? static_cast<uint16_t>(maxLength) : 32;
    }
    // Registered before its check value is set, so a refused duplicate does not overwrite the type
    // under which formulas see the first variable of that ID.
    if (!device_->addVariable(variable)) {
        Fenlo::LogNotice(prefix_("variables", j) + " variable with duplicate ID: " + text_);
        return;
    }
    checkMap_[variable->id] = checkValue(type);
}

void ConfigLoader::loadTag_(const Json::Value& entry, Json::ArrayIndex k) {
    int64_t id = 0;
    int64_t variableId = 0;
    int64_t interval = 0;
    if (!integerIn(member(entry, "id"), 1, 65535, id)) {
        return refuse_("tags", k, "id");
    }
    if (!integerIn(member(entry, "variable"), 1, 65535, variableId)) {
        return refuse_("tags", k, "variable");
    }
    // Milliseconds, up to one day. The lower bound also keeps the division for maxValuesPerHour
    // away from zero and its result at 720000 or less, well within 32 bits.
    if (!integerIn(member(entry, "interval"), 5, 86400000, interval)) {
        return refuse_("tags", k, "interval");
    }
    // Required even beside logEvent, although logEvent then decides. With logEvent "interval" and
    // stableValue true, the tag becomes an interval tag and its stableValue is stored as false.
    const Json::Value* stableValue = member(entry, "stableValue");
    if (stableValue == nullptr || !stableValue->isBool()) {
        return refuse_("tags", k, "stableValue");
    }
    const Json::Value* aggregator = member(entry, "aggregator");
    if (!absentOr(aggregator, &Json::Value::isString)) {
        return refuse_("tags", k, "aggregator");
    }
    const Json::Value* logEvent = member(entry, "logEvent");
    if (!absentOr(logEvent, &Json::Value::isString)) {
        return refuse_("tags", k, "logEvent");
    }
    int event = 0;
    if (logEvent != nullptr) {
        const std::string name = logEvent->asString();
        event = name == "interval"  ? DeviceTag::LOG_EVENT_INTERVAL
                : name == "change"  ? DeviceTag::LOG_EVENT_CHANGE
                : name == "trigger" ? DeviceTag::LOG_EVENT_TRIGGER
                                    : DeviceTag::LOG_EVENT_UNKNOWN;
        if (event == DeviceTag::LOG_EVENT_UNKNOWN) {
            Fenlo::LogNotice(prefix_("trigger", k) + " unknown logEventType.");
            return;
        }
    } else {
        // Without logEvent the flag chooses between change and interval; a trigger tag has to be
        // asked for by name.
        event = stableValue->asBool() ? DeviceTag::LOG_EVENT_CHANGE : DeviceTag::LOG_EVENT_INTERVAL;
    }

    // Finds variables accepted earlier in this device only, so a refused variable takes its tags
    // with it.
    auto variable = device_->findVariable(static_cast<uint16_t>(variableId));
    if (!variable) {
        Fenlo::LogNotice(prefix_("tags", k) + " variable is not registered: " + text_);
        return;
    }
    auto tag = std::make_shared<DeviceTag>();
    tag->id = static_cast<uint16_t>(id);
    tag->variable = static_cast<uint16_t>(variableId);
    tag->interval = static_cast<int32_t>(interval);
    tag->logEvent = event;
    tag->stableValue = event == DeviceTag::LOG_EVENT_CHANGE;
    if (event == DeviceTag::LOG_EVENT_CHANGE || event == DeviceTag::LOG_EVENT_TRIGGER) {
        // The interval read as a rate: 1000 ms allows 3600 values an hour. The division drops the
        // fraction, so 7000 ms gives 514.
        tag->maxValuesPerHour = static_cast<int32_t>(3600000 / interval);
    }
    if (event == DeviceTag::LOG_EVENT_TRIGGER) {
        const Json::Value* trigger = member(entry, "trigger");
        if (trigger == nullptr) {
            Fenlo::LogNotice(prefix_("trigger", k) + " missing trigger formula.");
            return;
        }
        // A trigger that is not a string has no formula text to check.
        const std::string formula = trigger->isString() ? trigger->asString() : trigger->toStyledString();
        try {
            if (!trigger->isString()) {
                // Thrown to reach the handler below, so that a trigger of the wrong kind is logged
                // like a broken expression. The log then shows its JSON text from toStyledString.
                throw Evaluator::RuntimeError("trigger is not a string", __FILE__, __LINE__);
            }
            // A trial run with the placeholder values. A result of false is as good as true; what
            // counts is that it is a boolean. A formula that throws with these values is refused
            // as well, even if later values would suit it.
            if (Evaluator::evaluate(Evaluator::tokenize(formula), checkMap_).getType() !=
                Evaluator::Type::BOOL) {
                Fenlo::LogNotice(prefix_("trigger", k) +
                                 " has expression with invalid result type: " + formula);
                return;
            }
        } catch (const Evaluator::RuntimeError&) {
            Fenlo::LogNotice(prefix_("trigger", k) + " has invalid expression: " + formula);
            return;
        }
        tag->trigger = formula;
    }
    if (aggregator != nullptr) {
        // Only interval tags may name an aggregator, so one on a trigger tag is refused as well as
        // one on a change tag.
        if (event != DeviceTag::LOG_EVENT_INTERVAL) {
            Fenlo::LogNotice(prefix_("tags", k) + " cannot have aggregator for stableValue: " + text_);
            return;
        }
        tag->aggregator = Evaluator::Aggregator::parseMethod(aggregator->asString());
        if (tag->aggregator == Evaluator::AggregatorMethod::UNKNOWN) {
            Fenlo::LogNotice(prefix_("tags", k) + " does not have a valid aggregator: " + text_);
            return;
        }
        // Comes after the name check because a known method may still not suit the variable's
        // type.
        if (!Evaluator::Aggregator::accepts(tag->aggregator, Evaluator::toValueType(variable->type))) {
            Fenlo::LogNotice(prefix_("tags", k) +
                             " does not have a valid aggregator for the type of its variable: " + text_);
            return;
        }
    } else if (event != DeviceTag::LOG_EVENT_CHANGE) {
        // Interval and trigger tags fall back to the last value. A change tag keeps what DeviceTag
        // starts with.
        tag->aggregator = Evaluator::AggregatorMethod::LAST;
    }
    if (!device_->addTag(tag)) {
        Fenlo::LogNotice(prefix_("tags", k) + " tag with duplicate ID: " + text_);
    }
}

// Checks the fields, builds the alarm object for its type and tries its formula before adding it.
// The variables must be loaded, as for tags.
void ConfigLoader::loadAlarm_(const Json::Value& entry, Json::ArrayIndex l) {
    if (!isString(member(entry, "id"))) {
        return refuse_("alarms", l, "id");
    }
    if (!isString(member(entry, "type"))) {
        return refuse_("alarms", l, "type");
    }
    if (!isString(member(entry, "formula"))) {
        return refuse_("alarms", l, "formula");
    }
    int64_t delays[4] = {0, 0, 0, 0};
    // In the same order as delays, whose slots 0 to 3 are assigned by number further down; an
    // absent delay stays 0.
    const char* const delayNames[4] = {"onDelay", "onResetDelay", "offDelay", "offResetDelay"};
    for (int n = 0; n < 4; ++n) {
        const Json::Value* delay = member(entry, delayNames[n]);
        // A negative delay would put its deadline before its start; one beyond 32 bits does not fit.
        if (delay != nullptr && !integerIn(delay, 0, INT32_MAX, delays[n])) {
            return refuse_("alarms", l, delayNames[n]);
        }
    }
    const std::string type = entry["type"].asString();
    const Json::Value* ignoreDuplicates = member(entry, "ignoreDuplicates");
    const Json::Value* normalValue = member(entry, "normalValue");
    // Each flag is checked only for the type that reads it, so a stray normalValue in a unary
    // alarm does no harm. The boolean alarm has no default for normalValue and is refused without
    // it, which lets the code below use the pointer untested.
    if (type == "unary" && !absentOr(ignoreDuplicates, &Json::Value::isBool)) {
        return refuse_("alarms", l, "ignoreDuplicates");
    }
    if (type == "boolean" && (normalValue == nullptr || !normalValue->isBool())) {
        return refuse_("alarms", l, "normalValue");
    }
    const std::string prefix = prefix_("alarms", l);
    std::shared_ptr<DeviceAlarm> alarm;
    if (type == "unary") {
        alarm = std::make_shared<DeviceAlarmUnary>();
        // Duplicates are ignored unless the configuration says false.
        alarm->ignoreDuplicates = ignoreDuplicates == nullptr || ignoreDuplicates->asBool();
    } else if (type == "boolean") {
        auto boolean = std::make_shared<DeviceAlarmBoolean>();
        boolean->normalValue = normalValue->asBool();
        alarm = boolean;
    } else {
        Fenlo::LogNotice(prefix + " has invalid alarm type: " + type);
        return;
    }
    alarm->id = entry["id"].asString();
    alarm->formula = entry["formula"].asString();
    alarm->onDelay = static_cast<int32_t>(delays[0]);
    alarm->onResetDelay = static_cast<int32_t>(delays[1]);
    alarm->offDelay = static_cast<int32_t>(delays[2]);
    alarm->offResetDelay = static_cast<int32_t>(delays[3]);
    try {
        // The tokens stay in the alarm, so the formula tried here is the one the alarm carries.
        alarm->tokens = Evaluator::tokenize(alarm->formula);
        const Value result = Evaluator::evaluate(alarm->tokens, checkMap_);
        // Other alarms may yield a value of another type; the boolean kind needs one it can
        // compare with normalValue.
        if (alarm->type == DeviceAlarm::BOOL && result.getType() != Evaluator::Type::BOOL) {
            Fenlo::LogNotice(prefix + " has expression with invalid result type: " + alarm->formula);
            return;
        }
    } catch (const Evaluator::RuntimeError& e) {
        Fenlo::LogNotice(prefix + " has invalid expression: " + e.what());
        return;
    }
    if (!device_->addAlarm(alarm)) {
        Fenlo::LogNotice(prefix + " alarm with duplicate ID: " + text_);
    }
}

}  // namespace

// Device keys let a pull application speak for its device; log lines quote the document without them.
// A plain scan rather than a regular expression, whose matching recurses per character and could
// exhaust the stack on a long document.
std::string maskDeviceKeys(const std::string& text) {
    // The quotes are part of the search, so a member such as "monkey" does not match.
    static const std::string kKey = "\"key\"";
    std::string out;
    out.reserve(text.size());
    // Everything before pos has been written to out, masked where needed. For
    // {"key":"abc","id":"x"} the first pass copies {"key": and writes "***", pos then stands on
    // the comma, and the final append adds the rest.
    size_t pos = 0;
    for (size_t found = text.find(kKey); found != std::string::npos; found = text.find(kKey, pos)) {
        size_t p = found + kKey.size();
        while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) {
            ++p;
        }
        // Without a colon this is a string that happens to read "key", not a member name. It is
        // copied and the search goes on behind it.
        if (p >= text.size() || text[p] != ':') {
            out.append(text, pos, p - pos);
            pos = p;
            continue;
        }
        ++p;
        while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) {
            ++p;
        }
        if (p >= text.size() || text[p] != '"') {
            out.append(text, pos, p - pos);
            pos = p;
            continue;
        }
        size_t end = p + 1;
        // A backslash takes the next character with it, so an escaped quote does not end the value
        // early and leave its tail readable.
        while (end < text.size() && text[end] != '"') {
            end += text[end] == '\\' ? 2 : 1;
        }
        out.append(text, pos, p - pos);
        out += "\"***\"";
        // The clamp is needed when the text breaks off inside the value: end is then at or past
        // the end, and append throws for a start beyond the size. The broken-off value is masked
        // to the end.
        pos = std::min(end + 1, text.size());
    }
    out.append(text, pos, std::string::npos);
    return out;
}

// Runs in two stages: the old chains are flushed and dropped under the locks, then the new
// document is parsed and its devices are added one at a time with no lock held in this function.
// The old model is gone before the text is looked at, so a document that cannot be parsed leaves
// the registry empty.
void DeviceRegistry::loadConfig(const std::string& text) {
    // However the load ends, the counters of devices no longer configured go.
    struct ForgetGone {
        DeviceRegistryPriv& d;
        // Runs after the try block on every way out, early returns included, when the new device
        // map is final and the locks taken inside are released. With an empty map, as after an
        // empty text, all counters go.
        ~ForgetGone() {
            std::lock_guard<std::mutex> lock(d.mapMutex);
            for (auto it = d.counters.begin(); it != d.counters.end();) {
                it = d.byId.count(it->first) != 0 ? std::next(it) : d.counters.erase(it);
            }
        }
    } forgetGone{*d_};
    try {
        {
            // Keeps the rounds off the chains during the last passes and until they are out of the
            // lists.
            std::lock_guard<std::mutex> lock(d_->mutex);
            // Last passes bring what the chains took to the storage, whose stop keeps it: as many as the
            // output's room needs, and the point of values stamped ahead of the clock as well.
            const uint64_t now = d_->clock();
            for (auto& entry : d_->devices) {
                auto& data = *entry.second;
                for (int pass = 0; pass < kLastPasses; ++pass) {
                    // Historical first, storage second: the storage pass empties the output and so
                    // makes room for the next historical pass. At least one pair runs even if the
                    // input is empty, for what the chain already holds.
                    data.historical.process(now, true);
                    data.storage->process(now, true);
                    if (data.historical.input()->empty()) {
                        break;
                    }
                }
                data.historical.finish();
                data.storage->stop();
            }
            d_->config.clear();
            // Taken second, with mutex already held, which is the order the maps require; the two
            // locks below follow for the same reason of a fixed order.
            std::lock_guard<std::mutex> mapLock(d_->mapMutex);
            d_->byId.clear();
            d_->devices.clear();
            // The working lists must go along with the maps: awake and ready hold shared pointers,
            // which would keep dropped chains alive and in the rounds or the transmission.
            d_->awake.clear();
            {
                std::lock_guard<std::mutex> wokenLock(d_->woken->mutex);
                d_->woken->devices.clear();
            }
            std::lock_guard<std::mutex> readyLock(d_->readyMutex);
            d_->ready.clear();
        }
        // Tested after the clearing, which is how an empty text comes to mean "remove everything".
        if (text.empty()) {
            return;
        }
        // Refusals quote the document: masked, and only its beginning (it may be megabytes).
        const std::string shown = Fenlo::MaskedForLog(text, Fenlo::kConfigLogLimit);
        Json::Value document;
        std::string errors;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        if (!reader->parse(text.data(), text.data() + text.size(), &document, &errors)) {
            Fenlo::LogErr("Could not parse steward configuration: " + errors + ": " + shown);
            return;
        }
        if (!document.isObject()) {
            Fenlo::LogErr("Could not parse steward configuration: not an object: " + shown);
            return;
        }
        const Json::Value* config = member(document, "config");
        if (config == nullptr) {
            Fenlo::LogErr("Could not parse steward configuration: missing config: " + shown);
            return;
        }
        if (!config->isString()) {
            Fenlo::LogErr("Could not parse steward configuration: config is not a string: " + shown);
            return;
        }
        const Json::Value* devices = member(document, "devices");
        // No devices is a legitimate state and gets a debug line rather than an error. The stored
        // config text stays empty in this case, as it is set further down.
        if (devices == nullptr || (devices->isArray() && devices->empty())) {
            Fenlo::LogDebug(__FILE__, __LINE__, "loadConfig", "No devices in config: " + shown);
            return;
        }
        if (!devices->isArray()) {
            Fenlo::LogErr("Could not parse steward configuration: devices is not an array: " + shown);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(d_->mutex);
            // The lock covers this assignment alone and is released before the first device is
            // added.
            d_->config = config->asString();
        }
        ConfigLoader loader(*this, shown);
        for (Json::ArrayIndex i = 0; i < document["devices"].size(); ++i) {
            const Json::Value& entry = document["devices"][i];
            if (entry.isObject() && entry.isMember("tags") && !entry.isMember("variables")) {
                // Converts this device and the old-form ones after it in one go. They have
                // "variables" from then on, so the condition does not hold a second time.
                convertLegacy(document, i);
            }
            loader.loadDevice(document["devices"][i], i);
        }
    } catch (const std::exception& e) {
        // Devices added before the exception stay in the registry; the one in work and those after
        // it are not loaded.
        Fenlo::LogErr(std::string("Could not load steward configuration: ") + e.what());
    }
}

}  // namespace Lodrin
