/*
 * Parses the JSON device description into a DeviceDescription, filling gaps with the defaults from
 * the header. parseDeviceDescription() checks size and syntax, then the connection settings, then
 * protocolOptions, then the tags. Errors in the document, the connection settings or a known
 * option end the parse with result.error and no device. A faulty tag or an unknown option costs
 * only itself and leaves a warning. Address texts are stored unparsed, so a variable listed here
 * may still prove unreadable later.
 */
#include "deviceinfo.h"

#include <json/json.h>

#include <memory>

namespace PullappModbus {
namespace {

// Unsigned decimal within [minimum, maximum]; the options arrive as strings.
std::optional<unsigned> parseUnsigned(const std::string& text, unsigned minimum, unsigned maximum) {
    // Nine digits at most keep the sum below within 999999999, so it cannot overflow a 32-bit
    // unsigned. Signs and spaces are refused, while leading zeros pass: "007" gives 7.
    if (text.empty() || text.size() > 9) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < minimum || value > maximum) {
        return std::nullopt;
    }
    return value;
}

// Accepts an unsigned JSON number as well as a string, so 5 and "5" mean the same. Negative
// numbers, booleans, null and nested values give nullopt.
std::optional<std::string> optionText(const Json::Value& value) {
    if (value.isString()) {
        return value.asString();
    }
    if (value.isUInt()) {
        return std::to_string(value.asUInt());
    }
    return std::nullopt;
}

std::optional<unsigned> integerMember(const Json::Value& object, const char* name, unsigned minimum,
                                      unsigned maximum) {
    // On a const object a missing member reads as null, which fails isUInt(), so absent and
    // mistyped members both give nullopt. The caller must already know that `object` is a JSON
    // object.
    const Json::Value& value = object[name];
    if (!value.isUInt() || value.asUInt() < minimum || value.asUInt() > maximum) {
        return std::nullopt;
    }
    return value.asUInt();
}

// Returns false at the first known option with a bad value, leaving the reason in result.error.
// Options read before it are already in `device`, which the caller then drops.
bool readOptions(const Json::Value& options, DeviceDescription& device, DescriptionResult& result) {
    for (const std::string& name : options.getMemberNames()) {
        std::optional<std::string> text = optionText(options[name]);
        if (!text) {
            result.warnings.push_back("protocolOptions." + name + " is not a string, ignored");
            continue;
        }
        if (name == "unitId") {
            // 0…247 address a unit behind a gateway; 255 is the TCP "no unit" address.
            std::optional<unsigned> unit = parseUnsigned(*text, 0, 255);
            // parseUnsigned() lets 0 to 255 through, so 248 to 254 have to be refused here.
            if (!unit || (*unit > 247 && *unit != 255)) {
                result.error = "protocolOptions.unitId " + *text + " is not 0…247 or 255";
                return false;
            }
            device.unitId = static_cast<int>(*unit);
        } else if (name == "wordOrder") {
            std::optional<WordOrder> order = parseWordOrder(*text);
            if (!order) {
                result.error = "protocolOptions.wordOrder " + *text + " is neither big nor little";
                return false;
            }
            device.wordOrder = *order;
        } else if (name == "maxGap") {
            std::optional<unsigned> gap = parseUnsigned(*text, 0, 120);
            if (!gap) {
                result.error = "protocolOptions.maxGap " + *text + " is not 0…120";
                return false;
            }
            device.maxGap = *gap;
        } else if (name == "timeout") {
            std::optional<unsigned> timeout = parseUnsigned(*text, 10, 60000);
            if (!timeout) {
                result.error = "protocolOptions.timeout " + *text + " is not 10…60000 ms";
                return false;
            }
            device.timeoutMs = *timeout;
        } else {
            result.warnings.push_back("protocolOptions." + name + " is unknown, ignored");
        }
    }
    return true;
}

// Builds one variable from a tag, or returns nullopt with `why` phrased to follow the "tags[i] "
// that the caller puts in front.
std::optional<VariableDescription> readVariable(const Json::Value& tag, std::string& why) {
    if (!tag.isObject()) {
        why = "is not an object";
        return std::nullopt;
    }
    VariableDescription variable;
    std::optional<unsigned> id = integerMember(tag, "id", 1, 65535);
    if (!id) {
        why = "has no valid id";
        return std::nullopt;
    }
    variable.id = static_cast<uint16_t>(*id);
    // From here on reasons are appended, so the warning names the variable too, as in "tags[3] #17
    // has no address, skipped".
    why = "#" + std::to_string(*id) + " ";
    if (!tag["address"].isString()) {
        why += "has no address";
        return std::nullopt;
    }
    variable.address = tag["address"].asString();
    const Json::Value& type = tag["type"];
    const std::string typeName = type.isString() ? type.asString() : std::string();
    if (typeName == "bool") {
        variable.type.kind = ValueKind::Bool;
    } else if (typeName == "str") {
        variable.type.kind = ValueKind::Str;
    } else if (typeName == "int" || typeName == "float") {
        variable.type.kind = typeName == "int" ? ValueKind::Int : ValueKind::Float;
        // Needed for int and float only. Any width from 1 to 64 passes here, even 12; whether it
        // can be read is settled in resolvePoint().
        std::optional<unsigned> width = integerMember(tag, "width", 1, 64);
        if (!width) {
            why += "has no valid width";
            return std::nullopt;
        }
        variable.type.width = *width;
        // A float counts as signed, and its "signed" member is not looked at; an int must have a
        // boolean one.
        if (variable.type.kind == ValueKind::Float) {
            variable.type.isSigned = true;
        } else if (tag["signed"].isBool()) {
            variable.type.isSigned = tag["signed"].asBool();
        } else {
            why += "has no valid signed";
            return std::nullopt;
        }
    } else {
        why += "has no valid type";
        return std::nullopt;
    }
    return variable;
}

}  // namespace

