/*
 * Builds the JSON of a message as a JsonCpp tree and then writes it out on one line.
 * formatWithJsonCpp makes the root object and asks one Detail function per point, alarm or event
 * for its subtree, and values inside those go through a switch on their type. Key order needs no
 * care here, because a Json::Value object keeps its members sorted by name.
 */
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include <json/json.h>

#include "liblodrin/message.h"

// The broker message JSON as JsonCpp renders it: the reference the streaming writer must match byte
// for byte, kept for the identity test and the benchmark.
namespace MessageJsonCpp {

using namespace Lodrin;

namespace Detail {

inline Json::Value renderPointValue(const PointValue& v) {
    switch (v.type) {
        case PVT_BOOL:
            return Json::Value(v.payload.b);
        case PVT_STR:
            return Json::Value(v.str);
        case PVT_FLOAT32:
            // The widening shows in the digits: 0.1f is written as 0.10000000149011612, not as
            // 0.1.
            return Json::Value(static_cast<double>(v.payload.f32));
        case PVT_FLOAT64:
            return Json::Value(v.payload.f64);
        case PVT_INT8:
            return Json::Value(static_cast<Json::Int>(v.payload.i8));
        case PVT_INT16:
            return Json::Value(static_cast<Json::Int>(v.payload.i16));
        case PVT_INT32:
            return Json::Value(static_cast<Json::Int>(v.payload.i32));
        case PVT_INT64:
            return Json::Value(static_cast<Json::Int64>(v.payload.i64));
        case PVT_UINT8:
            return Json::Value(static_cast<Json::Int>(v.payload.u8));
        case PVT_UINT16:
            return Json::Value(static_cast<Json::Int>(v.payload.u16));
        case PVT_UINT32:
            // Above 2147483647 a uint32 no longer fits Json::Int, so it takes the wider type;
            // uint8 and uint16 fit Int over their whole range.
            return Json::Value(static_cast<Json::UInt64>(v.payload.u32));
        case PVT_UINT64:
            return Json::Value(static_cast<Json::UInt64>(v.payload.u64));
        default:
            // Null rather than nothing, because renderPoint lists a tag for this value as well and
            // each tag needs an entry in some array.
            return Json::Value(Json::nullValue);
    }
}

inline Json::Value renderEvaluatorValue(const Evaluator::Value& v) {
    switch (v.getType()) {
        case Evaluator::Type::BOOL:
            return Json::Value(v.asBool());
        case Evaluator::Type::UINT:
            return Json::Value(static_cast<Json::UInt64>(v.asUInt()));
        case Evaluator::Type::INT:
            return Json::Value(static_cast<Json::Int64>(v.asInt()));
        case Evaluator::Type::FLOAT:
            return Json::Value(v.asFloat());
        case Evaluator::Type::STR:
            return Json::Value(v.asString());
        default:
            return Json::Value(Json::nullValue);
    }
}

inline Json::Value renderPoint(const Point& point) {
    Json::Value out(Json::objectValue);
    out["time"] = static_cast<Json::UInt64>(point.time);
    for (const PointValue& v : point.values) {
        // The first append turns the new null member into an array, so a point without values gets
        // no tags member at all. Both appends run once per value, which keeps each type array in
        // tag order.
        out["tags"].append(static_cast<Json::UInt>(v.id));
        out[pointValueTypeName(v.type)].append(renderPointValue(v));
    }
    return out;
}

inline Json::Value renderAlarm(const AlarmStateTransition& alarm) {
    Json::Value out(Json::objectValue);
    out["alarm"] = alarm.alarm;
    out["time"] = static_cast<Json::UInt64>(alarm.time);
    // A delay of 0 is left out, so a reader has to take a missing rateLimitDelay as 0.
    if (alarm.rateLimitDelay != 0) {
        out["rateLimitDelay"] = static_cast<Json::UInt>(alarm.rateLimitDelay);
    }
    out["type"] = alarmStateTransitionTypeName(alarm.type);
    if (!alarm.occurrence.empty()) {
        out["occurrence"] = alarm.occurrence;
    }
    if (!alarm.context.empty()) {
        Json::Value context(Json::objectValue);
        for (const auto& entry : alarm.context) {
            context["tags"].append(static_cast<Json::UInt>(entry.first));
            // Grouped as in renderPoint but under the evaluator's type names, which carry no
            // width: a signed integer is "int" here, whatever its size in a point.
            context[Evaluator::typeName(entry.second.getType())].append(renderEvaluatorValue(entry.second));
        }
        out["context"] = std::move(context);
    }
    return out;
}

inline Json::Value renderEvent(const MessageEvent& event) {
    Json::Value out(Json::objectValue);
    out["time"] = static_cast<Json::UInt64>(event.time);
    // An event has a text or a code member but not both, and the one present tells the reader its
    // kind.
    if (event.isText()) {
        out["text"] = event.text();
    } else {
        out["code"] = static_cast<Json::UInt>(event.code());
    }
    return out;
}

}  // namespace Detail

inline std::string formatWithJsonCpp(const Message& message) {
    Json::Value root(Json::objectValue);
    root["sentTime"] = static_cast<Json::UInt64>(message.sentTime);
    // Empty lists are skipped, so an empty message holds just sentTime. That member is set first
    // yet written last, as it sorts after alarms, events and points.
    if (!message.points.empty()) {
        // The chained assignment stores an empty array in root and binds the reference to the
        // stored one, so the appends land in the tree and not in a copy.
        Json::Value& points = root["points"] = Json::Value(Json::arrayValue);
        for (const Point& point : message.points) {
            points.append(Detail::renderPoint(point));
        }
    }
    if (!message.alarms.empty()) {
        Json::Value& alarms = root["alarms"] = Json::Value(Json::arrayValue);
        for (const AlarmStateTransition& alarm : message.alarms) {
            alarms.append(Detail::renderAlarm(alarm));
        }
    }
    if (!message.events.empty()) {
        Json::Value& events = root["events"] = Json::Value(Json::arrayValue);
        for (const MessageEvent& event : message.events) {
            events.append(Detail::renderEvent(event));
        }
    }

    Json::StreamWriterBuilder builder;
    builder["commentStyle"] = "None";
    // An empty indentation drops line breaks and spaces. Number texts rest on the builder's
    // default precision of 17 digits, so changing it here would break the match.
    builder["indentation"] = "";
    // newStreamWriter hands over ownership, so the unique_ptr has to delete the writer.
    std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    std::ostringstream out;
    writer->write(root, &out);
    return out.str();
}

}  // namespace MessageJsonCpp