DescriptionResult parseDeviceDescription(const std::string& json) {
    DescriptionResult result;
    if (json.size() > kMaxDescriptionBytes) {
        result.error = "description longer than " + std::to_string(kMaxDescriptionBytes) + " bytes";
        return result;
    }
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Set after strictMode(), which writes its own stack limit and would overwrite this one.
    builder.settings_["stackLimit"] = 32;  // descriptions are three levels deep
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    // JsonCpp throws when the nesting exceeds the stack limit, whereas ordinary syntax errors make
    // parse() return false. Both end up as the same kind of error.
    try {
        if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors)) {
            result.error = "not a JSON document: " + errors;
            return result;
        }
    } catch (const std::exception& e) {
        result.error = std::string("not a JSON document: ") + e.what();
        return result;
    }
    if (!root.isObject()) {
        result.error = "not a JSON object";
        return result;
    }

    DeviceDescription device;
    // A missing or non-string id is no error and leaves the id empty.
    device.id = root["id"].isString() ? root["id"].asString() : std::string();
    if (!root["ipAddress"].isString() || root["ipAddress"].asString().empty()) {
        result.error = "no ipAddress";
        return result;
    }
    device.host = root["ipAddress"].asString();
    // An absent port keeps the default, but one that is present and wrong, even null, rejects the
    // description. pullDelay below follows the same rule.
    if (root.isMember("port")) {
        std::optional<unsigned> port = integerMember(root, "port", 1, 65535);
        if (!port) {
            result.error = "port is not 1…65535";
            return result;
        }
        device.port = static_cast<uint16_t>(*port);
    }
    if (root.isMember("pullDelay")) {
        std::optional<unsigned> delay = integerMember(root, "pullDelay", 1, 65535);
        if (!delay) {
            result.error = "pullDelay is not 1…65535";
            return result;
        }
        device.pullDelayMs = *delay;
    }
    if (root.isMember("protocolOptions")) {
        if (!root["protocolOptions"].isObject()) {
            result.error = "protocolOptions is not an object";
            return result;
        }
        if (!readOptions(root["protocolOptions"], device, result)) {
            return result;
        }
    }
    // A missing or null "tags" reads as null with size 0, so the loop does not run and the device
    // simply has no variables.
    const Json::Value& tags = root["tags"];
    if (!tags.isNull() && !tags.isArray()) {
        result.error = "tags is not an array";
        return result;
    }
    for (Json::ArrayIndex i = 0; i < tags.size(); ++i) {
        std::string why;
        std::optional<VariableDescription> variable = readVariable(tags[i], why);
        if (!variable) {
            result.warnings.push_back("tags[" + std::to_string(i) + "] " + why + ", skipped");
            continue;
        }
        device.variables.push_back(*variable);
    }
    // Set last, so an early return above leaves result.device empty; warnings gathered until then
    // are kept.
    result.device = device;
    return result;
}

}  // namespace PullappModbus
